/*
 * Writes the tunnel's outgoing contents as JSON and reads the agent's contents back into plain
 * structs. A reply first goes through a one-pass reader that moves an index over the text; when
 * that declines, the same text is parsed again into a JSON tree. The one-pass reader may decline
 * anything, but whatever it accepts must come out as the tree would give it, duplicates and nulls
 * included. Watch events go straight to the tree. The functions share no state, and the structs
 * they return own their strings.
 */
#include "kubernetes/client/transport/types.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "shared/base/json.h"

namespace velka::transport {

namespace {

// Starting from an explicit object makes an empty map come out as {} and not as null.
Json HeadersJson(const std::map<std::string, std::string>& headers) {
  Json out = Json::object();
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

// Reads an optional string member: absent or null reads as "".
Status ReadString(const Json& doc, const char* key, std::string& out) {
  // Leaves out untouched when the member is absent, null or of another type, so callers pass a
  // field that is still empty.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(fmt::format("cannot read {} as a string: {}", key, DumpJson(*it)));
  out = it->get<std::string>();
  return Ok();
}

// Reads a reply in the form agents write it: one flat object whose strings are printable ASCII
// without escapes (a base64 body always is), whose status code is a plain integer and whose
// headers map names to such strings. Anything else gives nullopt, and the reply is read by the
// general parser, which decides what the reply means and which error it gives. Bodies of tens of
// kilobytes are thus taken by one scan for their closing quote instead of a character-by-
// character tokenizer and a copy out of a document tree.
class PlainReplyReader {
 public:
  explicit PlainReplyReader(std::string_view text) : s_(text) {}

  std::optional<ResponseData> Read() {
    ResponseData out;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    // The empty object is taken before the loop because the loop insists on a key. That is also
    // how {"a":1,} is declined: after the comma PlainString meets a brace.
    if (Take('}')) return End(std::move(out));
    while (true) {
      auto key = PlainString();
      if (!key) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      // The index stands on the first byte of the value here, and Member must leave it just past
      // the value.
      if (!Member(*key, out)) return std::nullopt;
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        continue;
      }
      if (Take('}')) return End(std::move(out));
      return std::nullopt;
    }
  }

 private:
  // Lets only blanks follow the closing brace, so "{} x" and "{}{}" are declined although their
  // first object is complete.
  std::optional<ResponseData> End(ResponseData out) {
    SkipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

  // Stores one value, overwriting what an earlier member of the same name left, because the tree
  // keeps only the last of them. False declines the whole reply, and the partly filled out is then
  // dropped.
  bool Member(std::string_view key, ResponseData& out) {
    if (key == "status_code") {
      if (Literal("null")) {
        // Null must undo an earlier value: 200 followed by null for the same key ends as 0.
        out.status_code = 0;
        return true;
      }
      auto v = PlainInt();
      // The range is tested before narrowing; 4294967296 cast to a 32-bit int would otherwise
      // become 0.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
      out.status_code = static_cast<int>(*v);
      return true;
    }
    if (key == "headers") {
      // A second headers member replaces the first instead of merging with it, so the map is
      // emptied before reading.
      out.headers.clear();
      if (Literal("null")) return true;
      return Headers(out.headers);
    }
    std::string* field = key == "status"           ? &out.status
                         : key == "body"           ? &out.body
                         : key == "body_encoding"  ? &out.body_encoding
                         : key == "correlation_id" ? &out.correlation_id
                                                   : nullptr;
    if (field != nullptr) {
      if (Literal("null")) {
        field->clear();
        return true;
      }
      auto v = PlainString();
      if (!v) return false;
      field->assign(*v);
      return true;
    }
    // Members of no meaning here are passed over when they are simple.
    return Literal("null") || Literal("true") || Literal("false") || PlainString().has_value() ||
           PlainInt().has_value();
  }

  bool Headers(std::map<std::string, std::string>& out) {
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return true;
    while (true) {
      auto name = PlainString();
      if (!name) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      auto value = PlainString();
      if (!value) return false;
      out.insert_or_assign(std::string(*name), std::string(*value));
      SkipSpace();
      if (Take(',')) {
        SkipSpace();
        continue;
      }
      return Take('}');
    }
  }

  // Returns a view into the input, without the quotes, which callers copy before the input goes
  // away. On failure the index stays put, as in PlainInt and Literal, and Member relies on that to
  // try several forms at the same place.
  std::optional<std::string_view> PlainString() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    const size_t start = i_ + 1;
    const size_t end = start + PlainStringRun(s_, start);
    // A run that reaches the end of the text or stops at anything but a quote declines the string.
    if (end == s_.size() || s_[end] != '"') return std::nullopt;
    if (std::memchr(s_.data() + start, 0x7f, end - start) != nullptr) return std::nullopt;
    i_ = end + 1;
    return s_.substr(start, end - start);
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, not followed by a fraction or an exponent.
  std::optional<int64_t> PlainInt() {
    size_t k = i_;
    const bool negative = k < s_.size() && s_[k] == '-';
    if (negative) ++k;
    const size_t digits = k;
    // Eighteen digits give at most 999999999999999999, which fits int64_t, so the multiplication
    // cannot overflow.
    int64_t v = 0;
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9' && k - digits < 18) v = v * 10 + (s_[k++] - '0');
    const size_t n = k - digits;
    // Declines "-" (no digits) and "0200" (four digits, the first a zero), while a lone "0"
    // passes.
    if (n == 0 || (n > 1 && s_[digits] == '0')) return std::nullopt;
    // The digits in this set catch a nineteenth digit, at which the loop above stopped.
    if (k < s_.size() && std::string_view(".eE0123456789").find(s_[k]) != std::string_view::npos) return std::nullopt;
    i_ = k;
    return negative ? -v : v;
  }

  // Does not look at what follows the word: "nulll" matches here and is declined when the caller
  // finds neither a comma nor a brace.
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  // Next unread byte. It never passes s_.size(), which Literal needs because substr throws beyond
  // the end. It is not reset, so one reader serves one Read.
  size_t i_ = 0;
};

Result<Json> ParseObject(std::string_view content) {
  auto doc = ParseJson(content);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(fmt::format("expected a JSON object, got {}", doc->type_name()));
  return std::move(*doc);
}

}  // namespace

Json RequestData::ToJson() const {
  Json out = Json::object();
  out["method"] = method;
  out["url"] = url;
  out["headers"] = HeadersJson(headers);
  if (!body.empty()) out["body"] = body;
  if (!body_encoding.empty()) out["body_encoding"] = body_encoding;
  // Written even when empty, unlike the two members above.
  out["correlation_id"] = correlation_id;
  return out;
}

std::optional<ResponseData> ReadPlainReply(std::string_view content) { return PlainReplyReader(content).Read(); }

// Error texts come only from the tree reader, since the one-pass reader can say no more than
// nullopt.
Result<ResponseData> ResponseData::Parse(std::string_view content) {
  if (auto plain = ReadPlainReply(content)) return std::move(*plain);
  return ReadTreeReply(content);
}

Result<ResponseData> ReadTreeReply(std::string_view content) {
  auto doc = ParseObject(content);
  if (!doc) return Fail(doc.error());
  ResponseData out;
  if (auto it = doc->find("status_code"); it != doc->end() && !it->is_null()) {
    // Integers past int64_t are held unsigned and would wrap to negatives read as int64_t.
    const bool in_range = it->is_number_unsigned() ? it->get<uint64_t>() <= INT32_MAX
                                                   : it->is_number_integer() && it->get<int64_t>() >= INT32_MIN &&
                                                         it->get<int64_t>() <= INT32_MAX;
    // Tested as unsigned, 18446744073709551415 fails; read as int64_t it would be -201 and pass.
    // 200.0 is held as a floating-point number and fails as well.
    if (!in_range) {
      return Fail("cannot read status_code as an integer: " + DumpJson(*it));
    }
    out.status_code = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = doc->find("headers"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("cannot read headers as an object: " + DumpJson(*it));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return Fail(fmt::format("cannot read header {} as a string: {}", k, DumpJson(v)));
      out.headers[k] = v.get<std::string>();
    }
  }
  // With several bad members the error names the first in reading order: status_code, headers,
  // then these four.
  for (auto [key, field] : {std::pair{"status", &out.status}, std::pair{"body", &out.body},
                            std::pair{"body_encoding", &out.body_encoding},
                            std::pair{"correlation_id", &out.correlation_id}}) {
    if (auto st = ReadString(*doc, key, *field); !st) return Fail(st.error());
  }
  return out;
}

Json WatchStartData::ToJson() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["url"] = url;
  out["method"] = method;
  out["headers"] = HeadersJson(headers);
  return out;
}

Result<WatchEventData> WatchEventData::Parse(std::string_view content) {
  auto doc = ParseObject(content);
  if (!doc) return Fail(doc.error());
  WatchEventData out;
  for (auto [key, field] : {std::pair{"stream_id", &out.stream_id}, std::pair{"type", &out.type},
                            std::pair{"error", &out.error}}) {
    if (auto st = ReadString(*doc, key, *field); !st) return Fail(st.error());
  }
  // An explicit null is kept as a JSON null, distinct from the nullopt of an absent member.
  if (auto it = doc->find("object"); it != doc->end()) out.object = std::move(*it);
  return out;
}

Json WatchStopData::ToJson() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  return out;
}

}  // namespace velka::transport
