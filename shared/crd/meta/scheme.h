#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/crd/meta/gvk.h"
#include "shared/crd/meta/object.h"

namespace velka::crd::meta {

// The meta types that every group version registers beside its kinds.
inline constexpr std::string_view kMetaTypeNames[] = {"WatchEvent",    "ListOptions",   "GetOptions",
                                                      "CreateOptions", "UpdateOptions", "PatchOptions",
                                                      "DeleteOptions"};

// A registry of known kinds: finds a kind by group/version/kind, makes empty objects of it,
// names the kind of an object and decodes JSON into typed objects. Filled before it is
// shared, then only read (no lock).
class Scheme {
 public:
  // Adds a kind under its group version and kind name. The same kind again changes nothing;
  // another kind under a taken name is an error.
  Status AddKnownType(const KindInfo& info);
  // Adds the meta types to a group version; adding them again changes nothing.
  void AddMetaTypes(const GroupVersion& gv);

  // The registered kind, or null (meta types have no kind information).
  const KindInfo* Lookup(const GroupVersionKind& gvk) const;
  // True for registered kinds and meta types.
  bool Recognizes(const GroupVersionKind& gvk) const;
  // The kind names registered under a group version (kinds and meta types), sorted.
  std::vector<std::string> KnownTypeNames(const GroupVersion& gv) const;
  // The registered kinds (without meta types) of a group version.
  std::vector<const KindInfo*> KnownKinds(const GroupVersion& gv) const;

  // An empty object of a registered kind.
  Result<std::unique_ptr<Object>> New(const GroupVersionKind& gvk) const;
  // The group/version/kind under which an object's kind is registered.
  Result<GroupVersionKind> ObjectKind(const Object& obj) const;
  // Decodes a JSON object by its apiVersion and kind into a typed object.
  Result<std::unique_ptr<Object>> Decode(const Json& in) const;
  // Reads JSON as the given registered kind, whatever type information it carries.
  Result<std::unique_ptr<Object>> Convert(const Json& in, const GroupVersionKind& gvk) const;

 private:
  std::unordered_map<GroupVersionKind, const KindInfo*> kinds_;
  std::map<std::string, std::set<std::string>> meta_types_;  // group version text -> names
};

// An ordered list of registration steps for one group version.
class SchemeBuilder {
 public:
  using Step = std::function<Status(Scheme&)>;

  explicit SchemeBuilder(GroupVersion gv) : gv_(std::move(gv)) {}
  void Register(Step step) { steps_.push_back(std::move(step)); }
  // Runs every step in order; the first error stops and is returned.
  Status AddToScheme(Scheme& scheme) const;

  const GroupVersion& GetGroupVersion() const { return gv_; }
  size_t Size() const { return steps_.size(); }

 private:
  GroupVersion gv_;
  std::vector<Step> steps_;
};

}  // namespace velka::crd::meta
