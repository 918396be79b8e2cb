/*
 * Checks that reading a reply in one pass never changes the outcome compared with the general JSON
 * reader. Two table tests spell out the expected members: one for replies the one-pass reader must
 * take, one for those it must decline. Two further tests expect no fixed values; they feed
 * hand-picked, truncated and randomly edited texts to ExpectSameAsTree, which uses ReadTreeReply
 * as the reference for both ReadPlainReply and Parse.
 */
#include "kubernetes/client/transport/types.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shared/base/encoding.h"

namespace velka::transport {
namespace {

// The defaults are those of an empty reply, so {} in a table expects zero and empty strings. The
// tables fill the fields by position, so reordering them here changes what the cases mean.
struct Want {
  int status_code = 0;
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string body_encoding;
  std::string correlation_id;
};

// Uses EXPECT throughout, so one run reports all differing members and the caller carries on.
void ExpectReply(const ResponseData& got, const Want& want) {
  EXPECT_EQ(got.status_code, want.status_code);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.headers, want.headers);
  EXPECT_EQ(got.body, want.body);
  EXPECT_EQ(got.body_encoding, want.body_encoding);
  EXPECT_EQ(got.correlation_id, want.correlation_id);
}

// The form agents write is read in one pass, with every member as the general reader gives it.
TEST(PlainReply, TakesTheFormAgentsWrite) {
  // Encoded because the quotes of the inner JSON would need escapes in the reply, and a string
  // with escapes is declined by the one-pass reader.
  const std::string body = Base64Encode(R"({"kind":"ServiceList","items":[{"metadata":{"name":"a"}}]})");
  struct Case {
    std::string name;
    std::string content;
    Want want;
  };
  // The blanks case uses all four JSON blanks: space, tab, newline and carriage return. In the
  // case of equal members 1 is overwritten by -7, which covers the minus sign too.
  const std::vector<Case> cases = {
      {"a list reply",
       R"({"status_code":200,"status":"200 OK","headers":{"Content-Type":"application/json"},"body":")" + body +
           R"(","body_encoding":"base64","correlation_id":"c-1"})",
       {200, "200 OK", {{"Content-Type", "application/json"}}, body, "base64", "c-1"}},
      {"blanks between tokens",
       " {\n \"status_code\" : 404 ,\t\"headers\" : { } , \"correlation_id\" : \"c\" }\r\n",
       {404, "", {}, "", "", "c"}},
      {"empty object", "{}", {}},
      {"null members read as empty",
       R"({"status_code":null,"status":null,"headers":null,"body":null,"body_encoding":null,"correlation_id":null})",
       {}},
      {"the last of two equal members wins",
       R"({"status":"a","status":"b","headers":{"X":"1","X":"2"},"status_code":1,"status_code":-7})",
       {-7, "b", {{"X", "2"}}, "", "", ""}},
      {"simple members of no meaning are passed over",
       R"({"extra":"x","flag":true,"off":false,"none":null,"n":12,"status_code":201})",
       {201, "", {}, "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked directly, because Parse would give the same members through its fallback even if the
    // one-pass reader declined the reply.
    auto plain = ReadPlainReply(c.content);
    ASSERT_TRUE(plain.has_value());
    ExpectReply(*plain, c.want);
    auto parsed = ResponseData::Parse(c.content);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ExpectReply(*parsed, c.want);
  }
}

// Anything else is left to the general reader, which gives what it always gave.
TEST(PlainReply, LeavesEverythingElseToTheGeneralReader) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<Want> want;  // nullopt: Parse fails
  };
  const std::vector<Case> cases = {
      {"escaped string", R"({"status":"a\"b","correlation_id":"c"})", Want{0, "a\"b", {}, "", "", "c"}},
      {"escaped key", R"({"status\u005fcode":200})", Want{200, "", {}, "", "", ""}},
      {"non-ASCII text", "{\"status\":\"d\xc3\xa9j\xc3\xa0\"}", Want{0, "d\xc3\xa9j\xc3\xa0", {}, "", "", ""}},
      {"invalid UTF-8", "{\"status\":\"\xff\"}", std::nullopt},
      {"control byte in a string", "{\"status\":\"a\x01\"}", std::nullopt},
      {"fractional status code", R"({"status_code":200.0})", std::nullopt},
      {"exponent status code", R"({"status_code":2e2})", std::nullopt},
      {"status code out of range", R"({"status_code":4294967296})", std::nullopt},
      {"status code as text", R"({"status_code":"200"})", std::nullopt},
      {"status code past the 64-bit integers", R"({"status_code":18446744073709551415})", std::nullopt},
      {"leading zero", R"({"status_code":0200})", std::nullopt},
      {"header that is no string", R"({"headers":{"X":1}})", std::nullopt},
      {"headers that are no object", R"({"headers":[]})", std::nullopt},
      {"nested member of no meaning", R"({"extra":{"a":[1,2]},"status_code":200})", Want{200, "", {}, "", "", ""}},
      {"body of another type", R"({"body":5})", std::nullopt},
      {"trailing text", R"({"status_code":200} x)", std::nullopt},
      {"two documents", R"({}{})", std::nullopt},
      {"unterminated", R"({"status":"a)", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
      {"not JSON", "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this check a case taken in one pass would go unnoticed as long as its result
    // happened to be right.
    EXPECT_FALSE(ReadPlainReply(c.content).has_value());
    auto parsed = ResponseData::Parse(c.content);
    // Only the failure itself is checked here; error texts are compared in ExpectSameAsTree.
    if (!c.want) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    ExpectReply(*parsed, *c.want);
  }
}


// Shows bytes outside printable ASCII as \xNN, so that a failing input can be read and copied.
std::string Printable(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, byte 0xff is -1 and would not print as two hex digits without the
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped as well, as \x5c, so that a \x in the output always stands for an
    // escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Whatever the input, Parse gives what the general reader gives (the same members or the same
// error text), and the one-pass reader either agrees with the general reader or stays out.
void ExpectSameAsTree(std::string_view content) {
  // Cut to 300 bytes to keep the megabyte cases from flooding the output; the comparison below
  // still uses the whole text.
  SCOPED_TRACE(Printable(content.substr(0, 300)));
  const auto tree = ReadTreeReply(content);
  const auto plain = ReadPlainReply(content);
  const auto parsed = ResponseData::Parse(content);
  // Declining is always allowed, so an empty result is not checked further. Taking a reply that
  // the tree refuses is a failure.
  if (plain) {
    ASSERT_TRUE(tree.has_value()) << "taken in one pass, refused by the general reader: " << tree.error().Message();
    ExpectReply(*plain, Want{tree->status_code, tree->status, tree->headers, tree->body, tree->body_encoding,
                             tree->correlation_id});
  }
  // Must be fatal, because the lines below read the value or the error of parsed according to what
  // tree holds.
  ASSERT_EQ(parsed.has_value(), tree.has_value());
  if (!tree) {
    EXPECT_EQ(parsed.error().Message(), tree.error().Message());
    return;
  }
  ExpectReply(*parsed, Want{tree->status_code, tree->status, tree->headers, tree->body, tree->body_encoding,
                            tree->correlation_id});
}

// Carries all six members a reply can have and two headers, so that cutting or editing it can hit
// any of them.
const std::string kValidReply =
    R"({"status_code":200,"status":"200 OK","headers":{"Content-Type":"application/json","X-A":"b"},)"
    R"("body":"eyJraW5kIjoiTGlzdCJ9","body_encoding":"base64","correlation_id":"c-1"})";

TEST(PlainReply, GivesWhatTheGeneralReaderGivesOnTrickyInput) {
  using namespace std::string_literals;
  // One mebibyte (1 << 20 bytes), used three ways below: closed properly, with an escape after the
  // last byte, and never closed. In the last two the reader has to decline after a long run it
  // could accept.
  const std::string long_body(1 << 20, 'A');
  // The entries need no expected result, since the tree reader supplies it. The numbers sit on
  // both sides of each limit: 2147483647 and 2147483648 for the int range, 18 and 19 digits for
  // PlainInt, and the ends of the signed and unsigned 64-bit ranges. Texts with a NUL byte carry
  // the s suffix, because a plain literal would be cut at the first NUL on conversion to
  // std::string.
  std::vector<std::string> cases = {
      // Duplicate members, the last one of another kind or null.
      R"({"status_code":200,"status_code":"x"})",
      R"({"status_code":"x","status_code":200})",
      R"({"status_code":200,"status_code":null})",
      R"({"headers":{"A":"1"},"headers":null})",
      R"({"headers":{"A":"1"},"headers":{"B":"2"}})",
      R"({"headers":{"A":"1","A":null}})",
      R"({"body":"a","body":5})",
      R"({"body":5,"body":"a"})",
      // Blanks everywhere, and characters that are blanks elsewhere but not in JSON.
      " \t\r\n{ \t\r\n\"status\" \t\r\n: \t\r\n\"s\" \t\r\n, \"headers\" : { \"A\" : \"1\" , \"B\" : \"2\" } } \t\r\n",
      "{\"status\":\"s\"\f}",
      "{\"status\":\"s\"\v}",
      "\xc2\xa0{}",
      // Escapes in keys and values.
      R"({"status\u005fcode":201,"status_code":202})",
      R"({"st\"atus":"x","status":"y"})",
      R"({"headers":{"A\u0042":"\u0043"}})",
      R"({"status":"\/"})",
      R"({"status":"\x"})",
      R"({"status":"\ud800"})",
      // Numbers of every form.
      R"({"status_code":2e2})", R"({"status_code":2E2})", R"({"status_code":-0})", R"({"status_code":0})",
      R"({"status_code":-0.0})", R"({"status_code":1.0})", R"({"status_code":+1})", R"({"status_code":.5})",
      R"({"status_code":01})", R"({"status_code":-})", R"({"status_code":--1})", R"({"status_code":1-})",
      R"({"status_code":2147483647})", R"({"status_code":2147483648})", R"({"status_code":-2147483648})",
      R"({"status_code":-2147483649})", R"({"status_code":999999999999999999})",
      R"({"status_code":1000000000000000000})", R"({"status_code":9223372036854775807})",
      R"({"status_code":9223372036854775808})", R"({"status_code":-9223372036854775808})",
      R"({"status_code":-9223372036854775809})", R"({"status_code":18446744073709551615})",
      R"({"status_code":18446744073709551616})", R"({"status_code":1e400})",
      R"({"n":2e2,"status_code":1})", R"({"n":-0,"status_code":1})", R"({"n":1.5})", R"({"n":00})",
      R"({"n":123456789012345678901234567890})",
      // Null members and members of the wrong type.
      R"({"status":null,"headers":null,"status_code":null})",
      R"({"status":true})", R"({"status":1})", R"({"status":[]})", R"({"status":{}})",
      R"({"headers":"x"})", R"({"headers":[]})", R"({"headers":true})", R"({"headers":1})",
      R"({"headers":{"A":1}})", R"({"headers":{"A":true}})", R"({"headers":{"A":{}}})",
      R"({"status_code":true})", R"({"status_code":[200]})", R"({"status_code":{}})",
      R"({"n":nul})", R"({"n":nulll})", R"({"n":tru})", R"({"n":True})", R"({"n":NaN})",
      // Trailing and leading text.
      R"({} )", R"({} x)", R"({},)", R"({}})", R"({"status":"a"}])", R"({"status":"a"},{})", R"(x{})",
      // Byte order mark, NUL bytes, control bytes, DEL and non-ASCII.
      "\xef\xbb\xbf{\"status_code\":200}", "\xef\xbb{}", "{}\xef\xbb\xbf",
      "{\"status_code\":200}\0"s, "\0{}"s, "{\"status\":\"a\0b\"}"s, "{\"sta\0tus\":\"a\"}"s,
      "{\"status_code\":2\0}"s, "{\"status\":\"a\x7f\"}", "{\"status\":\"a\x1f\"}",
      "{\"status\":\"\xc3\xa9\"}", "{\"status\":\"\xc3\"}", "{\"status\":\"\xed\xa0\x80\"}",
      // Very long strings.
      R"({"body":")" + long_body + R"(","status_code":200})",
      R"({"body":")" + long_body + R"(\n"})",
      R"({"body":")" + long_body,
      // Objects that are not the top level, or no object at all.
      "", " ", "{", "}", "[]", "null", "1", "\"x\"", R"({"a"})", R"({"a":})", R"({:1})", R"({"a":1,})",
      R"({,"a":1})", R"({"a" 1})", R"({'a':1})", R"({a:1})", R"({"a":1 "b":2})",
      R"({"headers":{)", R"({"headers":{"A")", R"({"headers":{"A":)", R"({"headers":{"A":"1")",
      R"({"headers":{"A":"1",}})", R"({"headers":{,}})", R"({"headers":{"A":"1"})",
      // Deep nesting in a member of no meaning.
      R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
      R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"status_code":7})",
  };
  // Every prefix of a valid reply, and of one with blanks.
  for (size_t n = 0; n < kValidReply.size(); ++n) cases.push_back(kValidReply.substr(0, n));
  // The longest prefix taken of this text drops only the final blank and is still a whole reply,
  // whereas the longest one of kValidReply lacks its closing brace.
  const std::string spaced = " { \"status_code\" : 200 , \"headers\" : { \"A\" : \"b\" } , \"body\" : null } ";
  for (size_t n = 0; n < spaced.size(); ++n) cases.push_back(spaced.substr(0, n));
  for (const auto& c : cases) ExpectSameAsTree(c);
}

// Random edits of valid replies, from a fixed seed so that a failure is found again.
TEST(PlainReply, GivesWhatTheGeneralReaderGivesOnEditedReplies) {
  // The one-pass reader takes each seed as it stands, so a few edits are enough to move a text
  // across the border between taken and declined.
  const std::vector<std::string> seeds = {
      kValidReply,
      R"({"status_code":404,"status":"404 Not Found","headers":{},"body":"","correlation_id":"x"})",
      R"({"correlation_id":"c","extra":true,"n":-12,"none":null,"status_code":-0,"headers":{"A":"1","A":"2"}})",
      " {\n \"status_code\" : 500 ,\t\"status\" : null , \"body\" : \"e30=\" }\r\n",
  };
  // Bytes that make the reader take another path than the one it is on.
  const std::string alphabet = std::string("{}[]:,\"\\ \t\n\r\f\v0123456789-+.eEnulltruefalsAZaz/") +
                               std::string("\0\x01\x1f\x7f\x80\xbf\xc3\xa9\xef\xbb\xbf\xff", 12);
  std::mt19937 rng(20261217);
  // Gives an index from 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest size_t.
  // The engine's sequence is fixed by the standard but the distribution's is not, so a failure
  // repeats with the same standard library.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[pick(seeds.size())];
    const size_t edits = 1 + pick(4);
    // An edit can leave nothing behind, and pick(s.size()) must not be called on an empty string.
    for (size_t e = 0; e < edits && !s.empty(); ++e) {
      // Always below s.size(), so s[at] exists and s.size() - at is at least 1 in the cases below.
      const size_t at = pick(s.size());
      switch (pick(7)) {
        case 0:
          s.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 1:
          s.erase(at, 1);
          break;
        case 2:
          s[at] = alphabet[pick(alphabet.size())];
          break;
        case 3:
          // Keeps the first at bytes, like a reply cut short; at 0 it leaves an empty text.
          s.resize(at);
          break;
        case 4: {
          // A copy of a span somewhere else: duplicate members, doubled values.
          const size_t len = 1 + pick(std::min<size_t>(s.size() - at, 24));
          // Copied out first, since the insertion changes the string the span comes from. With 100
          // bytes and at 90, len is 1 to 10; further from the end it is at most 24.
          const std::string span = s.substr(at, len);
          // The extra position allows the span to be appended at the very end.
          s.insert(pick(s.size() + 1), span);
          break;
        }
        case 5:
          // Puts a whole token where none belongs: 1e2 just before 200 gives 1e2200, which
          // PlainInt declines at the e.
          s.insert(at, pick(2) == 0 ? "null" : "1e2");
          break;
        // Reached only when pick(7) gives 6; it removes 1 to 8 bytes, fewer near the end.
        default:
          s.erase(at, 1 + pick(std::min<size_t>(s.size() - at, 8)));
          break;
      }
    }
    ExpectSameAsTree(s);
    // A failed ASSERT leaves only ExpectSameAsTree, not this test, so without this check the
    // remaining rounds would still run and bury the first failing text.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velka::transport
