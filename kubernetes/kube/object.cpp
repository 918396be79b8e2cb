#include "kubernetes/kube/object.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "kubernetes/kube/compact_header.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::kube {

namespace {

const std::string& StringMember(const Json& obj, std::string_view key) {
  static const std::string kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

// Whether a document of this type is a v1 Status (an API error or a watch ERROR payload).
bool IsStatusType(std::string_view api_version, std::string_view kind) {
  return kind == "Status" && (api_version == "v1" || api_version == "meta.k8s.io/v1" || api_version.empty());
}

Labels StringMapMember(const Json& obj, std::string_view key) {
  Labels out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get_ref<const std::string&>());
  }
  return out;
}

// The shape checks of a typed conversion: metadata, when present, is an object whose known
// members have their types.
Status CheckMetadataShape(const Json& doc) {
  auto type_error = [](std::string_view field, std::string_view want) {
    return Fail(fmt::format("failed to convert unstructured object: {} must be {}", field, want));
  };
  for (const char* key : {"apiVersion", "kind"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_string() && !it->is_null()) return type_error(key, "a string");
  }
  auto md = doc.find("metadata");
  if (md == doc.end() || md->is_null()) return Ok();
  if (!md->is_object()) return type_error("metadata", "an object");
  for (const char* key : {"name", "namespace", "resourceVersion", "uid", "generateName"}) {
    auto it = md->find(key);
    if (it != md->end() && !it->is_string() && !it->is_null()) {
      return type_error(fmt::format("metadata.{}", key), "a string");
    }
  }
  for (const char* key : {"labels", "annotations"}) {
    auto it = md->find(key);
    if (it == md->end() || it->is_null()) continue;
    if (!it->is_object()) return type_error(fmt::format("metadata.{}", key), "a map of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return type_error(fmt::format("metadata.{}", key), "a map of strings");
    }
  }
  return Ok();
}

// Puts apiVersion and kind first, as the API writes them; other members keep their order.
Json StampTypeMeta(const Json& doc, const std::string& api_version, const std::string& kind) {
  Json out = Json::object();
  out["apiVersion"] = api_version;
  out["kind"] = kind;
  for (const auto& [k, v] : doc.items()) {
    if (k == "apiVersion" || k == "kind") continue;
    out[k] = v;
  }
  return out;
}

// How a list item that names no type is written with the list's: these in front of its members.
constexpr std::string_view kStampAPIVersion = "{\"apiVersion\":";
constexpr std::string_view kStampKind = ",\"kind\":";

// The object text `text` with the type members, written as JSON strings `api_version` and
// `kind`, in front of its own members; in one block of its final size, as the cache keeps it.
std::string StampedText(std::string_view api_version, std::string_view kind, std::string_view text) {
  const bool members = text.size() > 2;
  std::string out;
  out.reserve(kStampAPIVersion.size() + api_version.size() + kStampKind.size() + kind.size() + (members ? 1 : 0) +
              text.size() - 1);
  out.append(kStampAPIVersion).append(api_version).append(kStampKind).append(kind);
  if (members) out += ',';
  out.append(text.substr(1));
  return out;
}

}  // namespace

struct Object::OwnedValues {
  std::array<std::string, kHeaderValues> values;
};

std::string_view Object::OwnedValue(HeaderValue v) const { return owned_->values[v]; }

void Object::SetValue(HeaderValue v, std::string_view value, std::string_view in_text) {
  if (value.empty()) {
    slices_[v] = {};
    return;
  }
  if (in_text.data() != nullptr && in_text == value) {
    const size_t offset = in_text.data() - text_.data();
    // Past 4 GiB of text a value takes the owned form.
    if (offset + in_text.size() <= kOwned) {
      slices_[v] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(in_text.size())};
      return;
    }
  }
  if (!owned_) owned_ = std::make_unique<OwnedValues>();
  owned_->values[v].assign(value);
  slices_[v] = {kOwned, 0};
}

void Object::TakeCompactHeader(const CompactHeader& header, std::string_view text, size_t shift) {
  auto in_text = [&](std::string_view view) {
    if (view.data() == nullptr) return std::string_view();
    return std::string_view(text_.data() + shift + (view.data() - text.data()), view.size());
  };
  SetValue(kAPIVersion, header.api_version, in_text(header.api_version));
  SetValue(kKind, header.kind, in_text(header.kind));
  SetValue(kNamespace, header.namespace_name, in_text(header.namespace_name));
  SetValue(kName, header.name, in_text(header.name));
  SetValue(kResourceVersion, header.resource_version, in_text(header.resource_version));
  SetValue(kUID, header.uid, in_text(header.uid));
  labels_ = LabelSet(header.labels);
  annotations_ = LabelSet(header.annotations);
}

Result<ObjectPtr> MakeObject(const Json& doc, const KindInfo* typed) {
  if (!doc.is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc.type_name()));
  auto obj = std::make_shared<Object>(Object::Key());
  obj->text_ = DumpJson(doc);
  // Held for the life of the cache: no spare capacity.
  obj->text_.shrink_to_fit();
  obj->TakeHeader(StringMember(doc, "apiVersion"), StringMember(doc, "kind"), doc);
  obj->typed_ = typed;
  return ObjectPtr(std::move(obj));
}

// MakeObject of StampTypeMeta(doc, ...), without copying the tree when the document names no
// type at all: the type members are written in front of the document's own.
Result<ObjectPtr> MakeStampedObject(const Json& doc, const std::string& api_version, const std::string& kind) {
  if (!doc.is_object() || doc.contains("apiVersion") || doc.contains("kind")) {
    return MakeObject(StampTypeMeta(doc, api_version, kind), nullptr);
  }
  auto obj = std::make_shared<Object>(Object::Key());
  obj->text_ = StampedText(DumpJson(Json(api_version)), DumpJson(Json(kind)), DumpJson(doc));
  obj->TakeHeader(api_version, kind, doc);
  return ObjectPtr(std::move(obj));
}

// The same text and header under another type, without parsing anything.
ObjectPtr CopyObject(const Object& src, const KindInfo* typed, ObjectPtr typed_form) {
  auto obj = std::make_shared<Object>(Object::Key());
  obj->text_ = src.text_;
  std::copy(std::begin(src.slices_), std::end(src.slices_), std::begin(obj->slices_));
  if (src.owned_) obj->owned_ = std::make_unique<Object::OwnedValues>(*src.owned_);
  obj->labels_ = src.labels_;
  obj->annotations_ = src.annotations_;
  obj->typed_ = typed;
  obj->typed_form_ = std::move(typed_form);
  return obj;
}

// `src`, which nothing else holds (its caller checked), made the typed object of `kind` in place:
// a cache filled from a list then keeps the very blocks the list made, with no copy of them and
// no freed block left between the kept ones.
ObjectPtr TakeObject(const ObjectPtr& src, const KindInfo* typed) {
  // Made by this file with make_shared, never as a const object: only the pointer is const.
  const_cast<Object&>(*src).typed_ = typed;
  return src;
}

// An object over text that already is in the written form (ReadCompactHeader said so): the
// text is kept as it is and the header taken from what was read, without a tree.
ObjectPtr AdoptCompactText(std::string_view text, const CompactHeader& header, const KindInfo* typed,
                           ObjectPtr typed_form) {
  auto obj = std::make_shared<Object>(Object::Key());
  obj->text_.assign(text);
  obj->TakeCompactHeader(header, text, 0);
  obj->typed_ = typed;
  obj->typed_form_ = std::move(typed_form);
  return obj;
}

Object::Object(Key) {}
Object::~Object() = default;

Result<ObjectPtr> Object::FromJson(const Json& doc) { return MakeObject(doc, nullptr); }

Result<ObjectPtr> Object::Parse(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  return MakeObject(*doc, nullptr);
}

Json Object::Doc() const {
  // The text was written from a parsed document, so it parses again.
  auto doc = ParseJson(text_);
  return doc ? std::move(*doc) : Json::object();
}

GroupVersionKind Object::GVK() const {
  auto gv = ParseGroupVersion(APIVersion());
  if (!gv) return {};
  return {gv->group, gv->version, std::string(Kind())};
}

bool Object::IsStatus() const { return IsStatusType(APIVersion(), Kind()); }

std::string_view Object::TypeName() const { return typed_ != nullptr ? typed_->type_name : kUnstructuredTypeName; }

Result<ObjectPtr> WithGVK(const ObjectPtr& obj, const GroupVersionKind& gvk) {
  return MakeObject(StampTypeMeta(obj->Doc(), gvk.APIVersion(), gvk.kind), obj->Typed());
}

namespace {

// Whether the typed form of `kind` is the object's own text: without a conversion only the
// metadata's shape is checked, and a text in its written form whose header reads cleanly has
// that shape, so no tree is needed.
bool TypedAsItIs(const Object& obj, const KindInfo& kind) {
  if (kind.from_unstructured || obj.APIVersion().empty() || obj.Kind().empty()) return false;
  CompactHeader header;
  return ReadCompactHeader(obj.Text(), header);
}

}  // namespace

Result<ObjectPtr> ToTyped(const ObjectPtr& obj, const KindInfo& kind) {
  if (obj->Typed() == &kind) return obj;
  if (const ObjectPtr& form = obj->TypedForm(); form && form->Typed() == &kind) return form;
  if (TypedAsItIs(*obj, kind)) return CopyObject(*obj, &kind, nullptr);
  const Json doc = obj->Doc();
  const Json* src = &doc;
  Json converted;
  if (kind.from_unstructured) {
    auto c = kind.from_unstructured(*src);
    if (!c) return Fail(c.error());
    converted = std::move(*c);
    src = &converted;
  } else if (auto st = CheckMetadataShape(*src); !st) {
    return Fail(st.error());
  }
  const std::string& av = StringMember(*src, "apiVersion");
  const std::string& k = StringMember(*src, "kind");
  if (av.empty() || k.empty()) {
    return MakeObject(StampTypeMeta(*src, av.empty() ? kind.gvk.APIVersion() : av, k.empty() ? kind.gvk.kind : k),
                      &kind);
  }
  if (src == &converted) return MakeObject(converted, &kind);
  // Only the shape was checked: the text stays as it is.
  return CopyObject(*obj, &kind, nullptr);
}

Result<StoredObject> ParseStored(std::string_view text, const KindInfo* kind) {
  // What this program stored is already in its written form: unless the kind converts the
  // document or must name itself in it, the text is kept and only its header read.
  if (kind == nullptr || !kind->from_unstructured) {
    CompactHeader header;
    if (ReadCompactHeader(text, header) &&
        (kind == nullptr || (!header.api_version.empty() && !header.kind.empty()))) {
      StoredObject out;
      out.namespace_name.assign(header.namespace_name);
      out.name.assign(header.name);
      out.resource_version.assign(header.resource_version);
      out.object = AdoptCompactText(text, header, kind, nullptr);
      return out;
    }
  }
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc.type_name()));
  StoredObject out;
  if (auto md = doc.find("metadata"); md != doc.end() && md->is_object()) {
    out.namespace_name = StringMember(*md, "namespace");
    out.name = StringMember(*md, "name");
    out.resource_version = StringMember(*md, "resourceVersion");
  }
  auto generic = [&]() -> Result<StoredObject> {
    auto obj = MakeObject(doc, nullptr);
    if (!obj) return Fail(obj.error());
    out.object = std::move(*obj);
    return std::move(out);
  };
  if (kind == nullptr) return generic();
  // The conversion of ToTyped, on the tree already parsed: no second parse and no copy.
  const Json* src = &doc;
  Json converted;
  if (kind->from_unstructured) {
    auto c = kind->from_unstructured(doc);
    if (!c) {
      out.convert_error = c.error();
      return generic();
    }
    converted = std::move(*c);
    src = &converted;
  } else if (auto st = CheckMetadataShape(doc); !st) {
    out.convert_error = st.error();
    return generic();
  }
  const std::string& av = StringMember(*src, "apiVersion");
  const std::string& k = StringMember(*src, "kind");
  auto typed = (av.empty() || k.empty())
                   ? MakeObject(StampTypeMeta(*src, av.empty() ? kind->gvk.APIVersion() : av,
                                              k.empty() ? kind->gvk.kind : k),
                                kind)
                   : MakeObject(*src, kind);
  if (!typed) return Fail(typed.error());
  out.object = std::move(*typed);
  return out;
}

ObjectPtr WithTypedForm(const ObjectPtr& obj, const Json& doc, const KindInfo& kind) {
  if (!obj || obj->Typed() != nullptr || obj->IsStatus() || obj->TypedForm() != nullptr) return obj;
  // ToTyped's conversion, on the tree the object was made from.
  const Json* src = &doc;
  Json converted;
  if (kind.from_unstructured) {
    auto c = kind.from_unstructured(doc);
    if (!c) return obj;
    converted = std::move(*c);
    src = &converted;
  } else if (!CheckMetadataShape(doc)) {
    return obj;
  }
  const std::string& av = StringMember(*src, "apiVersion");
  const std::string& k = StringMember(*src, "kind");
  Result<ObjectPtr> typed =
      (av.empty() || k.empty())
          ? MakeObject(StampTypeMeta(*src, av.empty() ? kind.gvk.APIVersion() : av, k.empty() ? kind.gvk.kind : k),
                       &kind)
      : src == &converted ? MakeObject(converted, &kind)
                          : Result<ObjectPtr>(CopyObject(*obj, &kind, nullptr));
  if (!typed) return obj;
  return CopyObject(*obj, nullptr, std::move(*typed));
}

ObjectPtr TakeForCache(const ObjectPtr& obj, const KindInfo& kind) {
  if (obj && obj.use_count() == 1 && obj->Typed() == nullptr && obj->TypedForm() == nullptr && !obj->IsStatus() &&
      TypedAsItIs(*obj, kind)) {
    return TakeObject(obj, &kind);
  }
  return ForCache(obj, kind);
}

ObjectPtr ForCache(const ObjectPtr& obj, const KindInfo& kind) {
  if (!obj || obj->Typed() != nullptr || obj->IsStatus()) return obj;
  auto typed = ToTyped(obj, kind);
  if (!typed) return obj;
  if ((*typed)->Text() == obj->Text()) return *typed;
  return CopyObject(*obj, nullptr, std::move(*typed));
}

std::string ObjectList::Text() const {
  Json head = Json::object();
  head["kind"] = kind;
  head["apiVersion"] = api_version;
  Json md = Json::object();
  if (!metadata.resource_version.empty()) md["resourceVersion"] = metadata.resource_version;
  if (!metadata.continue_token.empty()) md["continue"] = metadata.continue_token;
  if (metadata.remaining_item_count) md["remainingItemCount"] = *metadata.remaining_item_count;
  head["metadata"] = std::move(md);
  std::string out = DumpJson(head);
  out.pop_back();  // the closing brace; the items follow
  size_t size = out.size() + 16;
  for (const auto& item : items) size += item->Text().size() + 1;
  out.reserve(size);
  out += ",\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i]->Text();
  }
  out += "]}";
  return out;
}

namespace {

// The list's own members (everything but its items) from the document `doc`.
void ReadListHead(const Json& doc, const GroupVersionKind* default_list, ObjectList& list) {
  list.api_version = StringMember(doc, "apiVersion");
  list.kind = StringMember(doc, "kind");
  if (default_list != nullptr) {
    if (list.kind.empty()) list.kind = default_list->kind;
    if (list.api_version.empty()) list.api_version = default_list->APIVersion();
  }
  if (auto md = doc.find("metadata"); md != doc.end() && md->is_object()) {
    list.metadata.resource_version = StringMember(*md, "resourceVersion");
    list.metadata.continue_token = StringMember(*md, "continue");
    if (auto r = md->find("remainingItemCount"); r != md->end() && r->is_number_integer()) {
      list.metadata.remaining_item_count = r->get<int64_t>();
    }
  }
}

// The kind an item of the list is when it names none.
std::string ItemKindOf(const ObjectList& list) {
  std::string item_kind = list.kind;
  if (item_kind.size() > 4 && item_kind.ends_with("List")) item_kind.resize(item_kind.size() - 4);
  return item_kind;
}

// One list item from its tree, as DecodeList makes it.
Result<ObjectPtr> ItemFromTree(const Json& item, const std::string& list_api_version, const std::string& item_kind) {
  const std::string& av = StringMember(item, "apiVersion");
  const std::string& k = StringMember(item, "kind");
  return (av.empty() && k.empty() && !item_kind.empty()) ? MakeStampedObject(item, list_api_version, item_kind)
                                                         : MakeObject(item, nullptr);
}

}  // namespace

Result<ObjectList> DecodeList(const Json& doc, const GroupVersionKind* default_list) {
  if (!doc.is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc.type_name()));
  ObjectList list;
  ReadListHead(doc, default_list, list);
  const std::string item_kind = ItemKindOf(list);
  auto items = doc.find("items");
  if (items == doc.end() || items->is_null()) return list;
  if (!items->is_array()) return Fail("failed to decode list: items must be an array");
  list.items.reserve(items->size());
  for (const Json& item : *items) {
    if (!item.is_object()) return Fail(fmt::format("failed to decode list item: expected a JSON object, got {}",
                                                   item.type_name()));
    auto obj = ItemFromTree(item, list.api_version, item_kind);
    if (!obj) return Fail(obj.error());
    list.items.push_back(std::move(*obj));
  }
  return list;
}

// AdoptCompactText of an item that names no type, with the list's type written in front of its
// members as MakeStampedObject writes it.
ObjectPtr AdoptStampedText(std::string_view text, const CompactHeader& header, const std::string& api_version,
                           const std::string& kind) {
  auto obj = std::make_shared<Object>(Object::Key());
  const std::string quoted_api_version = DumpJson(Json(api_version));
  const std::string quoted_kind = DumpJson(Json(kind));
  obj->text_ = StampedText(quoted_api_version, quoted_kind, text);
  // The item's bytes after its opening brace end the text.
  obj->TakeCompactHeader(header, text, obj->text_.size() - text.size());
  // Each type value sits inside its quotes, as written.
  const std::string_view written(obj->text_);
  const size_t api_version_at = kStampAPIVersion.size() + 1;
  const size_t kind_at = api_version_at + quoted_api_version.size() + kStampKind.size();
  obj->SetValue(Object::kAPIVersion, api_version, written.substr(api_version_at, quoted_api_version.size() - 2));
  obj->SetValue(Object::kKind, kind, written.substr(kind_at, quoted_kind.size() - 2));
  return obj;
}

namespace {

// Walks the structure of a list page without building a tree, to find the spans of its members
// and items. It is lax inside the spans: each span is checked afterwards, by the compact-header
// reader or by the ordinary parse.
class SpanScanner {
 public:
  explicit SpanScanner(std::string_view text) : s_(text) {}

  size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ == s_.size(); }

  void Blank() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }

  // A member name of printable ASCII without escapes; anything else is left to the ordinary
  // parse.
  bool PlainKey(std::string_view& key) {
    if (!Eat('"')) return false;
    const size_t begin = pos_;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        key = s_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  // Any string, with `raw` its contents as written (escapes left as they are).
  bool RawString(std::string_view& raw) {
    if (!Peek('"')) return false;
    const size_t begin = pos_ + 1;
    if (!String()) return false;
    raw = s_.substr(begin, pos_ - 1 - begin);
    return true;
  }

  // Skips one value; `depth` is the nesting it starts at. False past the deepest nesting the
  // ordinary parse accepts (counted the way it counts), or at the end of the text.
  bool Value(int depth) {
    if (pos_ >= s_.size()) return false;
    const char first = s_[pos_];
    if (first == '"') return String();
    if (first != '{' && first != '[') {
      const size_t begin = pos_;
      while (pos_ < s_.size() && s_[pos_] != ',' && s_[pos_] != '}' && s_[pos_] != ']' && s_[pos_] != ' ' &&
             s_[pos_] != '\t' && s_[pos_] != '\n' && s_[pos_] != '\r' && s_[pos_] != '"') {
        ++pos_;
      }
      return pos_ > begin;
    }
    int level = depth;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        if (!String()) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        if (++level > kMaxJsonDepth) return false;
      } else if (c == '}' || c == ']') {
        if (--level == depth) return true;
      }
    }
    return false;
  }

 private:
  bool String() {
    ++pos_;
    while (pos_ < s_.size()) {
      pos_ += PlainStringRun(s_, pos_);
      if (pos_ == s_.size()) break;
      const char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return pos_ <= s_.size();
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Calls `member` with the name of each member of the object at the scanner, the scanner then at
// its value, which `member` reads; stops early when `member` says so (true). False when the text
// is no object as the scanner reads it.
template <typename Member>
bool ScanMembers(SpanScanner& scan, Member&& member) {
  if (!scan.Eat('{')) return false;
  if (scan.Eat('}')) return true;
  do {
    std::string_view name;
    bool done = false;
    if (!scan.RawString(name) || !scan.Eat(':') || !member(name, done)) return false;
    if (done) return true;
  } while (scan.Eat(','));
  return scan.Eat('}');
}

}  // namespace

void Object::TakeHeader(std::string_view api_version, std::string_view kind, const Json& doc) {
  std::array<std::string_view, kHeaderValues> values{api_version, kind};
  if (auto md = doc.find("metadata"); md != doc.end() && md->is_object()) {
    values[kNamespace] = StringMember(*md, "namespace");
    values[kName] = StringMember(*md, "name");
    values[kResourceVersion] = StringMember(*md, "resourceVersion");
    values[kUID] = StringMember(*md, "uid");
    labels_ = LabelSet(StringMapMember(*md, "labels"));
    annotations_ = LabelSet(StringMapMember(*md, "annotations"));
  }
  // Where the text has each value: the text was written from the document, so each string
  // member is found where the writer put it; SetValue takes it only when its bytes are the value.
  std::array<std::string_view, kHeaderValues> found{};
  SpanScanner scan(text_);
  auto string_or_skip = [&](HeaderValue v, int depth) {
    return scan.Peek('"') ? scan.RawString(found[v]) : scan.Value(depth);
  };
  int header_members = 0;
  ScanMembers(scan, [&](std::string_view name, bool& done) {
    bool ok;
    if (name == "apiVersion" || name == "kind") {
      ok = string_or_skip(name == "kind" ? kKind : kAPIVersion, 1);
    } else if (name == "metadata" && scan.Peek('{')) {
      ok = ScanMembers(scan, [&](std::string_view key, bool&) {
        if (key == "namespace") return string_or_skip(kNamespace, 2);
        if (key == "name") return string_or_skip(kName, 2);
        if (key == "resourceVersion") return string_or_skip(kResourceVersion, 2);
        if (key == "uid") return string_or_skip(kUID, 2);
        return scan.Value(2);
      });
    } else {
      ok = scan.Value(1);
    }
    // A document names each member once: past these three the rest of the text holds nothing
    // of the header, and the scan ends there.
    if (name == "apiVersion" || name == "kind" || name == "metadata") done = ++header_members == 3;
    return ok;
  });
  for (int v = 0; v < kHeaderValues; ++v) SetValue(static_cast<HeaderValue>(v), values[v], found[v]);
}

namespace {

// Whether the compact object text names apiVersion or kind among its own members.
bool NamesTypeMember(std::string_view text) {
  SpanScanner scan(text);
  if (!scan.Eat('{') || scan.Eat('}')) return false;
  do {
    std::string_view key;
    if (!scan.PlainKey(key)) return true;  // not sure: the caller takes the ordinary way
    if (key == "apiVersion" || key == "kind") return true;
    if (!scan.Eat(':') || !scan.Value(1)) return true;
  } while (scan.Eat(','));
  return false;
}

// The typed form of `kind` for an item whose text is in its written form: without a conversion
// only the shape is checked, which the compact-header reader has done.
ObjectPtr WithTypedFormOfText(const ObjectPtr& obj, const KindInfo& kind) {
  if (obj->IsStatus()) return obj;
  if (!kind.from_unstructured && !obj->APIVersion().empty() && !obj->Kind().empty()) {
    return CopyObject(*obj, nullptr, CopyObject(*obj, &kind, nullptr));
  }
  auto doc = ParseJson(obj->Text());
  if (!doc) return obj;
  return WithTypedForm(obj, *doc, kind);
}

// One list item from its text, as DecodeList (and IntoList's typed forms) would make it from
// the tree; nullopt when the item is no well-formed object.
std::optional<ObjectPtr> ItemFromText(std::string_view text, const std::string& list_api_version,
                                      const std::string& item_kind, const KindInfo* typed_forms,
                                      CompactHeader& header) {
  if (ReadCompactHeader(text, header)) {
    const bool named = !header.api_version.empty() || !header.kind.empty();
    if (named || item_kind.empty()) {
      if (typed_forms != nullptr && !typed_forms->from_unstructured && !header.api_version.empty() &&
          !header.kind.empty() && !IsStatusType(header.api_version, header.kind)) {
        // The conversion keeps the text as it is: the typed form is made from the text at hand,
        // and the generic object is its copy (the header as read once) that carries it.
        ObjectPtr typed = AdoptCompactText(text, header, typed_forms, nullptr);
        return CopyObject(*typed, nullptr, typed);
      }
      ObjectPtr obj = AdoptCompactText(text, header, nullptr, nullptr);
      return (typed_forms != nullptr && named) ? WithTypedFormOfText(obj, *typed_forms) : obj;
    }
    if (!NamesTypeMember(text)) return AdoptStampedText(text, header, list_api_version, item_kind);
  }
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto obj = ItemFromTree(*doc, list_api_version, item_kind);
  if (!obj) return std::nullopt;
  if (typed_forms == nullptr) return *obj;
  auto named = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  if (named("apiVersion") || named("kind")) return WithTypedForm(*obj, *doc, *typed_forms);
  return *obj;
}

}  // namespace

std::optional<ObjectList> DecodeListText(std::string_view text, const GroupVersionKind* default_list,
                                         const KindInfo* typed_forms) {
  SpanScanner scan(text);
  scan.Blank();
  if (!scan.Eat('{')) return std::nullopt;
  Json head = Json::object();
  std::vector<std::string_view> items;
  bool have_items = false;
  scan.Blank();
  if (!scan.Peek('}')) {
    do {
      scan.Blank();
      std::string_view key;
      if (!scan.PlainKey(key)) return std::nullopt;
      scan.Blank();
      if (!scan.Eat(':')) return std::nullopt;
      scan.Blank();
      if (key == "items") {
        // A second items member, or one that is no array, is the ordinary parse's to judge.
        if (have_items || !scan.Eat('[')) return std::nullopt;
        have_items = true;
        scan.Blank();
        if (!scan.Peek(']')) {
          do {
            scan.Blank();
            const size_t begin = scan.Pos();
            if (!scan.Peek('{') || !scan.Value(2)) return std::nullopt;
            items.push_back(text.substr(begin, scan.Pos() - begin));
            scan.Blank();
          } while (scan.Eat(','));
        }
        if (!scan.Eat(']')) return std::nullopt;
      } else {
        const size_t begin = scan.Pos();
        if (!scan.Value(1)) return std::nullopt;
        auto value = ParseJson(text.substr(begin, scan.Pos() - begin));
        if (!value) return std::nullopt;
        // As the parser does with a repeated member: the last value, in the first one's place.
        head[std::string(key)] = std::move(*value);
      }
      scan.Blank();
    } while (scan.Eat(','));
  }
  if (!scan.Eat('}')) return std::nullopt;
  scan.Blank();
  if (!scan.AtEnd()) return std::nullopt;

  ObjectList list;
  ReadListHead(head, default_list, list);
  const std::string item_kind = ItemKindOf(list);
  list.items.reserve(items.size());
  CompactHeader header;  // one for all items: its label lists keep their room
  for (std::string_view item : items) {
    auto obj = ItemFromText(item, list.api_version, item_kind, typed_forms, header);
    if (!obj) return std::nullopt;
    list.items.push_back(std::move(*obj));
  }
  return list;
}

Result<ObjectList> ParseList(std::string_view text, const GroupVersionKind* default_list) {
  if (auto list = DecodeListText(text, default_list)) return std::move(*list);
  auto doc = ParseJson(text);
  if (!doc) return Fail(doc.error());
  return DecodeList(*doc, default_list);
}

std::string Quote(std::string_view s) { return velka::Quote(s); }

}  // namespace velka::kube
