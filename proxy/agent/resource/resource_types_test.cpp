/*
 * Checks the mapping between short resource keys and Kubernetes kinds in both directions. One
 * static table drives the forward checks: each row gives the group, version, kind and resource of
 * a key, and which provider must serve it. The other tests pin the edges, namely keys that are
 * refused, the content and order of the list of valid keys, and how loosely a kind is matched on
 * the way back to its key. They share nothing but that constant table, so their order does not
 * matter.
 */
#include "proxy/agent/resource/resource_types.h"

#include <gtest/gtest.h>

#include "proxy/agent/resource/provider.h"

namespace velka::resource {
namespace {

// The key is the only column that is unique: cloudsecret and secret name the same group, version,
// kind and resource.
struct Row {
  std::string key;
  std::string group;
  std::string version;
  std::string kind;
  std::string resource;
  // True when NewProviderFor must make a DirectApiProvider for the key, false for an
  // InformerProvider.
  bool live;
};

// The whole table, row by row.
const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {"operator", "agent.quillmesh", "v1alpha1", "DatabaseOperator", "databaseoperators", false},
      {"cluster", "agent.quillmesh", "v1alpha1", "DatabaseCluster", "databaseclusters", false},
      {"backupschedule", "agent.quillmesh", "v1alpha1", "DatabaseBackupSchedule", "databasebackupschedules", false},
      {"backup", "agent.quillmesh", "v1alpha1", "DatabaseBackup", "databasebackups", false},
      {"cloudsecret", "", "v1", "Secret", "secrets", true},
      {"namespace", "", "v1", "Namespace", "namespaces", false},
      {"job", "batch", "v1", "Job", "jobs", false},
      {"storageclass", "storage.k8s.io", "v1", "StorageClass", "storageclasses", true},
      {"appbundle", "agent.quillmesh", "v1alpha1", "AppBundle", "appbundles", false},
      {"clusterchangerequest", "agent.quillmesh", "v1alpha1", "ClusterChangeRequest", "clusterchangerequests", false},
      {"pod", "", "v1", "Pod", "pods", false},
      {"service", "", "v1", "Service", "services", true},
      {"node", "", "v1", "Node", "nodes", true},
      {"secret", "", "v1", "Secret", "secrets", true},
      {"configmap", "", "v1", "ConfigMap", "configmaps", true},
      {"rolebinding", "rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", true},
  };
  return rows;
}

TEST(ResourceTypesTest, EveryKeyMapsToItsKindResourceAndProvider) {
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.key);
    auto gvk = GetGVKForResourceType(row.key);
    // Asserted rather than expected, because the next line dereferences the result and an error
    // holds no value.
    ASSERT_TRUE(gvk.has_value()) << gvk.error().Message();
    EXPECT_EQ(*gvk, (GroupVersionKind{row.group, row.version, row.kind}));
    auto gvr = GetGVRForResourceType(row.key);
    ASSERT_TRUE(gvr.has_value()) << gvr.error().Message();
    EXPECT_EQ(*gvr, (GroupVersionResource{row.group, row.version, row.resource}));
    EXPECT_EQ(UsesDirectProvider(row.key), row.live);

    // Callers pick the provider by the same rule.
    auto provider = NewProviderFor(row.key, nullptr, "a1");
    if (row.live) {
      // The cast yields null for the other provider type and also for a null provider, so either
      // one fails the check.
      EXPECT_NE(dynamic_cast<DirectApiProvider*>(provider.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<InformerProvider*>(provider.get()), nullptr);
    }
  }
}

TEST(ResourceTypesTest, UnknownKeysFailBothLookups) {
  // Keys match byte for byte: case, blanks at the ends and plural forms all count. Thus "pods" is
  // refused although it is the resource name of the key "pod".
  for (std::string key : {"Pod", "", " pod", "pod ", "pods", "NAMESPACE", "deployment"}) {
    SCOPED_TRACE(key);
    auto gvk = GetGVKForResourceType(key);
    ASSERT_FALSE(gvk.has_value());
    // The key is repeated unchanged, so " pod" keeps its blank and the empty key leaves a message
    // that ends in the space after the colon.
    EXPECT_EQ(gvk.error().Message(), "unsupported resource type: " + key);
    auto gvr = GetGVRForResourceType(key);
    ASSERT_FALSE(gvr.has_value());
    EXPECT_EQ(gvr.error().Message(), "unsupported resource type: " + key);
  }
}

TEST(ResourceTypesTest, ValidResourceTypesLeavesOutNamespace) {
  // The comparison covers the order too, and it is not that of the table: storageclass comes
  // before job here. namespace is missing although both lookups accept it, hence 15 keys for 16
  // rows.
  std::vector<ResourceType> want = {
      "operator",     "cluster", "backupschedule", "backup", "cloudsecret", "appbundle", "clusterchangerequest", "pod",
      "storageclass", "job",     "service",        "node",   "secret",      "configmap", "rolebinding"};
  EXPECT_EQ(ValidResourceTypes(), want);
  // A new sequence each time: changing one leaves the next alone.
  auto first = ValidResourceTypes();
  first.clear();
  EXPECT_EQ(ValidResourceTypes().size(), 15u);
}

TEST(ResourceTypesTest, DirectProviderOnlyForLiveKeys) {
  // Refused keys yield plain false instead of an error, just as known keys without a direct
  // provider do, such as pod and namespace.
  for (std::string key : {"namespace", "", "Node", "node ", "pod", "unknown"}) {
    EXPECT_FALSE(UsesDirectProvider(key)) << key;
  }
}

TEST(ResourceTypesTest, ResourceTypeFromGVK) {
  struct Case {
    std::string name;
    GroupVersionKind gvk;
    std::string key;
    bool found;
  };
  // Only the kind is matched loosely: blanks at its ends are trimmed and its case is folded, so "
  // job \t" becomes "job" and finds Job. Group and version must be equal, which is why "Batch"
  // fails. A kind shared by two rows gives the earlier one, so the key secret does not survive a
  // round trip and comes back as cloudsecret.
  const std::vector<Case> cases = {
      {"exact", {"", "v1", "Pod"}, "pod", true},
      {"lower case with blanks", {"batch", "v1", "  job \t"}, "job", true},
      {"upper case", {"agent.quillmesh", "v1alpha1", "DATABASECLUSTER"}, "cluster", true},
      {"unicode blank trimmed", {"", "v1", "\u00a0Node\u3000"}, "node", true},
      {"long s folds to s", {"storage.k8s.io", "v1", "\u017ftorageClass"}, "storageclass", true},
      {"kelvin sign folds to k", {"agent.quillmesh", "v1alpha1", "DatabaseBac\u212aup"}, "backup", true},
      {"mixed case", {"agent.quillmesh", "v1alpha1", "clusterCHANGErequest"}, "clusterchangerequest", true},
      {"dotless i does not fold", {"rbac.authorization.k8s.io", "v1", "RoleB\u0131nding"}, "", false},
      {"unknown kind", {"apps", "v1", "Deployment"}, "", false},
      {"wrong version", {"agent.quillmesh", "v1", "AppBundle"}, "", false},
      {"group must match exactly", {"Batch", "v1", "Job"}, "", false},
      {"inner blank kept", {"", "v1", "Config Map"}, "", false},
      {"secret is always the first row", {"", "v1", "secret"}, "cloudsecret", true},
      {"namespace is known", {"", "v1", "Namespace"}, "namespace", true},
      {"empty kind", {"", "v1", ""}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, found] = ResourceTypeFromGVK(c.gvk);
    EXPECT_EQ(found, c.found);
    // Compared for the failing cases as well: a kind that is not found must come with an empty
    // key.
    EXPECT_EQ(key, c.key);
  }
}

}  // namespace
}  // namespace velka::resource
