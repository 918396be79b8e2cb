/*
 * Translates between short resource keys and Kubernetes group, version and kind, using the rows of
 * the shared registry as the one source of truth. Key lookups go straight to the registry and turn
 * a missing row into an error or false. The reverse lookup scans the rows, first trimming the
 * given kind and then comparing it without regard to case, both by way of the UTF-8 decoder here.
 * No function changes any state, and row order decides both which match wins and how the key list
 * is ordered.
 */
#include "proxy/agent/resource/resource_types.h"

#include <fmt/format.h>

#include <cstdint>

#include "kubernetes/resources/registry.h"

namespace velka::resource {
namespace {

Error Unsupported(std::string_view key) { return Errorf("unsupported resource type: {}", key); }

// One UTF-8 code point starting at `i`; an invalid sequence reads as one byte (0xFFFD).
char32_t DecodeAt(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a sequence and gives 0.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *len = 1;
    return b < 0x80 ? b : 0xFFFD;
  }
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest value each length may encode, indexed by n, so overlong forms are refused: C0 AF
  // decodes to 0x2F, below 0x80, and reads as one bad byte.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *len = 1;
    return 0xFFFD;
  }
  *len = n;
  return cp;
}

// The Unicode white space that trimming removes.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into `s`, so it lives only as long as those bytes; all-space input gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 0;
    if (!IsSpace(DecodeAt(s, start, &len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Back up over continuation bytes to the lead byte, at most four bytes in all. For a trailing
    // E3 80 80 (U+3000), `begin` lands on E3 and the decoded length 3 reaches `end`.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    size_t len = 0;
    char32_t c = DecodeAt(s, begin, &len);
    if (begin + len != end) {
      // Not one whole code point: a stray byte, which is never space.
      break;
    }
    if (!IsSpace(c)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

char32_t AsciiLower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Case-insensitive equality under simple case folding, against a table kind that is ASCII:
// besides the ASCII pairs only U+017F (long s) folds to s and U+212A (Kelvin sign) to k.
bool EqualFoldAscii(std::string_view given, std::string_view ascii) {
  size_t i = 0;
  for (char want : ascii) {
    if (i >= given.size()) return false;
    size_t len = 0;
    char32_t c = DecodeAt(given, i, &len);
    i += len;
    char32_t w = AsciiLower(static_cast<unsigned char>(want));
    char32_t folded = c == 0x17F ? U's' : c == 0x212A ? U'k' : AsciiLower(c);
    if (folded != w) return false;
  }
  // Leftover input means `given` is longer, as "Pods" against "Pod".
  return i == given.size();
}

}  // namespace

Result<GroupVersionKind> GetGVKForResourceType(std::string_view resource_type) {
  const resources::ResourceType* row = resources::ByKey(resource_type);
  if (row == nullptr) return Fail(Unsupported(resource_type));
  return row->GVK();
}

Result<GroupVersionResource> GetGVRForResourceType(std::string_view resource_type) {
  const resources::ResourceType* row = resources::ByKey(resource_type);
  if (row == nullptr) return Fail(Unsupported(resource_type));
  return row->GVR();
}

std::pair<ResourceType, bool> ResourceTypeFromGVK(const GroupVersionKind& gvk) {
  std::string_view kind = TrimSpace(gvk.kind);
  for (const resources::ResourceType& row : resources::All()) {
    const GroupVersionKind& want = row.Info().gvk;
    // Only the kind is trimmed and folded; group and version must match byte for byte.
    if (want.group == gvk.group && want.version == gvk.version && EqualFoldAscii(kind, want.kind)) {
      return {ResourceType(row.key), true};
    }
  }
  return {ResourceType(), false};
}

std::vector<ResourceType> ValidResourceTypes() {
  std::vector<ResourceType> keys;
  for (const resources::ResourceType& row : resources::All()) {
    if (row.offered) keys.emplace_back(row.key);
  }
  return keys;
}

bool UsesDirectProvider(std::string_view resource_type) {
  const resources::ResourceType* row = resources::ByKey(resource_type);
  return row != nullptr && row->live;
}

}  // namespace velka::resource
