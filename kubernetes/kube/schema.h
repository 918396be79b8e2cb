#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.h"
#include "shared/crd/meta/gvk.h"

namespace velka::kube {

using Json = nlohmann::ordered_json;

// The group/version/kind types are shared with the custom-resource model, so its kinds
// register here without conversions.
using GroupVersion = crd::meta::GroupVersion;
using GroupVersionKind = crd::meta::GroupVersionKind;
using GroupVersionResource = crd::meta::GroupVersionResource;
using GroupResource = crd::meta::GroupResource;
using crd::meta::ParseGroupVersion;

// One known kind: its identity, its list kind, its REST resource and how a generic JSON
// document becomes the typed form of it.
struct KindInfo {
  GroupVersionKind gvk;
  // The kind of its lists ("PodList").
  std::string list_kind;
  // The plural REST resource ("pods"); empty for kinds that are no resource (Status).
  std::string resource;
  // The singular lower-case name that listers use in not-found errors ("pod").
  std::string singular;
  bool namespaced = true;
  // The name of the typed value, as logs print it ("*v1.Pod").
  std::string type_name;
  // Turns a generic document into the typed form (dropping members the type does not know).
  // Unset: the document is kept as it is once its metadata has the right shape.
  std::function<Result<Json>(const Json&)> from_unstructured;

  GroupVersionResource GVR() const { return {gvk.group, gvk.version, resource}; }
  GroupVersionKind ListGVK() const { return {gvk.group, gvk.version, list_kind}; }
  GroupResource ListerResource() const { return {gvk.group, singular}; }
};

// The table of known kinds. Lookups are thread-safe; a registered kind is never removed,
// so the pointers handed out stay valid for the life of the scheme.
class Scheme {
 public:
  Scheme() = default;
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Adds a kind; fails when its kind or its resource is already registered.
  Status Register(KindInfo info);

  const KindInfo* ByGVK(const GroupVersionKind& gvk) const;
  const KindInfo* ByListGVK(const GroupVersionKind& list_gvk) const;
  const KindInfo* ByResource(const GroupVersionResource& gvr) const;
  // By group, version and kind name as an API document carries them.
  const KindInfo* ByAPIVersionKind(std::string_view api_version, std::string_view kind) const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<KindInfo> kinds_;
  std::unordered_map<GroupVersionKind, const KindInfo*> by_gvk_;
  std::unordered_map<GroupVersionKind, const KindInfo*> by_list_gvk_;
  std::unordered_map<GroupVersionResource, const KindInfo*> by_gvr_;
};

// The process-wide scheme, holding the standard kinds the system touches (Pod, Service,
// ConfigMap, Secret, Node, Namespace, Deployment, StatefulSet, DaemonSet, ReplicaSet, Job,
// CronJob, StorageClass, RoleBinding, Status). Custom kinds are registered into it at start.
Scheme& DefaultScheme();

// The standard kinds, one constant per kind, for typed clients and tables.
namespace kinds {
const KindInfo& Pod();
const KindInfo& Service();
const KindInfo& ConfigMap();
const KindInfo& Secret();
const KindInfo& Node();
const KindInfo& Namespace();
const KindInfo& Deployment();
const KindInfo& StatefulSet();
const KindInfo& DaemonSet();
const KindInfo& ReplicaSet();
const KindInfo& Job();
const KindInfo& CronJob();
const KindInfo& StorageClass();
const KindInfo& RoleBinding();
const KindInfo& Status();
}  // namespace kinds

// The type name that logs print for a generic (not converted) object.
inline constexpr std::string_view kUnstructuredTypeName = "*unstructured.Unstructured";

}  // namespace velka::kube
