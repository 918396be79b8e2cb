#include "kubernetes/resources/registry.h"

#include <array>

#include "kubernetes/crd/client/kinds.h"

namespace velka::resources {
namespace {

namespace ck = crd::client::kinds;
namespace kk = kube::kinds;

constexpr bool kLive = true;
constexpr bool kCached = true;
constexpr bool kHidden = false;

// A Namespace is looked up by key but never offered: the namespace of an object is a filter of
// its own. Secrets, services and the core kinds read live are also cacheable, for the callers
// that keep an informer on them.
const std::array<ResourceType, 16> kRows = {{
    {"operator", &ck::DatabaseOperator, false, kCached},
    {"cluster", &ck::DatabaseCluster, false, kCached},
    {"backupschedule", &ck::DatabaseBackupSchedule, false, kCached},
    {"backup", &ck::DatabaseBackup, false, kCached},
    {"cloudsecret", &kk::Secret, kLive, kCached},
    {"namespace", &kk::Namespace, false, kCached, kHidden},
    {"appbundle", &ck::AppBundle, false, kCached},
    {"clusterchangerequest", &ck::ClusterChangeRequest, false, kCached},
    {"pod", &kk::Pod, false, kCached},
    {"storageclass", &kk::StorageClass, kLive, false},
    {"job", &kk::Job, false, kCached},
    {"service", &kk::Service, kLive, kCached},
    {"node", &kk::Node, kLive, false},
    {"secret", &kk::Secret, kLive, kCached},
    {"configmap", &kk::ConfigMap, kLive, false},
    {"rolebinding", &kk::RoleBinding, kLive, false},
}};

const ResourceType& Row(std::string_view key) { return *ByKey(key); }

}  // namespace

std::span<const ResourceType> All() { return kRows; }

const ResourceType* ByKey(std::string_view key) {
  for (const ResourceType& row : kRows) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

const ResourceType* CachedByGVR(const kube::GroupVersionResource& gvr) {
  for (const ResourceType& row : kRows) {
    if (row.cached && row.GVR() == gvr) return &row;
  }
  return nullptr;
}

std::span<const ResourceType* const> StartupCached() {
  static const std::array<const ResourceType*, 8> kStartup = {
      &Row("operator"), &Row("cluster"),  &Row("backup"), &Row("backupschedule"), &Row("appbundle"),
      &Row("clusterchangerequest"), &Row("pod"), &Row("job"),
  };
  return kStartup;
}

}  // namespace velka::resources
