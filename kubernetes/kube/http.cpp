/*
 * Implements the in-memory side of the HTTP model: header and query maps, escaping, URL splitting
 * and joining, and bodies held as strings. Header names pass through CanonicalHeaderKey on every
 * access, so their lookups ignore case, while query keys match exactly. Url::Parse decodes the
 * path and Url::String escapes it again; the query stays encoded until Query::Parse splits it.
 * Malformed escapes fail a URL's path but only drop the pair in a query.
 */
#include "kubernetes/kube/http.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "kubernetes/kube/object.h"
#include "kubernetes/kube/watch.h"

namespace velka::kube {

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also finds the terminating null of its string, so without the zero test a null byte
  // would count as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Spelled-out ASCII ranges keep the result independent of the locale.
bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Returns -1 for a character that is no hex digit; Unescape tests for that before it uses the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The high four bits pick the first digit and the low four the second, so 0x2F becomes "%2F". The
// byte must be unsigned, or the shift could give a negative index.
void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Percent-decoding; `plus_is_space` for query components.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first and keeps both digit reads in range: for "%4", i + 2 is 2 and
      // equals the size, so it fails.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(fmt::format("invalid URL escape \"{}\"", bad));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Skips the two digits while the loop steps over the "%". Decoded bytes are not scanned
      // again, so "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  // True at the start and after each hyphen, where a letter is raised; all others are lowered.
  // "x-request-ID" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view key, std::string value) {
  values_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Headers::Set(std::string_view key, std::string value) {
  values_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Headers::Del(std::string_view key) { values_.erase(CanonicalHeaderKey(key)); }

std::string Headers::Get(std::string_view key) const {
  auto* v = Values(key);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

// The pointer leads into the map, so it must not be used after Del of the same key.
const std::vector<std::string>* Headers::Values(std::string_view key) const {
  auto it = values_.find(CanonicalHeaderKey(key));
  return it == values_.end() ? nullptr : &it->second;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "?", "#" and "%" are not in this set; left bare, they would be read as a query, a fragment
    // or an escape when the text is parsed again.
    if (IsUnreserved(c) || (c != 0 && std::strchr("$&+,/:;=@", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// "a=1&&b&c=%zz&a=2" gives a the values "1" and "2" and b an empty value; the empty pair and the
// malformed one are skipped.
Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding a semicolon is dropped whole, not split at it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.Add(*key, std::move(*value));
  }
  return q;
}

void Query::Add(std::string_view key, std::string value) {
  // The map's transparent comparison lets a string_view be looked up directly; a string is built
  // only for a new key.
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Query::Set(std::string_view key, std::string value) {
  Del(key);
  Add(key, std::move(value));
}

void Query::Del(std::string_view key) {
  auto it = values_.find(key);
  if (it != values_.end()) values_.erase(it);
}

std::string Query::Get(std::string_view key) const {
  auto* v = Values(key);
  return v == nullptr || v->empty() ? std::string() : v->front();
}

bool Query::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

const std::vector<std::string>* Query::Values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [key, values] : values_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      // Every pair writes at least "=", so the output is empty only before the first one.
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Fail(fmt::format("parse {}: missing protocol scheme", Quote(text)));
  }
  std::string_view scheme = text.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    auto c = static_cast<unsigned char>(scheme[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits, "+", "-" and "." are accepted only after the first character.
    if (!letter && !(i > 0 && later)) return Fail(fmt::format("parse {}: invalid URL scheme", Quote(text)));
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes before the query is sought, so a "?" inside it cannot start one.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  Url url;
  url.scheme = std::string(scheme);
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t host_end = rest.find_first_of("/?");
  url.host = std::string(rest.substr(0, host_end));
  rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  size_t q = rest.find('?');
  // In a path "+" stands for itself, unlike in a query.
  auto path = Unescape(rest.substr(0, q), false);
  if (!path) return Fail(fmt::format("parse {}: {}", Quote(text), path.error().Message()));
  url.path = std::move(*path);
  if (q != std::string_view::npos) url.raw_query = std::string(rest.substr(q + 1));
  return url;
}

std::string Url::String() const {
  std::string out = scheme + "://" + host;
  // Without this slash a relative path would run into the host name.
  if (!path.empty() && path.front() != '/') out += '/';
  out += PathEscape(path);
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

ReadResult StringBody::Read(std::span<char> buf) {
  if (closed_ || pos_ >= data_.size()) return {.n = 0, .eof = true};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  // The end is reported together with the last bytes: five bytes read through a two-byte buffer
  // come as 2, 2 and 1, the last with eof.
  return {.n = n, .eof = pos_ >= data_.size()};
}

Status StringBody::Close() {
  closed_ = true;
  return Ok();
}

std::string StringBody::TakeRest() {
  std::string out;
  if (!closed_ && pos_ < data_.size()) out = pos_ == 0 ? std::move(data_) : data_.substr(pos_);
  // A moved-from string has unspecified content, so it must be cleared for the next Read to report
  // the end.
  data_.clear();
  pos_ = 0;
  return out;
}

Result<std::string> ReadAll(Body& body) {
  // Takes the remaining bytes directly instead of looping through the buffer.
  if (auto* held = dynamic_cast<StringBody*>(&body)) return held->TakeRest();
  std::string out;
  char buf[16 * 1024];
  while (true) {
    ReadResult r = body.Read(buf);
    // Appends before looking at eof, since the final read may carry bytes. A read of 0 bytes
    // without eof just loops again.
    out.append(buf, r.n);
    // An error discards what was gathered so far and takes precedence over eof.
    if (r.error) return Fail(*r.error);
    if (r.eof) return out;
  }
}

std::string_view StatusText(int code) {
  // The views refer to string literals, so callers may keep them.
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The default for transports that leave PushesWatches false: calling it gives an error, not a
// watcher.
Result<std::unique_ptr<Watcher>> Transport::OpenWatch(const HttpRequest&, const WatchDecoding&) {
  return Fail("this transport does not push watch events");
}

}  // namespace velka::kube
