/*
 * Tells which resource types are intent kinds and narrows a page of them to one workload
 * namespace, which is read from each object's document and may differ from the namespace the
 * object is stored in.
 */
#include <nlohmann/json.hpp>

#include "proxy/agent/resource/resource_types.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"

namespace velka::http::handlers::k8s {

namespace {
// Group and version are compared with a type's GVK, while the joined form is stamped on untyped
// objects; the three must change together.
constexpr std::string_view kIntentGroup = "agent.quillmesh";
constexpr std::string_view kIntentVersion = "v1alpha1";
constexpr std::string_view kIntentAPIVersion = "agent.quillmesh/v1alpha1";
}  // namespace

std::pair<intent::Kind, bool> intentKindForResourceType(std::string_view resource_type) {
  auto gvk = resource::GetGVKForResourceType(resource_type);
  if (!gvk || gvk->group != kIntentGroup || gvk->version != kIntentVersion) return {"", false};
  auto kind = intent::KindOf(*gvk);
  if (!kind) return {"", false};
  return {*kind, true};
}

std::vector<resource::ResourceWrapper> filterIntentItemsByWorkloadNamespace(
    std::vector<resource::ResourceWrapper> items, const intent::Kind& intent_kind, const std::string& ns,
    const logger::ExtendedLogger& /*log*/) {
  std::vector<resource::ResourceWrapper> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    // An item without an object is dropped.
    if (item.Resource == nullptr) continue;
    const Json& doc = item.Resource->Doc();
    std::optional<std::string> workload_ns;
    auto kind = doc.find("kind");
    // The string test must precede get_ref, which throws on another JSON type.
    if (kind == doc.end() || !kind->is_string() || kind->get_ref<const std::string&>().empty()) {
      // Objects from informer caches often carry no type information; stamp it on a copy so
      // the object is recognised, and never hand the copy on.
      Json stamped = doc;
      stamped["apiVersion"] = kIntentAPIVersion;
      stamped["kind"] = intent_kind;
      workload_ns = intent::WorkloadNamespaceOfUnstructured(stamped);
    } else {
      workload_ns = intent::WorkloadNamespaceOfUnstructured(doc);
    }
    // An object not recognised as an intent has no value and is dropped too. The move comes last
    // because `doc` refers into the item.
    if (workload_ns && *workload_ns == ns) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace velka::http::handlers::k8s
