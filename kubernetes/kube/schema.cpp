/*
 * Keeps the registry of known object kinds and answers lookups by kind, list kind or resource.
 * Each description is stored once, and the three indexes and all callers point at that copy, so
 * kinds can be compared by address. A shared mutex lets lookups run side by side while a
 * registration has the maps to itself. The default registry is filled on first use, and the
 * functions in kinds read from it.
 */
#include "kubernetes/kube/schema.h"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace velka::kube {

// Fills in missing names first, so "Pod" gets list kind "PodList" and singular "pod". Both
// duplicate checks run before anything is stored, so a failed call leaves the registry unchanged.
Status Scheme::Register(KindInfo info) {
  if (info.list_kind.empty()) info.list_kind = info.gvk.kind + "List";
  if (info.singular.empty()) {
    info.singular = info.gvk.kind;
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (char& c : info.singular) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Held over the checks and the inserts, so two threads cannot both register the same kind.
  std::unique_lock lock(mu_);
  if (by_gvk_.contains(info.gvk)) return Fail(fmt::format("kind {} is already registered", info.gvk.String()));
  if (!info.resource.empty() && by_gvr_.contains(info.GVR())) {
    return Fail(fmt::format("resource {} is already registered", info.GVR().String()));
  }
  // The indexes keep pointers to this element, so kinds_ must not move its elements as it grows.
  // info has been moved from and must not be used below.
  const KindInfo& stored = kinds_.emplace_back(std::move(info));
  by_gvk_.emplace(stored.gvk, &stored);
  by_list_gvk_.emplace(stored.ListGVK(), &stored);
  if (!stored.resource.empty()) by_gvr_.emplace(stored.GVR(), &stored);
  return Ok();
}

// Returns null for an unknown kind. The pointer is used after the lock is released, so stored
// entries must stay in place.
const KindInfo* Scheme::ByGVK(const GroupVersionKind& gvk) const {
  std::shared_lock lock(mu_);
  auto it = by_gvk_.find(gvk);
  return it == by_gvk_.end() ? nullptr : it->second;
}

const KindInfo* Scheme::ByListGVK(const GroupVersionKind& list_gvk) const {
  std::shared_lock lock(mu_);
  auto it = by_list_gvk_.find(list_gvk);
  return it == by_list_gvk_.end() ? nullptr : it->second;
}

const KindInfo* Scheme::ByResource(const GroupVersionResource& gvr) const {
  std::shared_lock lock(mu_);
  auto it = by_gvr_.find(gvr);
  return it == by_gvr_.end() ? nullptr : it->second;
}

// Splits "apps/v1" into group and version, and treats text that does not parse like an unknown
// kind. ByGVK does the locking.
const KindInfo* Scheme::ByAPIVersionKind(std::string_view api_version, std::string_view kind) const {
  auto gv = ParseGroupVersion(api_version);
  if (!gv) return nullptr;
  return ByGVK({gv->group, gv->version, std::string(kind)});
}

namespace {

KindInfo Standard(std::string group, std::string kind, std::string resource, bool namespaced) {
  KindInfo k;
  // kind is copied here because type_name still needs it: "Pod" gives "*v1.Pod".
  k.gvk = {std::move(group), "v1", kind};
  k.resource = std::move(resource);
  k.namespaced = namespaced;
  k.type_name = "*v1." + kind;
  return k;
}

void RegisterStandardKinds(Scheme& s) {
  const KindInfo table[] = {
      Standard("", "Pod", "pods", true),
      Standard("", "Service", "services", true),
      Standard("", "ConfigMap", "configmaps", true),
      Standard("", "Secret", "secrets", true),
      Standard("", "Node", "nodes", false),
      Standard("", "Namespace", "namespaces", false),
      Standard("apps", "Deployment", "deployments", true),
      Standard("apps", "StatefulSet", "statefulsets", true),
      Standard("apps", "DaemonSet", "daemonsets", true),
      Standard("apps", "ReplicaSet", "replicasets", true),
      Standard("batch", "Job", "jobs", true),
      Standard("batch", "CronJob", "cronjobs", true),
      Standard("storage.k8s.io", "StorageClass", "storageclasses", false),
      Standard("rbac.authorization.k8s.io", "RoleBinding", "rolebindings", true),
      Standard("", "Status", "", false),
  };
  for (const KindInfo& k : table) {
    // The table is fixed and has no duplicates, so registration cannot fail.
    (void)s.Register(k);
  }
}

// Needs a group and kind from the table above, because the result is dereferenced without a check.
const KindInfo& Lookup(std::string_view group, std::string_view kind) {
  const KindInfo* k = DefaultScheme().ByGVK({std::string(group), "v1", std::string(kind)});
  return *k;
}

}  // namespace

// The first caller builds the registry while others wait. RegisterStandardKinds takes it as a
// parameter because calling back in here during that build would be undefined.
Scheme& DefaultScheme() {
  static Scheme* scheme = [] {
    auto* s = new Scheme();  // never destroyed: kinds are read until the very end of the process
    RegisterStandardKinds(*s);
    return s;
  }();
  return *scheme;
}

namespace kinds {
// The static reference means that only the first call of each function searches the registry and
// takes its lock.
#define VELKA_KUBE_KIND(fn, group, kind)             \
  const KindInfo& fn() {                               \
    static const KindInfo& k = Lookup(group, kind);    \
    return k;                                          \
  }
// A kind added here also needs its row in the table, with the same group and kind.
VELKA_KUBE_KIND(Pod, "", "Pod")
VELKA_KUBE_KIND(Service, "", "Service")
VELKA_KUBE_KIND(ConfigMap, "", "ConfigMap")
VELKA_KUBE_KIND(Secret, "", "Secret")
VELKA_KUBE_KIND(Node, "", "Node")
VELKA_KUBE_KIND(Namespace, "", "Namespace")
VELKA_KUBE_KIND(Deployment, "apps", "Deployment")
VELKA_KUBE_KIND(StatefulSet, "apps", "StatefulSet")
VELKA_KUBE_KIND(DaemonSet, "apps", "DaemonSet")
VELKA_KUBE_KIND(ReplicaSet, "apps", "ReplicaSet")
VELKA_KUBE_KIND(Job, "batch", "Job")
VELKA_KUBE_KIND(CronJob, "batch", "CronJob")
VELKA_KUBE_KIND(StorageClass, "storage.k8s.io", "StorageClass")
VELKA_KUBE_KIND(RoleBinding, "rbac.authorization.k8s.io", "RoleBinding")
VELKA_KUBE_KIND(Status, "", "Status")
#undef VELKA_KUBE_KIND
}  // namespace kinds

}  // namespace velka::kube
