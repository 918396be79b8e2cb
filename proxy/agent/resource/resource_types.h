#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kubernetes/kube/schema.h"
#include "shared/base/error.h"

// The kinds of Kubernetes object the proxy lists for its clients, and where each is read from.
namespace velka::resource {

// A short lower-case key naming one listable kind ("pod", "cluster", "cloudsecret").
using ResourceType = std::string;

inline constexpr std::string_view ResourceTypeOperator = "operator";
inline constexpr std::string_view ResourceTypeCluster = "cluster";
inline constexpr std::string_view ResourceTypeBackupSchedule = "backupschedule";
inline constexpr std::string_view ResourceTypeBackup = "backup";
inline constexpr std::string_view ResourceTypeCloudSecret = "cloudsecret";
inline constexpr std::string_view ResourceTypeNamespace = "namespace";
inline constexpr std::string_view ResourceTypeJob = "job";
inline constexpr std::string_view ResourceTypeStorageClass = "storageclass";
inline constexpr std::string_view ResourceTypeAppBundle = "appbundle";
inline constexpr std::string_view ResourceTypeClusterChangeRequest = "clusterchangerequest";
inline constexpr std::string_view ResourceTypePod = "pod";
inline constexpr std::string_view ResourceTypeService = "service";
inline constexpr std::string_view ResourceTypeNode = "node";
inline constexpr std::string_view ResourceTypeSecret = "secret";
inline constexpr std::string_view ResourceTypeConfigMap = "configmap";
inline constexpr std::string_view ResourceTypeRoleBinding = "rolebinding";

using kube::GroupVersionKind;
using kube::GroupVersionResource;

// The kind of a key; "unsupported resource type: <key>" for a key outside the table (exact,
// case-sensitive match).
Result<GroupVersionKind> GetGVKForResourceType(std::string_view resource_type);
// The resource of a key, with the same lookup and error.
Result<GroupVersionResource> GetGVRForResourceType(std::string_view resource_type);
// The key of a kind: group and version equal, kind equal to the trimmed given kind ignoring
// case. A core v1 Secret always gives "cloudsecret". {"", false} when no row matches.
std::pair<ResourceType, bool> ResourceTypeFromGVK(const GroupVersionKind& gvk);
// Every key but "namespace", in the order the watch stream's default filter uses.
std::vector<ResourceType> ValidResourceTypes();
// True for the keys listed live through the agent; false for every other string.
bool UsesDirectProvider(std::string_view resource_type);

}  // namespace velka::resource
