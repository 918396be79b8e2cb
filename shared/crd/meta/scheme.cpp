/*
 * Keeps the table of known kinds and uses it to turn JSON into typed objects. Decode takes the
 * group, version and kind from the JSON itself and passes them to Convert, which looks up the
 * kind, normalises the JSON by its record table and lets the kind build the object. New does the
 * same from an empty record. Kinds must be registered before they are looked up, and SchemeBuilder
 * runs the steps that do so.
 */
#include "shared/crd/meta/scheme.h"

#include <fmt/format.h>

#include "shared/crd/meta/unstructured.h"

namespace velka::crd::meta {

Status Scheme::AddKnownType(const KindInfo& info) {
  GroupVersionKind gvk = info.GVK();
  // The map stores the address of `info`, not a copy, so it must outlive the scheme. Sameness is
  // also judged by address: a second KindInfo with equal contents is still an error, and the first
  // one stays registered.
  auto [it, inserted] = kinds_.emplace(gvk, &info);
  if (!inserted && it->second != &info) {
    return Fail(fmt::format("double registration of different types for {}", gvk.String()));
  }
  return Ok();
}

void Scheme::AddMetaTypes(const GroupVersion& gv) {
  auto& names = meta_types_[gv.String()];
  for (std::string_view name : kMetaTypeNames) names.emplace(name);
}

const KindInfo* Scheme::Lookup(const GroupVersionKind& gvk) const {
  auto it = kinds_.find(gvk);
  return it == kinds_.end() ? nullptr : it->second;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  // Meta types live in a separate table of names, so they can be recognised here although Lookup,
  // New and Convert do not find them.
  if (Lookup(gvk) != nullptr) return true;
  auto it = meta_types_.find(gvk.GetGroupVersion().String());
  return it != meta_types_.end() && it->second.contains(gvk.kind);
}

std::vector<std::string> Scheme::KnownTypeNames(const GroupVersion& gv) const {
  // The set sorts the names and merges one that is both a kind and a meta type.
  std::set<std::string> names;
  for (const auto& [gvk, info] : kinds_) {
    if (gvk.GetGroupVersion() == gv) names.insert(gvk.kind);
  }
  if (auto it = meta_types_.find(gv.String()); it != meta_types_.end()) names.insert(it->second.begin(), it->second.end());
  return {names.begin(), names.end()};
}

std::vector<const KindInfo*> Scheme::KnownKinds(const GroupVersion& gv) const {
  std::vector<const KindInfo*> out;
  // The order follows the hash map and is not fixed; callers that need one must sort.
  for (const auto& [gvk, info] : kinds_) {
    if (gvk.GetGroupVersion() == gv) out.push_back(info);
  }
  return out;
}

Result<std::unique_ptr<Object>> Scheme::New(const GroupVersionKind& gvk) const {
  const KindInfo* info = Lookup(gvk);
  if (info == nullptr) return Fail(fmt::format("no kind \"{}\" is registered for version \"{}\"", gvk.kind, gvk.GetGroupVersion().String()));
  return info->make(EmptyOf(*info->record));
}

Result<GroupVersionKind> Scheme::ObjectKind(const Object& obj) const {
  GroupVersionKind gvk = obj.Info().GVK();
  // Comparing addresses also refuses an object whose name is registered, but for a different
  // KindInfo.
  if (Lookup(gvk) != &obj.Info()) return Fail(fmt::format("no kind is registered for the type {}", obj.Info().kind));
  return gvk;
}

Result<std::unique_ptr<Object>> Scheme::Decode(const Json& in) const {
  if (!in.is_object()) return Fail("object is not a JSON object");
  auto gvk = GVKFromAPIVersionAndKind(GetAPIVersion(in), GetKind(in));
  if (!gvk) return Fail(gvk.error());
  if (gvk->kind.empty()) return Fail("Object 'Kind' is missing");
  return Convert(in, *gvk);
}

Result<std::unique_ptr<Object>> Scheme::Convert(const Json& in, const GroupVersionKind& gvk) const {
  const KindInfo* info = Lookup(gvk);
  if (info == nullptr) return Fail(fmt::format("no kind \"{}\" is registered for version \"{}\"", gvk.kind, gvk.GetGroupVersion().String()));
  auto norm = Normalize(in, *info->record);
  if (!norm) return Fail(norm.error());
  return info->make(std::move(*norm));
}

Status SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const Step& step : steps_) {
    // Steps that ran before the failing one are not undone, so the scheme can be left partly
    // filled.
    if (auto st = step(scheme); !st) return st;
  }
  return Ok();
}

}  // namespace velka::crd::meta
