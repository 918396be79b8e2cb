/*
 * Converts group, version, kind and resource names to text and splits apiVersion texts back into
 * parts. For the usual forms ParseGroupVersion and GroupVersion::String undo each other: "v1"
 * gives an empty group and prints as "v1" again.
 */
#include "shared/crd/meta/gvk.h"

#include <fmt/format.h>

namespace velka::crd::meta {

std::string GroupVersion::String() const {
  if (group.empty()) return version;
  return group + "/" + version;
}

std::string GroupVersionKind::String() const { return fmt::format("{}/{}, Kind={}", group, version, kind); }

std::string GroupVersionResource::String() const {
  return fmt::format("{}/{}, Resource={}", group, version, resource);
}

std::string GroupResource::String() const {
  if (group.empty()) return resource;
  return resource + "." + group;
}

Result<GroupVersion> ParseGroupVersion(std::string_view api_version) {
  if (api_version.empty() || api_version == "/") return GroupVersion{};
  size_t slash = api_version.find('/');
  if (slash == std::string_view::npos) return GroupVersion{"", std::string(api_version)};
  if (api_version.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("unexpected GroupVersion string: {}", api_version));
  }
  // Either side may be empty: "/v1" splits at position 0 into group "" and version "v1", the same
  // value as plain "v1".
  return GroupVersion{std::string(api_version.substr(0, slash)), std::string(api_version.substr(slash + 1))};
}

Result<GroupVersionKind> GVKFromAPIVersionAndKind(std::string_view api_version, std::string_view kind) {
  auto gv = ParseGroupVersion(api_version);
  if (!gv) return Fail(gv.error());
  // The kind is copied unchecked, so an empty one is accepted; only the apiVersion can cause an
  // error.
  return GroupVersionKind{std::move(gv->group), std::move(gv->version), std::string(kind)};
}

}  // namespace velka::crd::meta
