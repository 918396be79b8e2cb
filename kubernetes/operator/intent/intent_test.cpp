/*
 * Exercises the intent table through its lookups by name, by group/version/kind triple and by
 * generic JSON object. Case tables run through KindOf and WorkloadNamespaceOfUnstructured, where
 * nullopt means "not an intent object" and an empty string means an intent object without a usable
 * namespace. The row test calls the function pointers stored in the table and edits a list through
 * the pointers it gets back. The tests share no state, so their order does not matter.
 */
#include "kubernetes/operator/intent/intent.h"

#include <gtest/gtest.h>

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/objects.h"

namespace velka::intent {
namespace {

// The parse result is dereferenced unchecked, so the text passed in has to be valid JSON.
Json Parse(std::string_view text) { return *ParseJson(text); }

TEST(IntentTest, KindOfMatchesOnlyTheExactTriple) {
  struct Case {
    crd::meta::GroupVersionKind gvk;
    std::optional<Kind> want;
  };
  // The first four rows are the intent kinds. The next three share their group and version but are
  // not in the table, and the three after those each break one part of the triple: the case of the
  // kind, the version, the case of the group.
  const Case cases[] = {
      {{"agent.quillmesh", "v1alpha1", "DatabaseCluster"}, "DatabaseCluster"},
      {{"agent.quillmesh", "v1alpha1", "AppBundle"}, "AppBundle"},
      {{"agent.quillmesh", "v1alpha1", "DatabaseBackupSchedule"}, "DatabaseBackupSchedule"},
      {{"agent.quillmesh", "v1alpha1", "DatabaseBackup"}, "DatabaseBackup"},
      {{"agent.quillmesh", "v1alpha1", "DatabaseOperator"}, std::nullopt},
      {{"agent.quillmesh", "v1alpha1", "ClusterChangeRequest"}, std::nullopt},
      {{"agent.quillmesh", "v1alpha1", "ConfigVersion"}, std::nullopt},
      {{"agent.quillmesh", "v1alpha1", "appbundle"}, std::nullopt},
      {{"agent.quillmesh", "v1", "AppBundle"}, std::nullopt},
      {{"Agent.quillmesh", "v1alpha1", "AppBundle"}, std::nullopt},
      {{"", "v1", "Pod"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.gvk), c.want) << c.gvk.String();
  }
}

TEST(IntentTest, GVKAndTableRows) {
  // The extra parentheses keep the preprocessor from splitting the braced initializer into several
  // macro arguments at its commas.
  EXPECT_EQ(GVK("AppBundle"), (crd::meta::GroupVersionKind{"agent.quillmesh", "v1alpha1", "AppBundle"}));
  EXPECT_EQ(GVR("DatabaseBackup").resource, "databasebackups");
  EXPECT_EQ(GVR("Pod").resource, "");
  EXPECT_TRUE(TargetAnchored("DatabaseBackupSchedule"));
  EXPECT_FALSE(TargetAnchored("DatabaseCluster"));
  // Adding a row to the table makes this fail, so the count has to move with the table.
  ASSERT_EQ(Table().size(), 4u);
  // A path is stored as one key per element, walked from the root: {"spec", "targetNamespace"}
  // means spec.targetNamespace.
  EXPECT_EQ(Lookup("AppBundle")->legacySpecPath, (std::vector<std::string>{"spec", "targetNamespace"}));
  EXPECT_EQ(Lookup("DatabaseCluster")->legacySpecPath, (std::vector<std::string>{"spec", "namespace"}));
  EXPECT_EQ(Lookup("Namespace"), nullptr);
}

TEST(IntentTest, WorkloadNamespaceOfUnstructured) {
  struct Case {
    const char* name;
    const char* obj;
    std::optional<std::string> want;
  };
  // The rows walk the fallback chain. In "target beats legacy" all three places are set (ops, db,
  // " work ") and the answer is "work"; with the target blank, the next row answers "db". Wrong
  // types such as 42 or 7 fall through to the next place instead of failing. From "pod" on, the
  // object is rejected before its namespaces matter.
  const Case cases[] = {
      {"cluster legacy path trimmed",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster",
           "metadata":{"namespace":"ops"},"spec":{"namespace":"  db \t"}})",
       "db"},
      {"target beats legacy",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","metadata":{"namespace":"ops"},
           "spec":{"namespace":"db","target":{"namespace":" work "}}})",
       "work"},
      {"blank target falls to legacy",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster",
           "spec":{"namespace":"db","target":{"namespace":"   "}}})",
       "db"},
      {"bundle blank targetNamespace falls to metadata",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"AppBundle","metadata":{"namespace":"apps"},
           "spec":{"targetNamespace":"  "}})",
       "apps"},
      {"bundle legacy path", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"AppBundle","spec":{"targetNamespace":"x"}})",
       "x"},
      {"no namespace anywhere", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"AppBundle"})", ""},
      {"metadata namespace is not trimmed",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"AppBundle","metadata":{"namespace":" apps "}})", " apps "},
      {"backup target number falls through",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseBackup","metadata":{"namespace":"m"},
           "spec":{"target":{"namespace":42}}})",
       "m"},
      {"schedule target",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseBackupSchedule","spec":{"target":{"namespace":"s"}}})",
       "s"},
      {"target not an object",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","metadata":{"namespace":"m"},
           "spec":{"target":"x","namespace":7}})",
       "m"},
      {"metadata namespace not a string",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","metadata":{"namespace":5}})", ""},
      {"pod", R"({"apiVersion":"v1","kind":"Pod","metadata":{"namespace":"a"}})", std::nullopt},
      {"operator", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseOperator"})", std::nullopt},
      {"wrong version", R"({"apiVersion":"agent.quillmesh/v1","kind":"AppBundle"})", std::nullopt},
      {"lower-case kind", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"appbundle"})", std::nullopt},
      {"two slashes", R"({"apiVersion":"agent.quillmesh/v1alpha1/x","kind":"AppBundle"})", std::nullopt},
      {"kind not a string", R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":1})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // Optionals are compared here, so nullopt and "" are different outcomes and a mix-up between
    // them fails the case.
    EXPECT_EQ(WorkloadNamespaceOfUnstructured(Parse(c.obj)), c.want) << c.name;
  }
}

TEST(IntentTest, RowsMakeTheirKindsObjectsAndLists) {
  for (const kindInfo& row : Table()) {
    auto obj = row.newObj();
    // Stops the test before a null pointer would be dereferenced below.
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->Info().kind, row.kind);
    EXPECT_EQ(obj->Info().plural, row.resource);
    auto list = row.newList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->Info().kind, row.kind + "List");
    EXPECT_TRUE(row.items(*list).empty());
    // A single object is not a list, and passing one must give an empty result instead of an
    // error.
    EXPECT_TRUE(row.items(*obj).empty());
  }
  // The text carries neither apiVersion nor kind, and FromJson is still expected to accept it.
  auto list = crd::v1alpha1::AppBundleList::FromJson(Parse(R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"}}]})"));
  ASSERT_TRUE(list.has_value());
  // The pointers lead into the document owned by the list, so the list has to outlive them.
  auto items = Lookup("AppBundle")->items(*list);
  ASSERT_EQ(items.size(), 2u);
  (*items[1])["metadata"]["name"] = "changed";  // references into the list
  EXPECT_EQ(list->Item(1).Name(), "changed");
  // A row accepts its own list type alone: the DatabaseCluster row finds nothing in an
  // AppBundleList, although that list holds two items.
  EXPECT_TRUE(Lookup("DatabaseCluster")->items(*list).empty());
}

TEST(IntentTest, ObjectIsNotChanged) {
  Json obj = Parse(R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","spec":{"namespace":" a "}})");
  // A full copy taken before the call, so that a change at any depth would show in the comparison
  // below.
  Json before = obj;
  // The answer is trimmed from " a " to "a", while the stored value has to keep its blanks.
  EXPECT_EQ(WorkloadNamespaceOfUnstructured(obj), "a");
  EXPECT_EQ(obj, before);
}

}  // namespace
}  // namespace velka::intent
