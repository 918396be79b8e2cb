/*
 * Checks the YAML reader through its public functions: how scalars are typed, how anchors and
 * merges resolve, which input is refused, and that the caps on size, depth and alias expansion
 * hold. Most tests run small texts through ToJson and compare with expected JSON. The cap tests
 * build their hostile documents in code and often check the message too, to be sure the intended
 * limit was the one that fired.
 */
#include "shared/yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velka::yaml {
namespace {

// Dereferences without a check, so the text must be valid JSON.
Json J(std::string_view text) { return *ParseJson(text); }

TEST(YamlTest, ScalarTyping) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"v: text", R"({"v":"text"})"},
      {"v: 'true'", R"({"v":"true"})"},
      {"v: \"123\"", R"({"v":"123"})"},
      {"v: true", R"({"v":true})"},
      {"v: yes", R"({"v":true})"},
      {"v: On", R"({"v":true})"},
      {"v: n", R"({"v":false})"},
      {"v: OFF", R"({"v":false})"},
      {"v: tRUE", R"({"v":"tRUE"})"},
      {"v: null", R"({"v":null})"},
      {"v: ~", R"({"v":null})"},
      {"v:", R"({"v":null})"},
      {"v: ''", R"({"v":""})"},
      {"v: 42", R"({"v":42})"},
      {"v: -7", R"({"v":-7})"},
      {"v: +7", R"({"v":7})"},
      {"v: 1_000", R"({"v":1000})"},
      {"v: 0x1F", R"({"v":31})"},
      {"v: 0o17", R"({"v":15})"},
      {"v: 017", R"({"v":15})"},
      {"v: 0b101", R"({"v":5})"},
      {"v: 08", R"({"v":8})"},
      {"v: 1.5", R"({"v":1.5})"},
      {"v: 1.0", R"({"v":1})"},
      {"v: 1e3", R"({"v":1000})"},
      {"v: .5", R"({"v":0.5})"},
      {"v: 18446744073709551615", R"({"v":18446744073709551615})"},
      {"v: -9223372036854775808", R"({"v":-9223372036854775808})"},
      {"v: 1.2.3", R"({"v":"1.2.3"})"},
      {"v: 2024-01-01", R"({"v":"2024-01-01"})"},
      {"v: 10Gi", R"({"v":"10Gi"})"},
      {"v: !!str 5", R"({"v":"5"})"},
      {"v: |\n  line\n", R"({"v":"line\n"})"},
      {"v: >-\n  a\n  b\n", R"({"v":"a b"})"},
      {"v: [1, 'x', {a: b}]", R"({"v":[1,"x",{"a":"b"}]})"},
      {"1: a\ntrue: b\n1.5: c", R"({"1":"a","true":"b","1.5":"c"})"},
      {"y: 1\nn: 2", R"({"true":1,"false":2})"},  // YAML 1.1 booleans as keys
      {"- a\n- b", R"(["a","b"])"},
      {"", "null"},
      {"# only a comment\n", "null"},
  };
  for (const auto& c : cases) {
    auto got = ToJson(c.yaml);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
    // Both sides are printed by the same function, so formatting cannot differ, but the order of
    // keys counts.
    EXPECT_EQ(DumpJson(*got), DumpJson(J(c.json))) << c.yaml;
  }
}

TEST(YamlTest, AnchorsAliasesAndMerges) {
  // In m the written w: 3 beats the merged w: 2 although "<<" comes first, and x follows it
  // because merges are applied last. In l the first merged mapping supplies p: 1, and the second
  // adds only q.
  auto got = ToJson("base: &b {x: 1, w: 2}\nref: *b\nm:\n  <<: *b\n  w: 3\nl:\n  <<: [{p: 1}, {p: 2, q: 2}]\n");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(DumpJson(*got),
            R"({"base":{"x":1,"w":2},"ref":{"x":1,"w":2},"m":{"w":3,"x":1},"l":{"p":1,"q":2}})");
}

TEST(YamlTest, JsonIsReadAsJson) {
  // Leading blanks must not hide the brace from the JSON check. The key z stays ahead of a, so
  // input order is kept.
  auto got = ToJson(R"(  {"kind":"Pod","n":1.5,"s":"yes","o":{"z":1,"a":2}})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(DumpJson(*got), R"({"kind":"Pod","n":1.5,"s":"yes","o":{"z":1,"a":2}})");
  // A flow mapping that is not JSON is read as YAML.
  auto flow = ToJson("{kind: Pod, v: yes}");
  ASSERT_TRUE(flow.has_value());
  EXPECT_EQ(DumpJson(*flow), R"({"kind":"Pod","v":true})");
}

TEST(YamlTest, Errors) {
  const char* bad[] = {
      "a: b: c",
      "key: [unclosed",
      "v: .inf",
      "? [a, b]\n: c",
      "~: x",
      "m:\n  <<: 5\n",
  };
  // The texts fail at different stages: the first two in the parser, .inf for want of a JSON form,
  // the next two because a sequence or null cannot be a key, and the last because a number cannot
  // be merged.
  for (const char* text : bad) {
    auto got = ToJson(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
  auto err = ToJson("a: b: c");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("yaml: line 1: ", 0), 0u) << err.error().Message();
}

TEST(YamlTest, SizeCap) {
  // With a cap of 10 bytes, the texts of 26 and 22 bytes are refused and the one of 4 passes.
  Limits small;
  small.max_bytes = 10;
  EXPECT_FALSE(ToJson("key: value longer than ten", small).has_value());
  EXPECT_FALSE(ParseJsonLimited(R"({"key":"value longer"})", small).has_value());
  EXPECT_TRUE(ToJson("k: v", small).has_value());
}

// The classic exponential alias document: ten levels, each ten aliases of the one below,
// would expand to 10^10 scalars. It is rejected after at most its own size in nodes.
std::string BillionLaughs() {
  std::string doc = "a0: &a0 [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // Each line names the one before it ten times, so the second reads "a1: &a1 [*a0,*a0,...]".
    for (int k = 0; k < 10; ++k) doc += (k ? "," : "") + prev;
    doc += "]\n";
  }
  return doc;
}

TEST(YamlTest, AliasBombRejected) {
  std::string doc = BillionLaughs();
  // The document has 520 bytes, which allows 10,520 nodes by default. The root with a0, a1 and a2
  // takes 1 + 12 + 112 + 1,112 = 1,237 nodes; a3 would need 11,112 more, so the conversion stops
  // inside it.
  auto got = ToJson(doc);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Message().find("alias expansion limit"), std::string::npos) << got.error().Message();
  auto all = ToJsonAll(doc + "---\nx: 1\n");
  EXPECT_FALSE(all.has_value());

  // A long scalar repeated through aliases is bounded by bytes, not only nodes.
  std::string wide = "a: &a \"" + std::string(200'000, 'x') + "\"\nb: [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n";
  // This makes at most 15 nodes, so only bytes can stop it. The text of 200,053 bytes allows
  // 1,248,629, enough for six copies of the 200,000-byte scalar but not for a seventh.
  auto w = ToJson(wide);
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().Message().find("alias expansion limit"), std::string::npos);

  // Moderate alias use stays within the allowance.
  EXPECT_TRUE(ToJson("a: &a {x: 1}\nb: [*a, *a, *a]\n").has_value());
}

TEST(YamlTest, DeepNestingRejected) {
  const int n = 20'000;
  std::string flow(n, '[');
  flow += std::string(n, ']');
  EXPECT_FALSE(ToJson(flow).has_value());  // JSON-looking and YAML flow both refused
  EXPECT_FALSE(ParseJsonLimited(flow).has_value());

  std::string block;
  // Each line is indented one space more than the last, giving 1000 nested mappings.
  for (int i = 0; i < 1000; ++i) block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  // The text has 502,500 bytes; this makes sure the size cap is not what refuses it.
  ASSERT_LT(block.size(), Limits().max_bytes);
  auto b = ToJson(block);
  ASSERT_FALSE(b.has_value());
  // This is the wording for the library's own recursion guard, which acts while parsing, before
  // Convert could report its 512 levels.
  EXPECT_EQ(b.error().Message(), "yaml: document nested too deeply");

  std::string json_deep;
  // 600 levels lie just past the default cap of 512, and the text is valid JSON otherwise, so
  // depth alone is at fault.
  for (int i = 0; i < 600; ++i) json_deep += R"({"a":)";
  json_deep += "1" + std::string(600, '}');
  auto j = ParseJsonLimited(json_deep);
  ASSERT_FALSE(j.has_value());
  EXPECT_NE(j.error().Message().find("nested deeper than 512"), std::string::npos);

  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJsonLimited(R"({"s":"[[[[[[[[[[[[[[[[[[[[[["})").has_value());
  std::string ok;
  // At 100 levels the same shape is accepted, with null as the innermost value.
  for (int i = 0; i < 100; ++i) ok += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  EXPECT_TRUE(ToJson(ok).has_value());
}

TEST(YamlTest, AllDocuments) {
  // Nothing stands between the two separators, yet that counts as a document and gives null.
  auto docs = ToJsonAll("a: 1\n---\n---\nb: two\n");
  ASSERT_TRUE(docs.has_value()) << docs.error().Message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(DumpJson((*docs)[0]), R"({"a":1})");
  EXPECT_TRUE((*docs)[1].is_null());
  EXPECT_EQ(DumpJson((*docs)[2]), R"({"b":"two"})");
}

TEST(YamlTest, ScalarsAsText) {
  Limits text;
  // This also turns off the JSON shortcut, so the last case, though valid JSON, goes through the
  // YAML reader and keeps 1.0 as written. Likewise the key 1.10 does not shrink to 1.1.
  text.scalars_as_text = true;
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"v: 1.0", R"({"v":"1.0"})"},
      {"v: 0x1F", R"({"v":"0x1F"})"},
      {"v: yes", R"({"v":"yes"})"},
      {"v: 'null'", R"({"v":"null"})"},
      {"v: null", R"({"v":null})"},
      {"v: ~", R"({"v":null})"},
      {"v:", R"({"v":null})"},
      {"v: .inf", R"({"v":".inf"})"},
      {"1.10: [2, true]", R"({"1.10":["2","true"]})"},
      {R"({"v": 1.0, "w": [true, null]})", R"({"v":"1.0","w":["true",null]})"},
  };
  for (const auto& c : cases) {
    auto got = ToJson(c.yaml, text);
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(*got, J(c.json)) << c.yaml;
  }
}

TEST(YamlTest, ForEachDocumentHandsOverDocumentsBeforeABadOne) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<const char*> docs;  // JSON of the documents handed over
    bool fails;
  };
  const Case cases[] = {
      {"all good", "a: 1\n---\n---\nb: two\n", {R"({"a":1})", "null", R"({"b":"two"})"}, false},
      {"empty stream", "", {}, false},
      {"syntax error in the second", "a: 1\n---\nb: [unclosed\n---\nc: 3\n", {R"({"a":1})"}, true},
      {"map key in the second", "a: 1\n---\n{{ if .x }}\nb: 2\n", {R"({"a":1})"}, true},
      {"anchors and merge keys", "base: &b {x: 1}\nuse:\n  <<: *b\n  z: 2\n",
       {R"({"base":{"x":1},"use":{"z":2,"x":1}})"}, false},
  };
  for (const auto& c : cases) {
    std::vector<Json> seen;
    // Keeps whatever is handed over, so the documents before a failure can be checked even when
    // the call returns an error.
    Status st = ForEachDocument(c.yaml, [&](Json doc) {
      seen.push_back(std::move(doc));
      return true;
    });
    EXPECT_EQ(!st.has_value(), c.fails) << c.name;
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(seen.size(), c.docs.size()) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], J(c.docs[i])) << c.name << " #" << i;
  }

  int calls = 0;
  // The first call makes the counter 1, and 1 < 1 is false, so the walk ends there and still
  // reports success.
  EXPECT_TRUE(ForEachDocument("a: 1\n---\nb: 2\n", [&](Json) { return ++calls < 1; }).has_value());
  EXPECT_EQ(calls, 1);
}

TEST(YamlTest, ForEachDocumentKeepsTheCaps) {
  // An alias bomb spread over documents still hits the one budget of the stream.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // prev trails name by one letter, so b lists a ten times, c lists b, and so on. Fully expanded,
  // a holds 10 scalars and h would hold 10^8.
  for (char name = 'b'; name <= 'h'; ++name, ++prev) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
  }
  Status st = ForEachDocument(bomb, [](Json) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("alias expansion"), std::string::npos) << st.error().Message();

  // 600 nested sequences, again beyond the default depth of 512.
  std::string deep(600, '[');
  EXPECT_FALSE(ForEachDocument(deep + std::string(600, ']'), [](Json) { return true; }).has_value());
}

}  // namespace
}  // namespace velka::yaml
