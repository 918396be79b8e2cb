/*
 * Reads strings out of generic JSON objects and trims white space from text. The getters go
 * through NestedString and NestedField, which walk a path of keys and report anything unexpected
 * as absent. The views and pointers they return refer to the caller's data and last only as long
 * as it does, unchanged.
 */
#include "shared/crd/meta/unstructured.h"

#include "shared/base/json.h"

namespace velka::crd::meta {

const Json* NestedField(const Json& obj, std::initializer_list<std::string_view> path) {
  // An empty path gives the object itself. A key that holds null gives a pointer to that null
  // value, not a null pointer.
  const Json* cur = &obj;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string_view> NestedString(const Json& obj, std::initializer_list<std::string_view> path) {
  const Json* v = NestedField(obj, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

std::string_view GetAPIVersion(const Json& obj) { return NestedString(obj, {"apiVersion"}).value_or(""); }
std::string_view GetKind(const Json& obj) { return NestedString(obj, {"kind"}).value_or(""); }
std::string_view GetName(const Json& obj) { return NestedString(obj, {"metadata", "name"}).value_or(""); }
std::string_view GetNamespace(const Json& obj) { return NestedString(obj, {"metadata", "namespace"}).value_or(""); }

GroupVersionKind GroupVersionKindOf(const Json& obj) {
  auto gvk = GVKFromAPIVersionAndKind(GetAPIVersion(obj), GetKind(obj));
  // The parse error is dropped here; Scheme::Decode calls the parser itself and so can report it.
  if (!gvk) return {};
  return std::move(*gvk);
}

namespace {

// Length of the white-space character that starts at s[i], or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads 0 past the end, which matches none of the bytes tested below, so a character cut off at
  // the end is not white space. The index i itself must be inside the text.
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;     // U+1680
  if (c == 0xE2 && byte(1) == 0x80 && ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xA8 ||
                                       byte(2) == 0xA9 || byte(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  // A match must end exactly at `end`, so the length is compared too. For the bytes C2 A0, one
  // byte back gives 0 and two bytes back gives 2. A letter that ends in A0, such as C3 A0, is kept
  // whole.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b keeps the length from going negative: text made only of white space gives an
  // empty view.
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

}  // namespace velka::crd::meta
