/*
 * Compares ReadCompactHeader and ParseStored with a full Object::Parse of the same text. Each text
 * goes through ExpectSameAsParse, which does not require the one-pass reader to accept it: a
 * refusal ends the comparison, while an acceptance obliges the parser to accept the text too and
 * to give the same header. The texts in kWritten feed both tests, cut at each length in the first
 * and randomly edited in the second, next to a list of handwritten edge cases.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kubernetes/kube/compact_header.h"
#include "kubernetes/kube/object.h"
#include "shared/base/json.h"

namespace velka::kube {
namespace {

// Bytes outside printable ASCII become hex escapes, and so does the backslash, which keeps the
// output unambiguous: a newline shows as \x0a, while a backslash followed by n in the text shows
// as \x5cn.
std::string Printable(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Whatever the text, a header read in one pass is the one a full parse gives, over a text that
// writing the parsed tree again gives byte for byte; and a stored object reads as a parsed one.
void ExpectSameAsParse(std::string_view text) {
  SCOPED_TRACE(Printable(text.substr(0, 300)));
  const auto parsed = Object::Parse(text);
  const auto stored = ParseStored(text, nullptr);
  // Fatal, because the branches below read a value or an error from both results after testing
  // `parsed` alone.
  ASSERT_EQ(stored.has_value(), parsed.has_value());
  if (!parsed) {
    EXPECT_EQ(stored.error().Message(), parsed.error().Message());
  } else {
    const Object& want = **parsed;
    const Object& got = *stored->object;
    EXPECT_EQ(got.Text(), want.Text());
    EXPECT_EQ(got.APIVersion(), want.APIVersion());
    EXPECT_EQ(got.Kind(), want.Kind());
    EXPECT_EQ(got.Namespace(), want.Namespace());
    EXPECT_EQ(got.Name(), want.Name());
    EXPECT_EQ(got.ResourceVersion(), want.ResourceVersion());
    EXPECT_EQ(got.UID(), want.UID());
    EXPECT_EQ(got.Labels(), want.Labels());
    EXPECT_EQ(got.Annotations(), want.Annotations());
    EXPECT_EQ(stored->namespace_name, want.Namespace());
    EXPECT_EQ(stored->name, want.Name());
    EXPECT_EQ(stored->resource_version, want.ResourceVersion());
  }
  CompactHeader h;
  // Refusal is allowed even where the parser succeeds, as for a text with a fraction or a space,
  // so nothing more can be asked of it.
  if (!ReadCompactHeader(text, h)) return;
  ASSERT_TRUE(parsed.has_value()) << "read in one pass, refused by the parser: " << parsed.error().Message();
  EXPECT_EQ((*parsed)->Text(), text);
  EXPECT_EQ(h.api_version, (*parsed)->APIVersion());
  EXPECT_EQ(h.kind, (*parsed)->Kind());
  EXPECT_EQ(h.namespace_name, (*parsed)->Namespace());
  EXPECT_EQ(h.name, (*parsed)->Name());
  EXPECT_EQ(h.resource_version, (*parsed)->ResourceVersion());
  EXPECT_EQ(h.uid, (*parsed)->UID());
  EXPECT_EQ(Labels(h.labels.begin(), h.labels.end()), (*parsed)->Labels());
  EXPECT_EQ(h.labels.size(), (*parsed)->Labels().size());
  EXPECT_EQ(Labels(h.annotations.begin(), h.annotations.end()), (*parsed)->Annotations());
  EXPECT_EQ(h.annotations.size(), (*parsed)->Annotations().size());
}

// These reach the reader's limits from the accepted side: the third has 18 annotations, so its
// duplicate check moves from the 16-entry array to the hash set, and integers of 18 digits, the
// longest it takes. The second puts kind before apiVersion, which the reader accepts in either
// order.
const std::vector<std::string> kWritten = {
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"n","resourceVersion":"12","uid":"u-1",)"
    R"("generateName":"g","labels":{"app":"x","t":"y"},"annotations":{"k":"v"},"z":"\u0001\n"},)"
    R"("spec":{"containers":[{"name":"c","ports":[{"containerPort":80}],"x":-5,"y":true,"z":null,"w":"é\t"}]},)"
    R"("status":{}})",
    R"({"kind":"ConfigMap","apiVersion":"v1","metadata":{"name":"ä","labels":{}},"data":{"a":"\"\\\b\f\n\r\t\u001f"}})",
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","annotations":{"a":"1","b":"2","c":"3",)"
    R"("d":"4","e":"5","f":"6","g":"7","h":"8","i":"9","j":"10","k":"11","l":"12","m":"13","n":"14","o":"15",)"
    R"("p":"16","q":"17","r":"18"}},"spec":{"replicas":3,"big":999999999999999999,"neg":-999999999999999999}})",
};

TEST(CompactHeaderDifferential, TrickyTextsReadAsAParseReadsThem) {
  using namespace std::string_literals;
  // The bracket runs test nesting: the outer object is depth 1, so 63 arrays end at depth 64, the
  // reader's limit, and 70 go past it. For integers, -123456789012345678 has 18 digits and is
  // taken, while 1234567890123456789 has 19 and is refused. The s suffix keeps texts with an
  // embedded zero byte whole; a plain literal would end there.
  std::vector<std::string> cases = {
      R"({"metadata":{"name":"a","name":"b"}})", R"({"kind":"A","kind":"B"})",
      R"({"metadata":{"labels":{"a":"1","a":"2"}}})", R"({"metadata":{"name":null}})",
      R"({"metadata":{"name":1}})", R"({"metadata":null})", R"({"metadata":[]})", R"({"metadata":"x"})",
      R"({"metadata":{"labels":{"a":1}}})", R"({"metadata":{"labels":{"a":null}}})",
      R"({"metadata":{"labels":[]}})", R"({"metadata":{"labels":null}})",
      R"({"metadata":{"labels":{"a\n":"1"}}})", R"({"metadata":{"labels":{"a":"1\n"}}})",
      R"({"metadata":{"name":"a\u0041"}})", R"({"metadata":{"name":"\/"}})", R"({"metadata":{"name":"\u000a"}})",
      R"({"metadata":{"name":"\u001F"}})", R"({"metadata":{"name":"\u00e9"}})", R"({"kin\u0064":"x"})",
      R"({ "kind":"x"})", R"({"kind" :"x"})", "{\"kind\":\"x\"}\n", "\xef\xbb\xbf{\"kind\":\"x\"}",
      R"({"n":-0})", R"({"n":0.0})", R"({"n":1e2})", R"({"n":1E2})", R"({"n":01})", R"({"n":-})",
      R"({"n":1234567890123456789})", R"({"n":-1234567890123456789})", R"({"n":-123456789012345678})",
      R"({"n":18446744073709551615})", R"({"n":9223372036854775807})", R"({"n":-9223372036854775808})",
      R"({"n":nul})", R"({"n":tru})", R"({"n":[1,]})", R"({"n":[,1]})", R"({"n":[)", R"({"n":{)", R"({"n":})",
      R"({} )", R"({}x)", R"({},)", R"({}})", "{}\0"s, "{\"kind\":\"a\0b\"}"s, "{\"kind\":\"\x7f\"}",
      "{\"kind\":\"\xc3\"}", "{\"kind\":\"\xc0\x80\"}", "{\"kind\":\"\xed\xa0\x80\"}", "{\"kind\":\"\xf4\x90\x80\x80\"}",
      "{\"kind\":\"\xf0\x9f\x98\x80\"}", "{\"kind\":\"\xef\xbf\xbf\"}", "{\"kind\":\"\xe0\x9f\xbf\"}",
      R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}",
      R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}",
      R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}",
      "", "{", "[]", "null", "\"x\"",
  };
  for (const auto& w : kWritten) {
    // Both ends are included, from the empty text to the whole one, so cuts also fall inside keys,
    // escapes and the two bytes of é.
    for (size_t n = 0; n <= w.size(); ++n) cases.push_back(w.substr(0, n));
  }
  for (const auto& c : cases) ExpectSameAsParse(c);
}

// Random edits of written texts, from a fixed seed so that a failure is found again.
TEST(CompactHeaderDifferential, EditedTextsReadAsAParseReadsThem) {
  // The length 17 is given because the second literal starts with a zero byte and would otherwise
  // make an empty string.
  const std::string alphabet = std::string("{}[]:,\"\\ \t\n0123456789-+.eEnulltruefalsAZaz/u") +
                               std::string("\0\x01\x1f\x7f\x80\xbf\xc3\xa9\xed\xa0\xf4\x90\xf0\xef\xbb\xbf\xff", 17);
  const std::vector<std::string> words = {
      "\\u0000", "\\u001f", "\\u000a", "\\u000A", "\\u0020", "\\u00e9", "\\/", "\\n", "-0", "0.0", "1e2",
      "18446744073709551615", "9223372036854775807", "-9223372036854775808", "1234567890123456789", "null",
      "\"metadata\":{}", "\"name\":\"z\"", "\"labels\":{\"a\":\"b\"}", "\"kind\":\"K\"", "\xf0\x9f\x98\x80",
      "\xed\x9f\xbf", "\xef\xbf\xbf"};
  // The engine's sequence is fixed by the standard but the distribution's is not, so a failing
  // round repeats only with the same standard library.
  std::mt19937 rng(20261217);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap round; the edit loop therefore stops
  // once a text is empty.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 5000; ++round) {
    std::string s = kWritten[pick(kWritten.size())];
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = pick(s.size());
      switch (pick(6)) {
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
          s.insert(at, words[pick(words.size())]);
          break;
        case 4: {
          // A copy of a span somewhere else: duplicate members, doubled values.
          const size_t len = 1 + pick(std::min<size_t>(s.size() - at, 30));
          const std::string span = s.substr(at, len);
          s.insert(pick(s.size() + 1), span);
          break;
        }
        default:
          s.resize(at);
          break;
      }
    }
    ExpectSameAsParse(s);
    // A failed ASSERT returns only from ExpectSameAsParse, so the loop has to stop itself; failed
    // EXPECTs let the rounds go on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velka::kube
