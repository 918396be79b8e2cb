#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/crd/meta/gvk.h"
#include "shared/crd/meta/schema.h"

// Typed Kubernetes objects held in their normalised JSON form.
namespace velka::crd::meta {

class Object;

// What generic code needs to know about one registered kind (or list kind).
struct KindInfo {
  std::string_view group;
  std::string_view version;
  std::string_view kind;
  std::string_view plural;    // resource name; "" for list kinds
  std::string_view singular;  // lower-case kind; "" for list kinds
  bool namespaced = true;
  bool is_list = false;
  const Record* record = nullptr;       // the whole object's table (envelope included)
  const KindInfo* counterpart = nullptr;  // the list kind of a kind, the item kind of a list kind
  std::unique_ptr<Object> (*make)(Json normalized) = nullptr;

  GroupVersionKind GVK() const { return {std::string(group), std::string(version), std::string(kind)}; }
  GroupVersionResource GVR() const { return {std::string(group), std::string(version), std::string(plural)}; }
  std::string APIVersion() const { return GVK().APIVersion(); }
};

// An object of a registered kind: its normalised document, which is also its written form.
// Copies are deep (the document is a value); nothing changeable is shared between copies.
class Object {
 public:
  virtual ~Object() = default;

  const KindInfo& Info() const { return *info_; }
  // The document: kind and apiVersion when set, metadata, and spec and status (or items).
  const Json& Doc() const { return doc_; }
  // Changeable document; keep the written form (use Normalize for outside input).
  Json& MutableDoc() { return doc_; }
  // The written JSON text.
  std::string ToJsonText() const { return DumpJson(doc_); }

  // Type information as held ("" when the object carries none), and setting it from the kind.
  std::string_view APIVersion() const;
  std::string_view Kind() const;
  void SetTypeMeta();

  // Members by name; null JSON when missing.
  const Json& Metadata() const { return Member("metadata"); }
  const Json& Spec() const { return Member("spec"); }
  const Json& Status() const { return Member("status"); }

  // Metadata by name ("" / 0 / null when unset).
  std::string_view Name() const;
  std::string_view Namespace() const;
  std::string_view UID() const;
  std::string_view ResourceVersion() const;
  int64_t Generation() const;
  const Json* Labels() const;
  const Json* Annotations() const;
  std::optional<std::string_view> Label(std::string_view key) const;
  std::optional<std::string_view> Annotation(std::string_view key) const;

  // Any member by its path of keys: the value, or null when absent; a string, or nullopt.
  const Json* Field(std::initializer_list<std::string_view> path) const;
  std::optional<std::string_view> StringField(std::initializer_list<std::string_view> path) const;

  // A new independent object of the same dynamic type.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;

 protected:
  Object(const KindInfo& info, Json doc) : info_(&info), doc_(std::move(doc)) {}
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(Object&&) = default;

  const Json& Member(std::string_view key) const;

  const KindInfo* info_;
  Json doc_;
};

// The common part of every typed kind `T` (which provides `static const KindInfo& StaticInfo()`).
template <class T>
class Typed : public Object {
 public:
  // Marks a document that is already in the written form.
  struct NormalizedTag {
    explicit NormalizedTag() = default;
  };

  // An empty object of the kind, in its written form.
  Typed() : Object(T::StaticInfo(), EmptyOf(*T::StaticInfo().record)) {}
  Typed(NormalizedTag, Json normalized) : Object(T::StaticInfo(), std::move(normalized)) {}

  // Reads any JSON as this kind: unknown keys dropped, values normalised; a value of the
  // wrong type fails.
  static Result<T> FromJson(const Json& in) {
    auto norm = Normalize(in, *T::StaticInfo().record);
    if (!norm) return Fail(norm.error());
    return T(NormalizedTag(), std::move(*norm));
  }

  // Wraps a document that is already in the written form (from a trusted cache).
  static T FromNormalized(Json normalized) { return T(NormalizedTag(), std::move(normalized)); }

  static std::unique_ptr<Object> Make(Json normalized) {
    return std::make_unique<T>(FromNormalized(std::move(normalized)));
  }

  std::unique_ptr<T> DeepCopy() const { return std::make_unique<T>(static_cast<const T&>(*this)); }
  void DeepCopyInto(T* out) const { *out = static_cast<const T&>(*this); }
  std::unique_ptr<Object> DeepCopyObject() const override { return DeepCopy(); }
};

// The common part of every list kind `L` of item kind `T`.
template <class L, class T>
class TypedList : public Typed<L> {
 public:
  using Typed<L>::Typed;

  // True when the list holds an items array (possibly empty); false when items is null.
  bool HasItems() const { return this->Member("items").is_array(); }
  size_t Len() const { return HasItems() ? this->Member("items").size() : 0; }
  // The items as JSON (null or an array), and one item as a typed object.
  const Json& ItemsJson() const { return this->Member("items"); }
  T Item(size_t i) const { return T::FromNormalized(this->Member("items").at(i)); }
  std::vector<T> Items() const {
    std::vector<T> out;
    out.reserve(Len());
    for (size_t i = 0; i < Len(); ++i) out.push_back(Item(i));
    return out;
  }
  // Replaces the items; nullopt makes the list's items null.
  void SetItems(const std::optional<std::vector<T>>& items) {
    Json arr = nullptr;
    if (items) {
      arr = Json::array();
      for (const T& item : *items) arr.push_back(item.Doc());
    }
    this->doc_["items"] = std::move(arr);
  }
};

// A deep copy of an object that may be absent: none for none.
template <class T>
std::unique_ptr<T> DeepCopy(const T* in) {
  return in == nullptr ? nullptr : in->DeepCopy();
}
inline std::unique_ptr<Object> DeepCopyObject(const Object* in) {
  return in == nullptr ? nullptr : in->DeepCopyObject();
}

}  // namespace velka::crd::meta
