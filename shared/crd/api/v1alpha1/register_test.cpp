/*
 * Checks the group's registration from the outside: what a scheme knows after AddToScheme, how
 * repeated and failing registration behaves, how a JSON document finds its C++ type, and how a
 * resource name is qualified. Tests that need a scheme build their own, while the descriptors and
 * the SchemeBuilder are shared constants, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/objects.h"
#include "shared/crd/api/v1alpha1/register.h"

namespace velka::crd::v1alpha1 {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
Json Parse(std::string_view text) { return *ParseJson(text); }

TEST(RegisterTest, SchemeKnowsFourteenKindsAndMetaTypes) {
  meta::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  const auto& gv = SchemeGroupVersion();
  EXPECT_EQ(gv.String(), "agent.quillmesh/v1alpha1");
  // Seven item kinds plus one list kind for each make 14. A new kind raises this by two and the
  // builder size in the next test by one.
  EXPECT_EQ(scheme.KnownKinds(gv).size(), 14u);
  EXPECT_EQ(scheme.KnownTypeNames(gv).size(), 14u + std::size(meta::kMetaTypeNames));
  for (std::string_view name : meta::kMetaTypeNames) {
    EXPECT_TRUE(scheme.Recognizes({"agent.quillmesh", "v1alpha1", std::string(name)})) << name;
    // Meta types are known by name only: Recognizes accepts them, but there is no KindInfo for
    // Lookup to return, which is why KnownKinds stays at 14 above.
    EXPECT_EQ(scheme.Lookup({"agent.quillmesh", "v1alpha1", std::string(name)}), nullptr);
  }
  for (const meta::KindInfo* info : scheme.KnownKinds(gv)) {
    auto obj = scheme.New(info->GVK());
    ASSERT_TRUE(obj.has_value()) << info->kind;
    // Compares addresses: the object must report the very descriptor it was made from, not an
    // equal copy.
    EXPECT_EQ(&(*obj)->Info(), info);
    EXPECT_EQ(info->counterpart->counterpart, info);
    EXPECT_EQ(info->is_list, info->kind.ends_with("List"));
  }
  auto cluster = scheme.New({"agent.quillmesh", "v1alpha1", "DatabaseCluster"});
  ASSERT_TRUE(cluster.has_value());
  EXPECT_NE(dynamic_cast<DatabaseCluster*>(cluster->get()), nullptr);
  auto list = scheme.New({"agent.quillmesh", "v1alpha1", "DatabaseClusterList"});
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(dynamic_cast<DatabaseClusterList*>(list->get()), nullptr);

  DatabaseCluster c;
  auto kind = scheme.ObjectKind(c);
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->kind, "DatabaseCluster");

  EXPECT_FALSE(scheme.New({"agent.quillmesh", "v1", "DatabaseCluster"}).has_value());
  EXPECT_FALSE(scheme.Recognizes({"agent.quillmesh", "v1alpha1", "Pod"}));
  meta::Scheme empty;
  // Kinds are known per scheme, so the object that resolved above fails in a scheme to which
  // nothing was added.
  EXPECT_FALSE(empty.ObjectKind(c).has_value());
}

TEST(RegisterTest, RegistrationIsRepeatableAndOrdered) {
  meta::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_EQ(scheme.KnownKinds(SchemeGroupVersion()).size(), 14u);
  EXPECT_EQ(SchemeBuilder().Size(), 7u);

  // A failing step stops the run; its error is returned and later steps do not run.
  meta::Scheme one;
  meta::SchemeBuilder first(SchemeGroupVersion());
  int steps = 0;
  first.Register([&](meta::Scheme& s) {
    ++steps;
    return s.AddKnownType(kAppBundleInfo);
  });
  first.Register([](meta::Scheme&) -> Status { return Fail("boom"); });
  first.Register([&](meta::Scheme&) -> Status {
    ++steps;
    return Ok();
  });
  auto st = first.AddToScheme(one);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "boom");
  // Both counting steps together would give 2; 1 shows that the third step was not reached.
  EXPECT_EQ(steps, 1);

  // A different kind under a taken name is refused.
  meta::KindInfo clash = kAppBundleInfo;
  // clash equals kAppBundleInfo member for member and differs only in its address, so a kind's
  // identity is the address of its descriptor. Adding the original again, as the second
  // AddToScheme did, is accepted.
  EXPECT_FALSE(scheme.AddKnownType(clash).has_value());
}

TEST(RegisterTest, DecodeByTypeInformation) {
  meta::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  auto obj = scheme.Decode(Parse(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"ClusterChangeRequest",
                                     "spec":{"action":"apply","junk":1}})"));
  ASSERT_TRUE(obj.has_value());
  auto* ccr = dynamic_cast<ClusterChangeRequest*>(obj->get());
  ASSERT_NE(ccr, nullptr);
  EXPECT_EQ(ccr->Action(), "apply");
  // junk is not in the schema, so decoding drops it without an error, unlike the wrongly typed
  // size below.
  EXPECT_EQ(ccr->Spec().dump(), R"({"action":"apply"})");
  // Three ways to fail follow: no kind, a kind that is not registered, and a text where spec.size
  // needs another type.
  EXPECT_FALSE(scheme.Decode(Parse(R"({"apiVersion":"agent.quillmesh/v1alpha1"})")).has_value());
  EXPECT_FALSE(scheme.Decode(Parse(R"({"apiVersion":"v1","kind":"Pod"})")).has_value());
  EXPECT_FALSE(scheme.Decode(Parse(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster",
                                       "spec":{"size":"x"}})")).has_value());
}

TEST(RegisterTest, ResourceIsTheGroupResource) {
  auto gr = Resource("databasebackup");
  EXPECT_EQ(gr.group, "agent.quillmesh");
  EXPECT_EQ(gr.resource, "databasebackup");
  EXPECT_EQ(gr.String(), "databasebackup.agent.quillmesh");
}

}  // namespace
}  // namespace velka::crd::v1alpha1
