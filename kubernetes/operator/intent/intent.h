#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/crd/meta/gvk.h"

namespace velka::crd::meta {
class Object;
}

namespace velka {
using Json = nlohmann::ordered_json;  // the same alias as shared/base/json.h
}

// The intent kinds: custom kinds whose spec names the workload namespace they aim at.
namespace velka::intent {

// The name of an intent kind ("DatabaseCluster", ...).
using Kind = std::string;

// One row of the intent table.
struct kindInfo {
  Kind kind;
  std::string resource;                     // plural resource name
  std::vector<std::string> legacySpecPath;  // the kind's own workload-namespace path
  bool targetAnchored = false;              // the own path is the common spec.target.namespace
  // A new empty object / list of the kind (crd::v1alpha1 types).
  std::unique_ptr<crd::meta::Object> (*newObj)() = nullptr;
  std::unique_ptr<crd::meta::Object> (*newList)() = nullptr;
  // The objects of a list of the kind, as references into the list's document; empty for
  // an object that is not the kind's own list type.
  std::vector<Json*> (*items)(crd::meta::Object& list) = nullptr;
};

// The kind when the triple is agent.quillmesh / v1alpha1 / an intent kind, compared exactly.
std::optional<Kind> KindOf(const crd::meta::GroupVersionKind& gvk);

// The group/version/kind of an intent kind.
crd::meta::GroupVersionKind GVK(const Kind& kind);
// The group/version/resource of an intent kind; an unknown kind gives an empty resource.
crd::meta::GroupVersionResource GVR(const Kind& kind);
// True for the kinds whose own path is the common one; false for unknown kinds.
bool TargetAnchored(const Kind& kind);

// The table row of an intent kind, or null.
const kindInfo* Lookup(std::string_view kind);
// Every row, in table order.
const std::vector<kindInfo>& Table();

// The workload namespace of a generic object: nullopt when it is not an intent object;
// else the trimmed spec.target.namespace when not blank, else the trimmed legacy path when
// not blank, else metadata.namespace as stored (possibly ""). Non-strings count as absent.
std::optional<std::string> WorkloadNamespaceOfUnstructured(const Json& obj);

}  // namespace velka::intent
