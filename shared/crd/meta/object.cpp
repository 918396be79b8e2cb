/*
 * Reads a Kubernetes object's metadata and members straight from its JSON document, keeping no
 * parsed copies. Text and pointers handed out refer to doc_, so they must not be used after the
 * document changes or goes away. SetTypeMeta is the one method here that rewrites it.
 */
#include "shared/crd/meta/object.h"

#include "shared/crd/meta/unstructured.h"

namespace velka::crd::meta {

namespace {
// Member returns a reference, so a missing key needs a null that outlives the call.
const Json kNull;
}  // namespace

const Json& Object::Member(std::string_view key) const {
  if (!doc_.is_object()) return kNull;
  auto it = doc_.find(key);
  return it == doc_.end() ? kNull : *it;
}

std::string_view Object::APIVersion() const { return GetAPIVersion(doc_); }
std::string_view Object::Kind() const { return GetKind(doc_); }

void Object::SetTypeMeta() {
  // Type information leads the document, kind first, as the standard encoding writes it.
  Json out = Json::object();
  out["kind"] = std::string(info_->kind);
  out["apiVersion"] = info_->APIVersion();
  // Skips the old type members, which would otherwise overwrite the values just taken from info_.
  // The rest are moved in their existing order.
  for (auto it = doc_.begin(); it != doc_.end(); ++it) {
    if (it.key() == "kind" || it.key() == "apiVersion") continue;
    out[it.key()] = std::move(it.value());
  }
  doc_ = std::move(out);
}

std::string_view Object::Name() const { return GetName(doc_); }
std::string_view Object::Namespace() const { return GetNamespace(doc_); }
std::string_view Object::UID() const { return NestedString(doc_, {"metadata", "uid"}).value_or(""); }
std::string_view Object::ResourceVersion() const {
  return NestedString(doc_, {"metadata", "resourceVersion"}).value_or("");
}

int64_t Object::Generation() const {
  const Json* g = NestedField(doc_, {"metadata", "generation"});
  // A generation held as a fraction or as text reads as 0.
  return g != nullptr && g->is_number_integer() ? g->get<int64_t>() : 0;
}

const Json* Object::Labels() const {
  const Json* v = NestedField(doc_, {"metadata", "labels"});
  return v != nullptr && v->is_object() ? v : nullptr;
}

const Json* Object::Annotations() const {
  const Json* v = NestedField(doc_, {"metadata", "annotations"});
  return v != nullptr && v->is_object() ? v : nullptr;
}

// The key is one path step, so a label such as app.kubernetes.io/name is looked up whole.
std::optional<std::string_view> Object::Label(std::string_view key) const {
  return NestedString(doc_, {"metadata", "labels", key});
}

std::optional<std::string_view> Object::Annotation(std::string_view key) const {
  return NestedString(doc_, {"metadata", "annotations", key});
}

const Json* Object::Field(std::initializer_list<std::string_view> path) const { return NestedField(doc_, path); }

std::optional<std::string_view> Object::StringField(std::initializer_list<std::string_view> path) const {
  return NestedString(doc_, path);
}

}  // namespace velka::crd::meta
