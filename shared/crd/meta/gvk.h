#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace velka::crd::meta {

// An API group and version, such as "agent.quillmesh"/"v1alpha1"; the core group is "".
struct GroupVersion {
  std::string group;
  std::string version;

  // "group/version", or the version alone for the core group.
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty(); }
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

// A kind within a group and version.
struct GroupVersionKind {
  std::string group;
  std::string version;
  std::string kind;

  GroupVersion GetGroupVersion() const { return {group, version}; }
  // The apiVersion text of the kind ("group/version", or the version alone).
  std::string APIVersion() const { return GetGroupVersion().String(); }
  // "group/version, Kind=kind".
  std::string String() const;
  bool Empty() const { return group.empty() && version.empty() && kind.empty(); }
  friend bool operator==(const GroupVersionKind&, const GroupVersionKind&) = default;
};

// A resource (plural name) within a group and version.
struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;

  // "group/version, Resource=resource".
  std::string String() const;
  friend bool operator==(const GroupVersionResource&, const GroupVersionResource&) = default;
};

// A resource within a group, as named in API errors ("databasebackup.agent.quillmesh").
struct GroupResource {
  std::string group;
  std::string resource;

  // "resource.group", or the resource alone for the core group.
  std::string String() const;
  friend bool operator==(const GroupResource&, const GroupResource&) = default;
};

// Splits an apiVersion: "" gives the empty value, "v1" the core group, "g/v" group and
// version; more than one slash is an error ("unexpected GroupVersion string: ...").
Result<GroupVersion> ParseGroupVersion(std::string_view api_version);

// The kind of an object from its apiVersion and kind texts; fails like ParseGroupVersion.
Result<GroupVersionKind> GVKFromAPIVersionAndKind(std::string_view api_version, std::string_view kind);

}  // namespace velka::crd::meta

template <>
struct std::hash<velka::crd::meta::GroupVersionKind> {
  size_t operator()(const velka::crd::meta::GroupVersionKind& k) const noexcept {
    size_t h = std::hash<std::string>{}(k.group);
    h = h * 31 + std::hash<std::string>{}(k.version);
    return h * 31 + std::hash<std::string>{}(k.kind);
  }
};

template <>
struct std::hash<velka::crd::meta::GroupVersionResource> {
  size_t operator()(const velka::crd::meta::GroupVersionResource& r) const noexcept {
    size_t h = std::hash<std::string>{}(r.group);
    h = h * 31 + std::hash<std::string>{}(r.version);
    return h * 31 + std::hash<std::string>{}(r.resource);
  }
};
