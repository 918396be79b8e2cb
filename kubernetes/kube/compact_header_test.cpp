/*
 * Fixes with handwritten texts which documents ReadCompactHeader takes and which it refuses, and
 * that objects built by ParseStored and ToTyped say what a full parse says. Accepted texts are
 * checked twice, once by dumping the parsed JSON and once against the header of a parsed Object.
 * For refused texts only the false result counts. The last two tests stay at the level of objects
 * and do not call the reader themselves.
 */
#include "kubernetes/kube/compact_header.h"

#include <gtest/gtest.h>

#include "kubernetes/kube/object.h"
#include "shared/base/json.h"

namespace velka::kube {
namespace {

// Texts this program writes: read without a tree, and writing them again gives the same bytes.
TEST(CompactHeaderTest, ReadsTheHeaderOfWrittenTexts) {
  const std::vector<std::string> written = {
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"n","resourceVersion":"7",)"
      R"("uid":"u","generateName":"a-","labels":{"app":"db","tier":"x"},"annotations":{"k":"v"}},)"
      R"("spec":{"n":[1,-2,0,true,false,null,[],{}],"s":"q\"b\\s\n\t\r\b\f\u0001\u001f/é€😀"}})",
      R"({})",
      R"({"metadata":{}})",
      R"({"kind":"Thing","spec":{"big":123456789012345678,"neg":-123456789012345678}})",
      R"({"metadata":{"name":"x"},"status":{"deep":[[[[{"a":[{"b":"c"}]}]]]]}})",
  };
  for (const auto& text : written) {
    // The views in h point into `text`, so they are good only as long as that string is.
    CompactHeader h;
    ASSERT_TRUE(ReadCompactHeader(text, h)) << text;
    auto doc = ParseJson(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(DumpJson(*doc), text);
    auto obj = Object::Parse(text);
    ASSERT_TRUE(obj.has_value()) << text;
    EXPECT_EQ(h.api_version, (*obj)->APIVersion()) << text;
    EXPECT_EQ(h.kind, (*obj)->Kind()) << text;
    EXPECT_EQ(h.namespace_name, (*obj)->Namespace()) << text;
    EXPECT_EQ(h.name, (*obj)->Name()) << text;
    EXPECT_EQ(h.resource_version, (*obj)->ResourceVersion()) << text;
    EXPECT_EQ(h.uid, (*obj)->UID()) << text;
    Labels labels(h.labels.begin(), h.labels.end());
    Labels annotations(h.annotations.begin(), h.annotations.end());
    EXPECT_EQ(labels, (*obj)->Labels()) << text;
    EXPECT_EQ(annotations, (*obj)->Annotations()) << text;
  }
}

// Anything that would not come back byte for byte, or whose header needs more than a view,
// is left to the ordinary parse.
TEST(CompactHeaderTest, RefusesWhatAParseWouldChangeOrWhatNeedsDecoding) {
  // Each pair is a label for the failure output and a text. The big objects step through the
  // duplicate check: in the sixteenth-member case k0 is compared with 15 stored keys; in the
  // seventeenth-member case the array is full, so its 16 keys move into the hash set and inserting
  // k0 fails; with 18 distinct keys first, k16 has already caused that move when k5 comes back.
  // generateName is not part of CompactHeader, yet its type is checked.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"not an object", R"([])"},
      {"empty", ""},
      {"space between members", R"({"a":1, "b":2})"},
      {"space around", R"( {"a":1})"},
      {"trailing bytes", R"({"a":1}x)"},
      {"unterminated", R"({"a":"b)"},
      {"duplicate member", R"({"a":1,"b":2,"a":3})"},
      {"duplicate member of a big object",
       R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"k10":0,"k11":0,)"
       R"("k12":0,"k13":0,"k14":0,"k15":0,"k16":0,"k17":0,"k5":1})"},
      {"seventeenth member repeats one of the first sixteen",
       R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"k10":0,"k11":0,)"
       R"("k12":0,"k13":0,"k14":0,"k15":0,"k0":1})"},
      {"sixteenth member repeats the first",
       R"({"k0":0,"k1":0,"k2":0,"k3":0,"k4":0,"k5":0,"k6":0,"k7":0,"k8":0,"k9":0,"k10":0,"k11":0,)"
       R"("k12":0,"k13":0,"k14":0,"k0":1})"},
      {"fraction", R"({"a":1.5})"},
      {"exponent", R"({"a":1e3})"},
      {"minus zero", R"({"a":-0})"},
      {"leading zero", R"({"a":01})"},
      {"integer past the parser's", R"({"a":12345678901234567890})"},
      {"escaped slash", R"({"a":"\/"})"},
      {"upper-case escape", R"({"a":"\u001F"})"},
      {"escape of a printable character", R"({"a":"\u0041"})"},
      {"long form of a short escape", R"({"a":"\u000a"})"},
      {"raw control character", std::string("{\"a\":\"\x01\"}")},
      {"invalid UTF-8", std::string("{\"a\":\"\xC3\x28\"}")},
      {"overlong UTF-8", std::string("{\"a\":\"\xC0\xAF\"}")},
      {"surrogate in UTF-8", std::string("{\"a\":\"\xED\xA0\x80\"}")},
      {"name that is no string", R"({"metadata":{"name":7}})"},
      {"null namespace", R"({"metadata":{"namespace":null}})"},
      {"kind that is no string", R"({"kind":1})"},
      {"metadata that is no object", R"({"metadata":"x"})"},
      {"label that is no string", R"({"metadata":{"labels":{"a":1}}})"},
      {"labels that are no object", R"({"metadata":{"labels":[]}})"},
      {"escaped name", R"({"metadata":{"name":"a\"b"}})"},
      {"escaped label key", R"({"metadata":{"labels":{"a\tb":"c"}}})"},
      {"duplicate label", R"({"metadata":{"labels":{"a":"b","a":"c"}}})"},
      {"generateName that is no string", R"({"metadata":{"generateName":false}})"},
  };
  for (const auto& [why, text] : refused) {
    // After a refusal the header may be partly filled: the duplicate label text has already stored
    // the pair a, b when the second a is met.
    CompactHeader h;
    EXPECT_FALSE(ReadCompactHeader(text, h)) << why;
  }
}

// A stored object read back through the header keeps its text and says what a full parse says.
TEST(CompactHeaderTest, StoredObjectKeepsItsTextAndHeader) {
  const std::string text =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"n","resourceVersion":"7",)"
      R"("uid":"u","labels":{"app":"db"}},"spec":{"nodeName":"é"}})";
  auto stored = ParseStored(text, &kinds::Pod());
  ASSERT_TRUE(stored.has_value());
  auto want = ToTyped(*Object::Parse(text), kinds::Pod());
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(stored->object->Text(), (*want)->Text());
  // Compared by address, so kinds::Pod() has to return the same object on each call.
  EXPECT_EQ(stored->object->Typed(), &kinds::Pod());
  EXPECT_EQ(stored->object->Labels(), (Labels{{"app", "db"}}));
  EXPECT_EQ(stored->name, "a");
  EXPECT_EQ(stored->namespace_name, "n");
  EXPECT_EQ(stored->resource_version, "7");
}

// Entering a cache checks a generic object's shape from its header alone; the typed form is
// the one a parse and check give, and a shape the header cannot vouch for is still refused.
TEST(CompactHeaderTest, TypedFormFromTheHeaderIsTheParsedOne) {
  // The reader takes the first text but refuses the second for the fraction in its spec; the "1.5"
  // among the annotations is a string and would pass. ToTyped has to succeed on both.
  const std::vector<std::string> texts = {
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","namespace":"n","labels":{"x":"y"}},"spec":{}})",
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"a","annotations":{"n":"1.5"}},"spec":{"f":1.5}})",
  };
  for (const auto& text : texts) {
    auto obj = Object::Parse(text);
    ASSERT_TRUE(obj.has_value());
    auto typed = ToTyped(*obj, kinds::Pod());
    ASSERT_TRUE(typed.has_value()) << text;
    EXPECT_EQ((*typed)->Typed(), &kinds::Pod());
    EXPECT_EQ((*typed)->Text(), (*obj)->Text());
    EXPECT_EQ((*typed)->Labels(), (*obj)->Labels());
  }
  auto bad = Object::Parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"labels":{"a":1}}})");
  // The generic parse accepts a number as a label; the refusal has to come from ToTyped.
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(ToTyped(*bad, kinds::Pod()).has_value());
}

}  // namespace
}  // namespace velka::kube
