/*
 * Supplies the string work behind a request: header fields stored as an ordered list of pairs,
 * query and path decoding, query encoding, and facts about status codes. Header reads and
 * deletions compare names through one ASCII case-folding helper, so they agree on what counts as
 * the same field. ParseQuery and PathUnescape share one percent-decoder and differ in how they
 * treat "+" and in what a bad escape costs: one pair, or the whole path.
 */
#include "shared/http/request.h"

#include <algorithm>

namespace velka::http {
namespace {

// Folds only A-Z, by adding 32, so "Content-Type" equals "content-type" while bytes outside ASCII
// must match exactly. The result does not depend on the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Returns -1 for a non-hex character, because 0 is a valid digit value; 'b' gives 1 + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so decoded bytes are not looked at again: "%2541" becomes "%41", not "A".
// For "%2F" the digits 2 and 15 give 2 * 16 + 15 = 47, which is '/'.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so at i = 0 the test 2 >= 2
      // rejects it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  auto v = Lookup(name);
  return v ? *v : std::string();
}

std::optional<std::string> Header::Lookup(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const { return Lookup(name).has_value(); }

// Deleting first and then appending moves a replaced field to the end of the list.
void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

// Keeps existing fields of the same name, so Values returns them all in order while Get still
// returns the earliest.
void Header::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The input advances before any check below, so a skipped pair cannot stall the loop. Without
    // another "&" the rest becomes empty and the loop ends.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c", and "a" alone gives an
    // empty value.
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "%26" or "%3D" ends up as data rather than as
    // a separator.
    auto key = Unescape(k, true);
    auto value = Unescape(v, true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view raw_path) {
  auto out = Unescape(raw_path, false);
  if (!out) return Fail(Errorf("invalid URL escape in path"));
  return *out;
}

// The inverse of the decoding in ParseQuery: a literal "+" becomes "%2B", so it cannot be mistaken
// for an encoded blank.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a negative char shifted right would index before the start of
  // kHex. For '/' (0x2F) the indexes are 2 and 15, giving "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The views point at string literals, so they stay valid for the life of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

}  // namespace velka::http
