#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kubernetes/kube/labels.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/error.h"

namespace velka::kube {

class Object;
struct CompactHeader;
// Objects are immutable and shared; copy the document to change one.
using ObjectPtr = std::shared_ptr<const Object>;

// One Kubernetes API object, as the cache holds many of them: its compact JSON text, held once,
// and a small header read from it when it was made (type, metadata, labels). A parsed tree is
// made only where something must look inside (Doc) and is not kept. A typed object is one that
// went through its kind's conversion (KindInfo); a generic object may carry its typed form,
// converted once when it entered the cache.
class Object {
 public:
  // A generic object over a JSON object document. Metadata members of another type than
  // expected read as empty, as a generic accessor would; a document that is no object fails.
  static Result<ObjectPtr> FromJson(const Json& doc);
  // Parses JSON text into a generic object.
  static Result<ObjectPtr> Parse(std::string_view text);

  // Made only by this file's functions; the key keeps others out.
  class Key {
    explicit Key() = default;
    friend Result<ObjectPtr> MakeObject(const Json& doc, const KindInfo* typed);
    friend ObjectPtr CopyObject(const Object& src, const KindInfo* typed, ObjectPtr typed_form);
    friend ObjectPtr TakeObject(const ObjectPtr& src, const KindInfo* typed);
    friend ObjectPtr AdoptCompactText(std::string_view text, const CompactHeader& header, const KindInfo* typed,
                                      ObjectPtr typed_form);
    friend Result<ObjectPtr> MakeStampedObject(const Json& doc, const std::string& api_version,
                                               const std::string& kind);
    friend ObjectPtr AdoptStampedText(std::string_view text, const CompactHeader& header,
                                      const std::string& api_version, const std::string& kind);
  };
  explicit Object(Key);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  // The document, parsed from Text() on each call: keep it only while it is needed.
  Json Doc() const;
  // The compact JSON text of the document.
  const std::string& Text() const { return text_; }

  // The header's values, valid while the object lives.
  std::string_view APIVersion() const { return Value(kAPIVersion); }
  std::string_view Kind() const { return Value(kKind); }
  // The kind the document names; empty parts when it names none (or an unparsable apiVersion).
  GroupVersionKind GVK() const;
  std::string_view Namespace() const { return Value(kNamespace); }
  std::string_view Name() const { return Value(kName); }
  std::string_view ResourceVersion() const { return Value(kResourceVersion); }
  std::string_view UID() const { return Value(kUID); }
  // Label and annotation maps; members that are no strings are left out.
  const LabelSet& Labels() const { return labels_; }
  const LabelSet& Annotations() const { return annotations_; }

  // True for a v1 Status document (an API error or a watch ERROR payload).
  bool IsStatus() const;
  // The kind this object was converted to, or null for a generic object.
  const KindInfo* Typed() const { return typed_; }
  // The typed form made when this generic object entered a cache, or null.
  const ObjectPtr& TypedForm() const { return typed_form_; }
  // The value type name as logs print it ("*v1.Pod", "*unstructured.Unstructured").
  std::string_view TypeName() const;

 private:
  friend Result<ObjectPtr> MakeObject(const Json& doc, const KindInfo* typed);
  friend ObjectPtr CopyObject(const Object& src, const KindInfo* typed, ObjectPtr typed_form);
  friend ObjectPtr TakeObject(const ObjectPtr& src, const KindInfo* typed);
  friend ObjectPtr AdoptCompactText(std::string_view text, const CompactHeader& header, const KindInfo* typed,
                                      ObjectPtr typed_form);
  friend Result<ObjectPtr> MakeStampedObject(const Json& doc, const std::string& api_version,
                                             const std::string& kind);
  friend ObjectPtr AdoptStampedText(std::string_view text, const CompactHeader& header,
                                    const std::string& api_version, const std::string& kind);

  enum HeaderValue { kAPIVersion, kKind, kNamespace, kName, kResourceVersion, kUID, kHeaderValues };
  // Where a header value sits in text_: almost always the bytes of its JSON string as written.
  struct Slice {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // The offset of a value that is no plain range of the text (escaped, or not in it at all).
  static constexpr uint32_t kOwned = UINT32_MAX;
  // The values that are no slice of the text; made only for an object that has one.
  struct OwnedValues;

  std::string_view Value(HeaderValue v) const {
    const Slice s = slices_[v];
    return s.offset == kOwned ? OwnedValue(v) : std::string_view(text_.data() + s.offset, s.length);
  }
  std::string_view OwnedValue(HeaderValue v) const;
  // Sets a header value: a slice of text_ where `in_text` (a view into text_, or empty) holds
  // exactly `value`, else an owned copy.
  void SetValue(HeaderValue v, std::string_view value, std::string_view in_text);
  // Sets the header from the document `doc`, under the type `api_version` and `kind`, finding
  // its values where text_ (written from that document) has them.
  void TakeHeader(std::string_view api_version, std::string_view kind, const Json& doc);
  // Sets the header from one read off written text `text`, whose bytes text_ holds `shift`
  // bytes further on.
  void TakeCompactHeader(const CompactHeader& header, std::string_view text, size_t shift);

  // What a page reads of every item, next to the shared count that taking the item touches: the
  // text and the type it is checked for.
  std::string text_;
  const KindInfo* typed_ = nullptr;
  Slice slices_[kHeaderValues];
  std::unique_ptr<OwnedValues> owned_;
  LabelSet labels_;
  LabelSet annotations_;
  ObjectPtr typed_form_;
};

// A copy of the object that names this kind (apiVersion and kind); the copy stays typed when
// the object was.
Result<ObjectPtr> WithGVK(const ObjectPtr& obj, const GroupVersionKind& gvk);

// Converts a generic object into the typed form of `kind` (the kind's own conversion, or a
// check of the metadata's shape). An object that already is of that type, or carries its typed
// form of that kind, gives that at once. The kind and apiVersion are set from `kind` when the
// document lacks them.
Result<ObjectPtr> ToTyped(const ObjectPtr& obj, const KindInfo& kind);

// The generic object `obj`, made from the document `doc`, carrying the typed form of `kind` that
// ToTyped would make from its text, made from `doc` instead, so that ToTyped gives it without
// parsing the text again. `obj` itself when it is typed, a Status, or does not convert.
ObjectPtr WithTypedForm(const ObjectPtr& obj, const Json& doc, const KindInfo& kind);

// The form in which a cache of `kind` keeps an object, converted once as it enters: the typed
// object itself when the conversion leaves the text as it is, else the generic object carrying
// its typed form. An object that cannot be converted is kept as it is (its readers report it).
ObjectPtr ForCache(const ObjectPtr& obj, const KindInfo& kind);
// ForCache for an object handed over: when `obj` is the only reference to it and its text
// stays as it is, the object itself becomes the cached form (typed) instead of being copied.
// Only for a caller that holds no other reference to `obj` and does not mind it changing so.
ObjectPtr TakeForCache(const ObjectPtr& obj, const KindInfo& kind);

// An object read back from where a cache persisted it, parsed once: its form for the cache of
// `kind` (as ToTyped gives it; generic when `kind` is null) and the metadata it was stored
// under. `convert_error` tells why the conversion failed, and `object` is then generic.
struct StoredObject {
  ObjectPtr object;
  std::string namespace_name;
  std::string name;
  std::string resource_version;
  std::optional<Error> convert_error;
};
// Fails as Parse does.
Result<StoredObject> ParseStored(std::string_view text, const KindInfo* kind);

// The metadata of a list.
struct ListMeta {
  std::string resource_version;
  std::string continue_token;
  std::optional<int64_t> remaining_item_count;
};

// A list of objects as the API returns it.
struct ObjectList {
  std::string api_version;
  std::string kind;
  ListMeta metadata;
  std::vector<ObjectPtr> items;

  // The list as compact JSON text, assembled from the items' own texts.
  std::string Text() const;
};

// Decodes a list document. An item that names no kind and no apiVersion gets those of the
// list (its kind without the "List" suffix). `default_list` supplies the list's kind when the
// document names none. Items must be JSON objects.
Result<ObjectList> DecodeList(const Json& doc, const GroupVersionKind* default_list = nullptr);
Result<ObjectList> ParseList(std::string_view text, const GroupVersionKind* default_list = nullptr);

// The list ParseList makes of `text`, made without a tree of the page: each item that is
// already in its written form keeps its text as it stands, and only items that are not are
// parsed (one by one). With `typed_forms`, each item that names its apiVersion or kind carries
// the typed form of that kind, as WithTypedForm gives it. Nullopt when the page is anything
// but a well-formed list object this reader is sure of (every error among them): the caller
// then takes the ordinary parse, which judges it.
std::optional<ObjectList> DecodeListText(std::string_view text, const GroupVersionKind* default_list = nullptr,
                                         const KindInfo* typed_forms = nullptr);

// Go-style double-quoted text with escapes ("%q"), used in API error texts.
std::string Quote(std::string_view s);

}  // namespace velka::kube
