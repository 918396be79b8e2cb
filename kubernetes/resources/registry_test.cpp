/*
 * Pins the resource table against a literal copy of what it should hold, so that a changed key,
 * resource, flag or position shows up as a failed row. One test walks the rows in order and
 * resolves each key back to its row, one checks that lookups miss outside the table, and one
 * checks the start order of the cached kinds. They share no state and read the table through its
 * public functions alone.
 */
#include "kubernetes/resources/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velka::resources {
namespace {

// One expected row; gvr holds the text that String() gives, with nothing before the slash for the
// core group, as in "/v1, Resource=pods".
struct Want {
  std::string key;
  std::string gvr;
  std::string list_kind;
  bool live;
  bool cached;
};

TEST(ResourceRegistryTest, RowsInOfferOrderWithTheirKindsAndSources) {
  const std::vector<Want> want = {
      {"operator", "agent.quillmesh/v1alpha1, Resource=databaseoperators", "DatabaseOperatorList", false, true},
      {"cluster", "agent.quillmesh/v1alpha1, Resource=databaseclusters", "DatabaseClusterList", false, true},
      {"backupschedule", "agent.quillmesh/v1alpha1, Resource=databasebackupschedules",
       "DatabaseBackupScheduleList", false, true},
      {"backup", "agent.quillmesh/v1alpha1, Resource=databasebackups", "DatabaseBackupList", false, true},
      {"cloudsecret", "/v1, Resource=secrets", "SecretList", true, true},
      {"namespace", "/v1, Resource=namespaces", "NamespaceList", false, true},
      {"appbundle", "agent.quillmesh/v1alpha1, Resource=appbundles", "AppBundleList", false, true},
      {"clusterchangerequest", "agent.quillmesh/v1alpha1, Resource=clusterchangerequests",
       "ClusterChangeRequestList", false, true},
      {"pod", "/v1, Resource=pods", "PodList", false, true},
      {"storageclass", "storage.k8s.io/v1, Resource=storageclasses", "StorageClassList", true, false},
      {"job", "batch/v1, Resource=jobs", "JobList", false, true},
      {"service", "/v1, Resource=services", "ServiceList", true, true},
      {"node", "/v1, Resource=nodes", "NodeList", true, false},
      {"secret", "/v1, Resource=secrets", "SecretList", true, true},
      {"configmap", "/v1, Resource=configmaps", "ConfigMapList", true, false},
      {"rolebinding", "rbac.authorization.k8s.io/v1, Resource=rolebindings", "RoleBindingList", true, false},
  };
  // Stops the test on a size mismatch, since the loop is bounded by the expected rows and would
  // index past the end of a shorter table.
  ASSERT_EQ(All().size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ResourceType& row = All()[i];
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(row.key, want[i].key);
    EXPECT_EQ(row.GVR().String(), want[i].gvr);
    EXPECT_EQ(row.ListGVK().kind, want[i].list_kind);
    EXPECT_EQ(row.live, want[i].live);
    EXPECT_EQ(row.cached, want[i].cached);
    EXPECT_EQ(row.offered, row.key != "namespace");
    // Compares addresses, so a key used twice fails here: the lookup would return the earlier row.
    EXPECT_EQ(ByKey(row.key), &row);
  }
}

TEST(ResourceRegistryTest, LookupsOutsideTheTableFindNothing) {
  // Matching is exact: "Pod" fails on case and "pods" on the plural, although "pod" is a key.
  for (std::string_view key : {"", "Pod", "pods", "configversion", "deployment"}) {
    EXPECT_EQ(ByKey(key), nullptr) << key;
  }
  // Read live only, or no row at all.
  EXPECT_EQ(CachedByGVR({"", "v1", "nodes"}), nullptr);
  EXPECT_EQ(CachedByGVR({"agent.quillmesh", "v1alpha1", "configversions"}), nullptr);
  // The version counts too: databaseclusters is in the table under v1alpha1, not v1.
  EXPECT_EQ(CachedByGVR({"agent.quillmesh", "v1", "databaseclusters"}), nullptr);
  // The two keys of core Secrets share one cache: the first row answers.
  ASSERT_NE(CachedByGVR({"", "v1", "secrets"}), nullptr);
  EXPECT_EQ(CachedByGVR({"", "v1", "secrets"})->key, "cloudsecret");
}

TEST(ResourceRegistryTest, StartupCachesAreCachedRowsInStartOrder) {
  std::vector<std::string> keys;
  for (const ResourceType* row : StartupCached()) {
    EXPECT_TRUE(row->cached) << row->key;
    keys.emplace_back(row->key);
  }
  // The start order differs from the table order, where backupschedule comes before backup.
  EXPECT_EQ(keys, (std::vector<std::string>{"operator", "cluster", "backup", "backupschedule", "appbundle",
                                            "clusterchangerequest", "pod", "job"}));
}

}  // namespace
}  // namespace velka::resources
