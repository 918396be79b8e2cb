/*
 * Pins down how each kind reads JSON and writes it back in one fixed form. RunGolden converts each
 * input row, compares the written text with the expected one, then converts the result again to
 * show that a second pass changes nothing. The tests after the golden rows cover input that must
 * be refused, the named accessors, the metric name lists and the conversion of conditions to and
 * from typed values. Key order matters throughout, since objects are compared as text.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/objects.h"

namespace velka::crd::v1alpha1 {
namespace {

// Bad JSON is recorded as a failure and an empty Json is returned, so the caller carries on. The
// ASSERT macros can't be used here because they return without a value.
Json Parse(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Holds plain pointers and owns nothing, so a row built from a std::string needs that string to
// stay alive until RunGolden returns.
struct Golden {
  const char* name;
  const char* in;
  const char* want;
};

// Each row: input JSON, the written form expected; writing the result again is stable.
template <class T>
void RunGolden(const std::vector<Golden>& rows) {
  for (const Golden& row : rows) {
    auto obj = T::FromJson(Parse(row.in));
    // A failure here leaves RunGolden at once, so later rows are not tried, whereas a text
    // mismatch below lets the loop go on.
    ASSERT_TRUE(obj.has_value()) << row.name << ": " << obj.error().Message();
    // The expected text is parsed and dumped again, so the spaces and line breaks in the raw
    // strings don't count. The order of keys does.
    EXPECT_EQ(obj->ToJsonText(), DumpJson(Parse(row.want))) << row.name;
    // Feeds the normalised document back in. Whatever conversion adds, such as a null
    // creationTimestamp or an empty type, must therefore be accepted as input and come out
    // unchanged.
    auto again = T::FromJson(obj->Doc());
    ASSERT_TRUE(again.has_value()) << row.name;
    EXPECT_EQ(again->ToJsonText(), obj->ToJsonText()) << row.name;
  }
}

// The creation time is written as null when unset, while other empty metadata members are left
// out.
constexpr const char* kEmptyMeta = R"("metadata":{"creationTimestamp":null})";

TEST(KindsGoldenTest, DatabaseCluster) {
  // Three spec keys appear even for empty input: type, size and manageLifecycle. Status is written
  // as an empty object rather than left out. The string is a named local because two rows point
  // into it.
  std::string empty = std::string("{") + kEmptyMeta +
                      R"(,"spec":{"type":"","size":0,"manageLifecycle":false},"status":{}})";
  // Times are shifted to UTC and the fraction is cut, not rounded: 12:00:00.9+02:00 becomes
  // 10:00:00Z, and 00:00:00.5-01:30 becomes 01:30:00Z. A numeric quantity turns into text, so a
  // cpu limit of 2 is written as "2". String maps are sorted by key (b, a comes out as a, b), but
  // raw members such as advanced keep the order they were read in. Unknown enum-like values, for
  // example the type "mysql-next", pass through unchecked.
  RunGolden<DatabaseCluster>({
      {"empty object: always keys, empty status", "{}", empty.c_str()},
      {"unknown keys dropped at every level",
       R"({"extra":1,"spec":{"type":"pxc","size":3,"bogus":true,"storage":{"size":"1Gi","junk":1}},
           "status":{"phase":"Running","unknownStatus":"x"},"metadata":{"name":"c","zz":1}})",
       R"({"metadata":{"name":"c","creationTimestamp":null},
           "spec":{"type":"pxc","size":3,"storage":{"size":"1Gi"},"manageLifecycle":false},"status":{"phase":"Running"}})"},
      {"type meta kept, kind first",
       R"({"apiVersion":"agent.quillmesh/v1alpha1","kind":"DatabaseCluster","spec":{"manageLifecycle":true}})",
       R"({"kind":"DatabaseCluster","apiVersion":"agent.quillmesh/v1alpha1","metadata":{"creationTimestamp":null},
           "spec":{"type":"","size":0,"manageLifecycle":true},"status":{}})"},
      {"empty type meta left out", R"({"apiVersion":"","kind":""})", empty.c_str()},
      {"raw members keep members and order, compacted",
       R"({"spec":{"databaseParams": { "z" : 1, "a" : [ 1, "x", null ] },
                   "advanced":{"pxc":{"b":2,"a":{"y":true,"x":null}}}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,
           "advanced":{"pxc":{"b":2,"a":{"y":true,"x":null}}},"databaseParams":{"z":1,"a":[1,"x",null]},
           "manageLifecycle":false},"status":{}})"},
      {"null raw is absent, empty raw object kept", R"({"spec":{"advanced":null,"databaseParams":{}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,"databaseParams":{},
           "manageLifecycle":false},"status":{}})"},
      {"optional records present but empty; records held by value inside written",
       R"({"spec":{"target":{},"compute":{},"storageSpec":{},"jobResourceOverrides":{},
                   "externalAccess":{"loadBalancer":{},"nodePort":null},"sidecars":{},"monitoring":{},
                   "bootstrap":{},"scheduling":{},"resources":{}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","target":{},"size":0,"resources":{},
           "compute":{"resources":{}},"storageSpec":{"data":{}},"scheduling":{},
           "externalAccess":{"loadBalancer":{"enabled":false}},"sidecars":{},
           "jobResourceOverrides":{"backup":{"resources":{}},"restore":{"resources":{}}},"monitoring":{},
           "bootstrap":{"backupName":""},"manageLifecycle":false},"status":{}})"},
      {"if-set scalars left out when empty",
       R"({"spec":{"namespace":"","version":"","monitoring":{"enabled":false,"podMonitor":false,"exporter":false},
                   "sidecars":{"mode":"","percent":0,"overrides":{}}},
           "status":{"phase":"","observedGeneration":0,"conditions":[],"instances":[],"providerSummary":{}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,"sidecars":{},"monitoring":{},
           "manageLifecycle":false},"status":{}})"},
      {"value sets pass through",
       R"({"spec":{"type":"mysql-next"},"status":{"restore":{"phase":"Whatever"},
           "conditions":[{"type":"Exotic","status":"Maybe"}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"mysql-next","size":0,"manageLifecycle":false},
           "status":{"conditions":[{"type":"Exotic","status":"Maybe","lastTransitionTime":null,"reason":"","message":""}],
           "restore":{"phase":"Whatever"}}})"},
      {"times normalised to UTC whole seconds",
       R"({"status":{"conditions":[{"type":"Ready","status":"True","observedGeneration":4,
             "lastTransitionTime":"2024-05-01T12:00:00.9+02:00","reason":"R","message":"M"}],
           "instances":[{"name":"i","startTime":"2024-05-01T00:00:00.5-01:30"}],
           "restore":{"startedAt":"2024-01-01T00:00:00Z","completedAt":null}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,"manageLifecycle":false},
           "status":{"conditions":[{"type":"Ready","status":"True","observedGeneration":4,
             "lastTransitionTime":"2024-05-01T10:00:00Z","reason":"R","message":"M"}],
           "instances":[{"name":"i","role":"","phase":"","startTime":"2024-05-01T01:30:00Z"}],
           "restore":{"startedAt":"2024-01-01T00:00:00Z"}}})"},
      {"nested records: ports, endpoints, volumes, resources, maps sorted",
       R"({"spec":{"externalAccess":{"nodePort":{"ports":[{"port":5432}],"annotations":{"b":"2","a":"1"}}},
                   "storageSpec":{"volumes":{"wal":{"size":"1Gi"},"logs":{"template":{"spec":{}}}}},
                   "compute":{"resources":{"requests":{"memory":"1Gi","cpu":"500m"},"limits":{"cpu":2}}}},
           "status":{"endpoints":[{"host":"h","port":1,"dbRole":"Primary"}],
                     "instances":[{"name":"i","containers":[{"name":"c","ready":false,"restartCount":0}]}],
                     "providerSummary":{"gitops.url":"u","gitops.branch":"b"}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,
           "compute":{"resources":{"limits":{"cpu":"2"},"requests":{"cpu":"500m","memory":"1Gi"}}},
           "storageSpec":{"data":{},"volumes":{"logs":{"template":{"metadata":{"creationTimestamp":null},
             "spec":{"resources":{}}}},"wal":{"size":"1Gi"}}},
           "externalAccess":{"nodePort":{"enabled":false,"annotations":{"a":"1","b":"2"},
             "ports":[{"name":"","port":5432}]}},"manageLifecycle":false},
           "status":{"instances":[{"name":"i","role":"","phase":"","containers":[{"name":"c"}]}],
             "endpoints":[{"type":"","dbRole":"Primary","host":"h","port":1}],
             "providerSummary":{"gitops.branch":"b","gitops.url":"u"}}})"},
  });
}

// Keys come out in the order fixed by the type, not that of the input: type is given last in the
// second row and written first.
TEST(KindsGoldenTest, DatabaseOperator) {
  // manageLifecycle is written even when false, but skipCRDs false, an empty manifestUrls and null
  // conditions are dropped. The overrideSettings map is sorted, so z, a becomes a, z, and
  // 03:03:03.333Z loses its fraction.
  RunGolden<DatabaseOperator>({
      {"empty", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"","manageLifecycle":false},"status":{}})"},
      {"fields and rules",
       R"({"spec":{"manageLifecycle":true,"overrideSettings":{"z":"1","a":"2"},"skipCRDs":false,
                   "manifestUrls":[],"version":"1.2","type":"cnpg"},
           "status":{"lastUpdated":"2024-03-03T03:03:03.333Z","status":"Installed","conditions":null}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"type":"cnpg","version":"1.2",
           "overrideSettings":{"a":"2","z":"1"},"manageLifecycle":true},
           "status":{"status":"Installed","lastUpdated":"2024-03-03T03:03:03Z"}})"},
  });
}

// Size separates absent from zero: 0 is written as 0, while null removes the key. Treating it like
// the scalars that are dropped when empty would lose the size of an empty backup.
TEST(KindsGoldenTest, DatabaseBackup) {
  // A condition here is written with a null lastTransitionTime but without empty reason and
  // message, unlike a DatabaseCluster condition, which writes both as "". Object references always
  // carry apiVersion and kind, so "podRef":{} gains two empty strings but no name. An offset of
  // +00:00 is written as Z.
  RunGolden<DatabaseBackup>({
      {"empty: by-value target with its always keys", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""}},"status":{}})"},
      {"optional size written at zero; condition time null; refs",
       R"({"spec":{"target":{"name":"c","namespace":"n"},"backupName":"b"},
           "status":{"size":0,"conditions":[{"type":"Running","status":"True"}],
                     "refs":[{"kind":"Job","name":"j"}],"podRef":{},"observedResourceState":"Gone",
                     "startTime":"2024-01-01T00:00:00+00:00"}})",
       R"({"metadata":{"creationTimestamp":null},
           "spec":{"target":{"operatorType":"","name":"c","namespace":"n"},"backupName":"b"},
           "status":{"startTime":"2024-01-01T00:00:00Z","size":0,
             "conditions":[{"type":"Running","status":"True","lastTransitionTime":null}],
             "refs":[{"apiVersion":"","kind":"Job","name":"j"}],"podRef":{"apiVersion":"","kind":""},
             "observedResourceState":"Gone"}})"},
      {"absent size left out", R"({"status":{"size":null,"phase":"Completed"}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""}},
           "status":{"phase":"Completed"}})"},
  });
}

// Storage, retention and options are written even if the input lacks them, but cronJob appears
// only when given. An empty cronJob stays {} and so remains distinct from no cronJob at all.
TEST(KindsGoldenTest, DatabaseBackupSchedule) {
  // Inside cronJob the limits, the deadline, suspend and timeZone are kept at zero, false or "",
  // while an empty concurrencyPolicy is dropped. Outside it the usual rule holds: retention count
  // 0 goes and days 7 stays. An s3 record gains credentialsSecretRef with an empty name. In
  // status, 2024-05-31T23:00:00-01:00 becomes 2024-06-01T00:00:00Z, so the shift may change the
  // date as well. A condition's observedGeneration is dropped for this kind.
  RunGolden<DatabaseBackupSchedule>({
      {"empty: by-value records written as objects, no cronJob", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""},"schedule":"",
           "storage":{"type":""},"retention":{},"options":{},"manageLifecycle":false},"status":{}})"},
      {"cronJob present but empty", R"({"spec":{"cronJob":{}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""},"schedule":"",
           "storage":{"type":""},"retention":{},"options":{},"cronJob":{},"manageLifecycle":false},"status":{}})"},
      {"optional cron scalars written at zero",
       R"({"spec":{"cronJob":{"successfulJobsHistoryLimit":0,"failedJobsHistoryLimit":0,"startingDeadlineSeconds":0,
                              "suspend":false,"timeZone":"","concurrencyPolicy":""},
                   "storage":{"type":"s3","s3":{"bucket":"b","pathStyle":false}},
                   "retention":{"count":0,"days":7},"options":{"compress":true}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""},"schedule":"",
           "storage":{"type":"s3","s3":{"bucket":"b","credentialsSecretRef":{"name":""}}},
           "retention":{"days":7},"options":{"compress":true},
           "cronJob":{"successfulJobsHistoryLimit":0,"failedJobsHistoryLimit":0,"startingDeadlineSeconds":0,
             "suspend":false,"timeZone":""},"manageLifecycle":false},"status":{}})"},
      {"status times and conditions",
       R"({"status":{"nextScheduled":"2024-06-01T00:00:00.1Z","lastScheduled":"2024-05-31T23:00:00-01:00",
           "active":true,"conditions":[{"type":"Ready","status":"True","reason":"","message":"ok",
             "lastTransitionTime":"2024-05-31T00:00:00Z","observedGeneration":3}]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"target":{"operatorType":"","name":""},"schedule":"",
           "storage":{"type":""},"retention":{},"options":{},"manageLifecycle":false},
           "status":{"lastScheduled":"2024-06-01T00:00:00Z","nextScheduled":"2024-06-01T00:00:00Z","active":true,
             "conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2024-05-31T00:00:00Z",
               "message":"ok"}]}})"},
  });
}

// Here manageLifecycle is left out when false, in contrast to the database kinds that write it
// always. The status is never just {}, because lastReconciledTime is written as null when unset.
TEST(KindsGoldenTest, AppBundle) {
  // The targetNamespace string and target.namespace are independent: "old" and "new" are both kept
  // and neither overrides the other. Helm values are raw, so b stays before a and y before x.
  // Records held by value are filled in at depth: a health check with only a type gains an object
  // with empty apiVersion and kind, plus an empty condition. Zero values such as the backoff
  // factor and lastAppliedManifestsCount disappear, and a gitOpsRate with only a limit gets two
  // null times.
  RunGolden<AppBundle>({
      {"empty: source with kind, status holds only a null time", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"targetNamespace":"","source":{"kind":""}},
           "status":{"lastReconciledTime":null}})"},
      {"manageLifecycle false left out, true written; both namespaces kept",
       R"({"spec":{"manageLifecycle":false,"targetNamespace":"old","target":{"namespace":"new"}}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"targetNamespace":"old","target":{"namespace":"new"},
           "source":{"kind":""}},"status":{"lastReconciledTime":null}})"},
      {"helm values raw in order; dependencies with by-value members",
       R"({"spec":{"manageLifecycle":true,"source":{"kind":"helm","helm":{"chart":"c","values":{"b":{"y":1,"x":2},"a":[]},
             "valuesFrom":[{"kind":"Secret","optional":false}]}},
           "dependsOn":[{"name":"d","healthChecks":[{"type":"t"}],"resolver":{"checks":[{"crd":"x.y","resource":{}}]}}],
           "sync":{"retry":{"backoff":{"factor":0}}},"gitOps":{"reviewers":["a"]},"gitOpsFrom":{"name":"root"},
           "provider":"tekton","deliveryMode":"sometimes"},
           "status":{"gitOpsRate":{"limit":5},"lastReconciledTime":"2024-02-02T02:02:02.2Z",
             "managedRefs":[{"kind":"K"}],"lastAppliedManifestsCount":0}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"provider":"tekton","targetNamespace":"",
           "source":{"kind":"helm","helm":{"repoURL":"","chart":"c","values":{"b":{"y":1,"x":2},"a":[]},
             "valuesFrom":[{"kind":"Secret","name":"","key":""}]}},
           "dependsOn":[{"name":"d","source":{"kind":""},
             "healthChecks":[{"type":"t","object":{"apiVersion":"","kind":""},"condition":""}],
             "resolver":{"checks":[{"crd":"x.y","resource":{"apiVersion":"","kind":""}}]}}],
           "sync":{"retry":{"backoff":{}}},"deliveryMode":"sometimes","gitOps":{"repoURL":"","reviewers":["a"]},
           "gitOpsFrom":{"apiVersion":"","kind":"","name":"root"},"manageLifecycle":true},
           "status":{"managedRefs":[{"apiVersion":"","kind":"K"}],
             "gitOpsRate":{"limit":5,"resetTime":null,"observedAt":null},
             "lastReconciledTime":"2024-02-02T02:02:02Z"}})"},
  });
}

// The objects list is raw: nested key order is kept, and a null element stays null at its index
// instead of becoming an empty object. An empty list, however, is left out altogether.
TEST(KindsGoldenTest, ClusterChangeRequest) {
  // Optional scalars at their zero value, here singleFile and sizeBytes, are dropped. An empty
  // manual.output record is kept because it was present. The resource text "a: 1\n" must keep its
  // escaped newline through both passes.
  RunGolden<ClusterChangeRequest>({
      {"empty: empty spec, status holds only a null time", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"lastReconciledTime":null}})"},
      {"objects kept as read, null element kept; url key",
       R"({"spec":{"objects":[{"kind":"Namespace","apiVersion":"v1","metadata":{"name":"n","z":{"b":1,"a":2}}},null,
                              {"zeta":[1,{"k":"v"}],"alpha":true}],
                   "resources":["a: 1\n"],"action":"apply","singleFile":false,
                   "delivery":{"type":"gitops","gitOps":{"repoURL":"r"},"manual":{"output":{}}}},
           "status":{"url":"https://example.invalid/pr/1","prNumber":1,"observedRefs":[{"kind":"Namespace","name":"n"}],
                     "nextActions":[{"title":"t"}],"manual":{"sizeBytes":0,"storageRef":{"kind":"ConfigMap"}}}})",
       R"({"metadata":{"creationTimestamp":null},
           "spec":{"resources":["a: 1\n"],"delivery":{"type":"gitops","gitOps":{"repoURL":"r"},"manual":{"output":{}}},
             "action":"apply",
             "objects":[{"kind":"Namespace","apiVersion":"v1","metadata":{"name":"n","z":{"b":1,"a":2}}},null,
                        {"zeta":[1,{"k":"v"}],"alpha":true}]},
           "status":{"observedRefs":[{"apiVersion":"","kind":"Namespace","name":"n"}],"prNumber":1,
             "url":"https://example.invalid/pr/1","manual":{"storageRef":{"apiVersion":"","kind":"ConfigMap"}},
             "nextActions":[{"title":"t"}],"lastReconciledTime":null}})"},
      {"empty objects list left out", R"({"spec":{"objects":[]}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"lastReconciledTime":null}})"},
  });
  // Only members that the accessors read are given. PRURL takes its value from status.url, so the
  // accessor and the key have different names.
  auto ccr = ClusterChangeRequest::FromJson(
      Parse(R"({"spec":{"action":"delete","resources":["x"],"objects":[null]},"status":{"url":"u","phase":"PRCreated"}})"));
  ASSERT_TRUE(ccr.has_value());
  EXPECT_EQ(ccr->Action(), "delete");
  EXPECT_EQ(ccr->PRURL(), "u");
  EXPECT_EQ(ccr->Phase(), "PRCreated");
  EXPECT_EQ(ccr->Resources(), std::vector<std::string>{"x"});
  EXPECT_TRUE(ccr->Objects().is_array());
  // The null element can still be reached by index, so callers that walk the objects have to
  // expect nulls.
  EXPECT_TRUE(ccr->Objects()[0].is_null());
}

// Content is written even when empty, while an empty resourceUIDs is left out.
TEST(KindsGoldenTest, ConfigVersion) {
  RunGolden<ConfigVersion>({
      {"empty: content written as empty text", "{}",
       R"({"metadata":{"creationTimestamp":null},"spec":{"content":""},"status":{}})"},
      {"fields", R"({"spec":{"resourceUIDs":["u1"],"content":"a: b"},"status":{"observedGeneration":2}})",
       R"({"metadata":{"creationTimestamp":null},"spec":{"content":"a: b","resourceUIDs":["u1"]},
           "status":{"observedGeneration":2}})"},
  });
}

// A list tells absent items from empty ones: absent is written as null and [] stays []. Null must
// then read back as absent, or the second pass in RunGolden would change the text.
TEST(KindsGoldenTest, ListKinds) {
  // Each item is normalised like a single object, so a null element becomes a full empty
  // DatabaseCluster, not null. The list's own metadata has no creationTimestamp, and its unknown
  // key junk is dropped.
  RunGolden<DatabaseClusterList>({
      {"absent items written as null", "{}", R"({"metadata":{},"items":null})"},
      {"empty items kept", R"({"items":[]})", R"({"metadata":{},"items":[]})"},
      {"items normalised, list metadata",
       R"({"kind":"DatabaseClusterList","apiVersion":"agent.quillmesh/v1alpha1",
           "metadata":{"resourceVersion":"9","continue":"t","remainingItemCount":3,"junk":1},
           "items":[{"metadata":{"name":"a"},"spec":{"size":1}},null]})",
       R"({"kind":"DatabaseClusterList","apiVersion":"agent.quillmesh/v1alpha1",
           "metadata":{"resourceVersion":"9","continue":"t","remainingItemCount":3},
           "items":[{"metadata":{"name":"a","creationTimestamp":null},"spec":{"type":"","size":1,"manageLifecycle":false},
             "status":{}},
             {"metadata":{"creationTimestamp":null},"spec":{"type":"","size":0,"manageLifecycle":false},"status":{}}]})"},
  });
  auto list = AppBundleList::FromJson(Parse(R"({"items":[{"metadata":{"name":"x"}}]})"));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->Len(), 1u);
  EXPECT_EQ(list->Item(0).Name(), "x");
  // An absent phase reads as an empty string, so the accessor needs no check beforehand.
  EXPECT_EQ(list->Items()[0].Phase(), "");
  // Passing nullopt makes the items absent again, which differs from passing an empty vector.
  list->SetItems(std::nullopt);
  EXPECT_FALSE(list->HasItems());
  EXPECT_EQ(list->ToJsonText(), R"({"metadata":{},"items":null})");
  list->SetItems(std::vector<AppBundle>{AppBundle()});
  EXPECT_EQ(list->Len(), 1u);
}

// One bad leaf anywhere rejects the whole object; no partly filled result is returned.
TEST(KindsGoldenTest, WrongTypesFailTheWholeObject) {
  // The size 2147483648 is one more than the largest int32, 2147483647, so it must be refused and
  // not wrapped. An empty string is not a time, although null is accepted as an unset one. A cpu
  // limit may be a number or text, but not an array. The last row is valid JSON whose top level is
  // not an object.
  const char* bad[] = {
      R"({"spec":{"size":"3"}})",
      R"({"spec":{"size":2147483648}})",
      R"({"spec":{"manageLifecycle":"true"}})",
      R"({"status":{"conditions":[{"lastTransitionTime":"not a time"}]}})",
      R"({"status":{"conditions":[{"lastTransitionTime":""}]}})",
      R"({"metadata":{"labels":{"a":true}}})",
      R"({"metadata":"x"})",
      R"({"spec":{"compute":{"resources":{"limits":{"cpu":[1]}}}}})",
      R"([])",
  };
  // The input is printed on failure, since the rows have no names.
  for (const char* in : bad) {
    EXPECT_FALSE(DatabaseCluster::FromJson(Parse(in)).has_value()) << in;
  }
  auto err = DatabaseCluster::FromJson(Parse(R"({"spec":{"externalAccess":{"loadBalancer":{"ports":[{"port":"x"}]}}}})"));
  ASSERT_FALSE(err.has_value());
  // The message gives the target kind, then the path to the bad leaf with list positions in
  // brackets, then the type found and the type wanted.
  EXPECT_EQ(err.error().Message(),
            "cannot convert to DatabaseCluster: spec.externalAccess.loadBalancer.ports[0].port: cannot read string as int32");
}

TEST(KindsGoldenTest, AccessorsByName) {
  auto c = DatabaseCluster::FromJson(Parse(R"({"metadata":{"name":"db","namespace":"ns","uid":"u","resourceVersion":"5",
      "generation":2,"labels":{"a":"b"},"annotations":{"x":"y"}},"spec":{"type":"pxc"},"status":{"phase":"Ready"}})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Name(), "db");
  EXPECT_EQ(c->Namespace(), "ns");
  EXPECT_EQ(c->UID(), "u");
  EXPECT_EQ(c->ResourceVersion(), "5");
  EXPECT_EQ(c->Generation(), 2);
  EXPECT_EQ(c->Label("a"), "b");
  EXPECT_EQ(c->Annotation("x"), "y");
  // A missing label gives nullopt, so it can't be mistaken for a label whose value is empty.
  EXPECT_EQ(c->Label("missing"), std::nullopt);
  EXPECT_EQ(c->Type(), "pxc");
  EXPECT_EQ(c->Phase(), "Ready");
  EXPECT_EQ(c->StringField({"spec", "type"}), "pxc");
  // The input has no size; the 0 is there because conversion adds the keys that are always
  // written.
  EXPECT_EQ(c->Spec()["size"], 0);
  // Reading does not fill in the kind. It stays empty until SetTypeMeta is called.
  EXPECT_EQ(c->Kind(), "");
  c->SetTypeMeta();
  EXPECT_EQ(c->Kind(), "DatabaseCluster");
  EXPECT_EQ(c->APIVersion(), "agent.quillmesh/v1alpha1");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // SetTypeMeta must place kind and apiVersion ahead of the metadata already in the document, not
  // append them.
  EXPECT_EQ(c->ToJsonText().rfind(R"({"kind":"DatabaseCluster","apiVersion":"agent.quillmesh/v1alpha1","metadata":)", 0),
            0u);
}

// Vectors compare element by element, so adding, removing or reordering a name fails the test.
TEST(KindsGoldenTest, MetricListsAreExactAndFresh) {
  EXPECT_EQ(DatabaseClusterMetricPhases(),
            (std::vector<std::string>{"Error", "PendingMerge", "Synced", "Ready", "Creating", "Running", "Failed",
                                      "Degraded", "Deleting", "Terminated", "Unknown"}));
  EXPECT_EQ(DatabaseBackupMetricPhases(), (std::vector<std::string>{"Running", "Completed", "Failed", "Unknown", "Orphaned"}));
  EXPECT_EQ(ClusterChangeRequestMetricPhases(),
            (std::vector<std::string>{"Submitted", "PendingUserAction", "PRCreated", "Failed"}));
  EXPECT_EQ(DatabaseBackupScheduleMetricConditionTypes(), (std::vector<std::string>{"Ready", "Error", "Progressing"}));
  EXPECT_EQ(AppBundleMetricConditionTypes(),
            (std::vector<std::string>{"Ready", "Progressing", "Degraded", "PendingMerge", "PendingDependency",
                                      "DeliveryThrottled"}));
  // Changes one returned list and asks for another: the new one must still start with "Running"
  // and hold 5 names, so callers never share a list.
  auto first = DatabaseBackupMetricPhases();
  first[0] = "changed";
  first.push_back("extra");
  EXPECT_EQ(DatabaseBackupMetricPhases().front(), "Running");
  EXPECT_EQ(DatabaseBackupMetricPhases().size(), 5u);
}

// Follows conditions from the document to typed values and back, which should lose nothing except
// observedGeneration.
TEST(KindsGoldenTest, ScheduleMetaConditions) {
  auto s = DatabaseBackupSchedule::FromJson(Parse(R"({"status":{"providerSummary":{"k":"v"},"conditions":[
      {"type":"Ready","status":"True","lastTransitionTime":"2024-01-01T00:00:00Z","reason":"R","message":"M"},
      {"type":"Error","status":"False"}]}})"));
  ASSERT_TRUE(s.has_value());
  auto conds = s->MetaConditions();
  ASSERT_TRUE(conds.has_value());
  ASSERT_EQ(conds->size(), 2u);
  EXPECT_EQ((*conds)[0].type, "Ready");
  EXPECT_EQ((*conds)[0].reason, "R");
  // The document has no observedGeneration, so the typed field falls back to 0.
  EXPECT_EQ((*conds)[0].observedGeneration, 0);
  // 1704067200 is 2024-01-01T00:00:00Z in Unix seconds.
  EXPECT_EQ((*conds)[0].lastTransitionTime.Unix(), 1704067200);
  // A condition without a time gives the zero time instead of failing.
  EXPECT_TRUE((*conds)[1].lastTransitionTime.IsZero());

  std::string before = s->ToJsonText();
  auto with_gen = *conds;
  // Gives the typed value something that the written form can't hold, so an unchanged text proves
  // it was dropped.
  with_gen[0].observedGeneration = 9;
  s->SetMetaConditions(with_gen);
  // The second condition's zero time must also be written just as it was before.
  EXPECT_EQ(s->ToJsonText(), before);  // same two conditions back, observedGeneration dropped

  // An empty vector removes the key instead of storing [], so MetaConditions then reports no
  // value. The neighbouring providerSummary must survive.
  s->SetMetaConditions({});
  EXPECT_FALSE(s->MetaConditions().has_value());
  EXPECT_EQ(s->Field({"status", "conditions"}), nullptr);
  EXPECT_EQ(s->Status().dump(), R"({"providerSummary":{"k":"v"}})");

  // Setting on a status that had none keeps the table order.
  s->SetMetaConditions(with_gen);
  // Status holds only providerSummary at this point. Appending would put conditions second, and
  // the text would then differ from that of a freshly read object.
  EXPECT_EQ(s->Status().begin().key(), "conditions");
}

}  // namespace
}  // namespace velka::crd::v1alpha1
