/*
 * Keeps one fixed table of custom kinds and answers from it: a kind's identifiers, whether it is
 * anchored to its target, and which namespace an object's workload belongs to. Lookups scan the
 * table by exact kind name, and an unknown kind gives null, nullopt, false or an empty resource
 * instead of an error. The namespace query first identifies the object's kind, then tries its
 * spec, then its own metadata.
 */
#include "kubernetes/operator/intent/intent.h"

#include "shared/base/json.h"
#include "shared/crd/api/v1alpha1/objects.h"
#include "shared/crd/meta/unstructured.h"

namespace velka::intent {

namespace {

constexpr std::string_view kGroup = "agent.quillmesh";
constexpr std::string_view kVersion = "v1alpha1";

template <class T>
std::unique_ptr<crd::meta::Object> NewOf() {
  return std::make_unique<T>();
}

// The pointers lead into the list's own document, so writing through them changes the list, and
// they hold only while its items array is not resized. A list of another type gives an empty
// result.
template <class L>
std::vector<Json*> ItemsOf(crd::meta::Object& list) {
  std::vector<Json*> out;
  if (dynamic_cast<L*>(&list) == nullptr) return out;
  Json& doc = list.MutableDoc();
  auto it = doc.find("items");
  if (it == doc.end() || !it->is_array()) return out;
  out.reserve(it->size());
  for (Json& item : *it) out.push_back(&item);
  return out;
}

// Binds the types to plain function pointers, so code that knows a kind only at run time can
// create its objects and lists.
template <class T, class L>
kindInfo Row(std::vector<std::string> path, bool anchored) {
  return {std::string(T::StaticInfo().kind), std::string(T::StaticInfo().plural), std::move(path), anchored,
          &NewOf<T>, &NewOf<L>, &ItemsOf<L>};
}

const std::vector<kindInfo>& BuildTable() {
  namespace v1 = crd::v1alpha1;
  // Built on first use and const from then on, so row pointers from Lookup stay valid.
  static const std::vector<kindInfo> table = {
      Row<v1::DatabaseCluster, v1::DatabaseClusterList>({"spec", "namespace"}, false),
      Row<v1::AppBundle, v1::AppBundleList>({"spec", "targetNamespace"}, false),
      Row<v1::DatabaseBackupSchedule, v1::DatabaseBackupScheduleList>({"spec", "target", "namespace"}, true),
      Row<v1::DatabaseBackup, v1::DatabaseBackupList>({"spec", "target", "namespace"}, true),
  };
  return table;
}

// The trimmed string at a path given as a sequence of keys, when it is a non-blank string.
std::optional<std::string> TrimmedAt(const Json& obj, const std::vector<std::string>& path) {
  const Json* cur = &obj;
  for (const std::string& key : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_string()) return std::nullopt;
  std::string_view t = crd::meta::TrimSpace(cur->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

const std::vector<kindInfo>& Table() { return BuildTable(); }

const kindInfo* Lookup(std::string_view kind) {
  for (const kindInfo& row : BuildTable()) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

std::optional<Kind> KindOf(const crd::meta::GroupVersionKind& gvk) {
  if (gvk.group != kGroup || gvk.version != kVersion) return std::nullopt;
  const kindInfo* row = Lookup(gvk.kind);
  if (row == nullptr) return std::nullopt;
  return row->kind;
}

crd::meta::GroupVersionKind GVK(const Kind& kind) {
  return {std::string(kGroup), std::string(kVersion), kind};
}

crd::meta::GroupVersionResource GVR(const Kind& kind) {
  const kindInfo* row = Lookup(kind);
  return {std::string(kGroup), std::string(kVersion), row != nullptr ? row->resource : std::string()};
}

bool TargetAnchored(const Kind& kind) {
  const kindInfo* row = Lookup(kind);
  return row != nullptr && row->targetAnchored;
}

std::optional<std::string> WorkloadNamespaceOfUnstructured(const Json& obj) {
  auto kind = KindOf(crd::meta::GroupVersionKindOf(obj));
  if (!kind) return std::nullopt;
  static const std::vector<std::string> kCommonPath = {"spec", "target", "namespace"};
  if (auto ns = TrimmedAt(obj, kCommonPath)) return ns;
  // Reached only when the common path gives nothing: an AppBundle with spec.target.namespace "a"
  // and spec.targetNamespace "b" yields "a". Lookup cannot return null here, since KindOf found
  // the same row.
  if (auto ns = TrimmedAt(obj, Lookup(*kind)->legacySpecPath)) return ns;
  return std::string(crd::meta::GetNamespace(obj));
}

}  // namespace velka::intent
