/*
 * Checks that copies of the API objects share no data with their source. CheckNoSharing reads a
 * document into the given type, copies it, changes one side and compares the other with the text
 * saved at the start, first one way and then the other. Further tests cover absent against empty
 * lists, entries added to maps, and null pointers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/objects.h"

namespace velka::crd::v1alpha1 {
namespace {

// The result is dereferenced unchecked, so the text must be valid JSON.
Json Parse(std::string_view text) { return *ParseJson(text); }

// Every kind with conditions, maps and raw members; the path names a leaf to change.
struct CopyCase {
  const char* kind;
  const char* doc;
  std::vector<std::string> leaf;  // path of a nested string to change
};

// Each call needs a leaf that exists in the document it passes, since the walk ends in an
// assignment to that place.
template <class T>
void CheckNoSharing(const CopyCase& c) {
  auto src = T::FromJson(Parse(c.doc));
  ASSERT_TRUE(src.has_value()) << c.kind;
  // Taken after conversion, so later comparisons are between written forms and not against the
  // input text.
  const std::string original = src->ToJsonText();

  auto change = [&](Json& doc) {
    Json* cur = &doc;
    for (const std::string& step : c.leaf) {
      // Steps are all strings, so one that meets an array is read as an index: "0" in status,
      // conditions, 0, message picks the first condition.
      cur = cur->is_array() ? &(*cur)[std::stoul(step)] : &(*cur)[step];
    }
    *cur = "changed";
  };

  // Copy, then change the copy: the source stays as it was.
  std::unique_ptr<T> copy = src->DeepCopy();
  change(copy->MutableDoc());
  // Adds a key as well as changing a value; where the document has no labels, indexing creates
  // them.
  copy->MutableDoc()["metadata"]["labels"]["added"] = "x";
  EXPECT_EQ(src->ToJsonText(), original) << c.kind;

  // Copy, then change the source: the copy stays as it was.
  T into;
  // Must run before src is changed, because original still has to describe it here.
  src->DeepCopyInto(&into);
  change(src->MutableDoc());
  EXPECT_EQ(into.ToJsonText(), original) << c.kind;

  // DeepCopyObject keeps the dynamic type.
  std::unique_ptr<meta::Object> obj = into.DeepCopyObject();
  ASSERT_NE(dynamic_cast<T*>(obj.get()), nullptr) << c.kind;
  EXPECT_EQ(obj->ToJsonText(), original) << c.kind;
}

TEST(DeepCopyTest, NothingSharedInEitherDirection) {
  CheckNoSharing<DatabaseCluster>(
      {"DatabaseCluster",
       R"({"metadata":{"labels":{"a":"b"}},"spec":{"advanced":{"k":"v"}},
           "status":{"conditions":[{"type":"Ready","message":"m"}],"providerSummary":{"p":"q"}}})",
       {"status", "conditions", "0", "message"}});
  // A second case for the same kind, with its leaf inside the spec.advanced object.
  CheckNoSharing<DatabaseCluster>(
      {"DatabaseCluster raw", R"({"spec":{"advanced":{"k":"v"}}})", {"spec", "advanced", "k"}});
  CheckNoSharing<DatabaseOperator>(
      {"DatabaseOperator", R"({"spec":{"overrideSettings":{"a":"1"}}})", {"spec", "overrideSettings", "a"}});
  CheckNoSharing<DatabaseBackup>(
      {"DatabaseBackup", R"({"status":{"conditions":[{"type":"Running","message":"m"}]}})",
       {"status", "conditions", "0", "message"}});
  CheckNoSharing<DatabaseBackupSchedule>(
      {"DatabaseBackupSchedule",
       R"({"status":{"lastScheduled":"2024-01-01T00:00:00Z","conditions":[{"type":"Ready","message":"a"},
           {"type":"Error","message":"b"}],"providerSummary":{"x":"y"}}})",
       {"status", "conditions", "0", "message"}});
  CheckNoSharing<DatabaseBackupSchedule>(
      {"DatabaseBackupSchedule time", R"({"status":{"nextScheduled":"2024-01-01T00:00:00Z"}})",
       {"status", "nextScheduled"}});
  CheckNoSharing<AppBundle>(
      {"AppBundle", R"({"spec":{"source":{"helm":{"values":{"image":{"tag":"1"}}}}}})",
       {"spec", "source", "helm", "values", "image", "tag"}});
  CheckNoSharing<ClusterChangeRequest>(
      {"ClusterChangeRequest", R"({"spec":{"objects":[{"kind":"Namespace","metadata":{"name":"n"}}]}})",
       {"spec", "objects", "0", "metadata", "name"}});
  CheckNoSharing<ConfigVersion>(
      {"ConfigVersion", R"({"spec":{"resourceUIDs":["u"]}})", {"spec", "resourceUIDs", "0"}});
  // The leaf lies inside an item, so copying a list must copy its elements too.
  CheckNoSharing<DatabaseClusterList>(
      {"DatabaseClusterList", R"({"items":[{"metadata":{"name":"a"}}]})", {"items", "0", "metadata", "name"}});
}

TEST(DeepCopyTest, AbsentStaysAbsentEmptyStaysEmpty) {
  auto no_items = DatabaseBackupList::FromJson(Parse("{}"));
  auto empty_items = DatabaseBackupList::FromJson(Parse(R"({"items":[]})"));
  ASSERT_TRUE(no_items.has_value() && empty_items.has_value());
  EXPECT_FALSE(no_items->DeepCopy()->HasItems());
  EXPECT_TRUE(empty_items->DeepCopy()->HasItems());
  // A length of 0 can't tell an empty list from an absent one, which is why HasItems is checked
  // first.
  EXPECT_EQ(empty_items->DeepCopy()->Len(), 0u);

  // Absent conditions stay absent; a present (empty) list set on the document stays present.
  DatabaseBackup b;
  EXPECT_EQ(b.DeepCopy()->Field({"status", "conditions"}), nullptr);
  // Set straight on the document, without passing through FromJson.
  b.MutableDoc()["status"]["conditions"] = Json::array();
  auto copy = b.DeepCopy();
  const Json* copied = copy->Field({"status", "conditions"});
  ASSERT_NE(copied, nullptr);
  EXPECT_TRUE(copied->is_array());
  EXPECT_TRUE(copied->empty());
}

TEST(DeepCopyTest, AddedMapEntriesStayInTheCopy) {
  auto sched = DatabaseBackupSchedule::FromJson(Parse(R"({"status":{"providerSummary":{"a":"1"}}})"));
  auto op = DatabaseOperator::FromJson(Parse(R"({"spec":{"overrideSettings":{"a":"1"}}})"));
  ASSERT_TRUE(sched.has_value() && op.has_value());
  auto sched_copy = sched->DeepCopy();
  auto op_copy = op->DeepCopy();
  sched_copy->MutableDoc()["status"]["providerSummary"]["b"] = "2";
  op_copy->MutableDoc()["spec"]["overrideSettings"]["b"] = "2";
  // The source must still hold only "a"; a shared map would give 2.
  EXPECT_EQ(sched->Status()["providerSummary"].size(), 1u);
  EXPECT_EQ(op->Spec()["overrideSettings"].size(), 1u);
}

TEST(DeepCopyTest, NoneForNone) {
  const DatabaseCluster* none = nullptr;
  // The typed null pointer lets the template deduce its type, which a bare nullptr could not.
  EXPECT_EQ(meta::DeepCopy(none), nullptr);
  EXPECT_EQ(meta::DeepCopyObject(nullptr), nullptr);
  DatabaseCluster c;
  EXPECT_NE(meta::DeepCopy(&c), nullptr);
}

}  // namespace
}  // namespace velka::crd::v1alpha1
