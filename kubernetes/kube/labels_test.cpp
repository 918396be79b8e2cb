/*
 * Checks label selectors from their text form through to matching, along with the validation rules
 * for keys and values and the flat label storage. Most of the tests walk a table of cases, and
 * SCOPED_TRACE puts the current row into the failure message. An ASSERT_ stands where the
 * following lines would read a result that is not there and ends the whole test, while an EXPECT_
 * lets the remaining rows run. The tests share no state, so they can run alone or in any order.
 */
#include "kubernetes/kube/labels.h"

#include <algorithm>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velka::kube {
namespace {

using ::testing::HasSubstr;

TEST(ParseSelector, ParsesAndPrintsCanonically) {
  struct Case {
    std::string text;
    std::string canonical;
  };
  // Values come out sorted and without repeats, and the empty value sorts first: "x in (a,,b)"
  // holds "a", "" and "b" and prints as "(,a,b)". The "==" spelling survives printing, so it is
  // not folded into "=". The words "in" and "notin" are operators only by position, which is why
  // "in in (in,notin)" is a valid requirement on the key "in".
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"x=a", "x=a"},
      {"x==a", "x==a"},
      {"x!=a", "x!=a"},
      {"x = a", "x=a"},
      {"x=", "x="},
      {"x=,y=b", "x=,y=b"},
      {"x", "x"},
      {"!x", "!x"},
      {" ! x ", "!x"},
      {"x in (b,a,a)", "x in (a,b)"},
      {"x notin (a)", "x notin (a)"},
      {"x in ()", "x in ()"},
      {"x in (,a)", "x in (,a)"},
      {"x in (a,,b)", "x in (,a,b)"},
      {"x in (a,)", "x in (,a)"},
      {"x>1", "x>1"},
      {"z=1,a=2,m", "a=2,m,z=1"},
      {"in in (in,notin)", "in in (in,notin)"},
      {"x=in", "x=in"},
      {"example.com/app=web,app.kubernetes.io/name=db", "app.kubernetes.io/name=db,example.com/app=web"},
      {"changerequest.quillmesh/pending=true", "changerequest.quillmesh/pending=true"},
      {"a=b\t,\nc", "a=b,c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseSelector(c.text);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->String(), c.canonical);
    // The printed text has its requirements in key order, and selector equality compares them one
    // by one in stored order. For "z=1,a=2,m" the comparison therefore holds only if the first
    // parse already stored a, m, z.
    auto again = ParseSelector(s->String());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *s);
  }
}

TEST(ParseSelector, RefusesBadText) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Each row needs only a part of the message. The rows with 64 and 254 characters sit one past
  // the limits of 63 and 253. "x<-1" fails as a label value because of its leading "-", although
  // -1 is an integer. The last row passes its length of 5, since a plain literal would end at the
  // NUL and leave the valid "x=a".
  const std::vector<Case> cases = {
      {",", "found ',', expected: !, identifier, or 'end of string'"},
      {"x=a,", "found '', expected: identifier after ','"},
      {"x=a,,y", "found ',', expected: identifier after ','"},
      {"x=a y=b", "found 'y', expected: ',' or 'end of string'"},
      {"x y", "found 'y', expected: in, notin, =, ==, !=, gt, lt"},
      {"x in a", "found 'a' expected: '('"},
      {"x in (a", "found '', expected: ',' or ')'"},
      {"x in (a b)", "found 'b', expected: ',' or ')'"},
      {"x in (=)", "found '=', expected: ',', ')' or identifier"},
      {"x notin", "found '' expected: '('"},
      {"x==a==b", "found '==', expected: ',' or 'end of string'"},
      {"!x=a", "found '=', expected: ',' or 'end of string'"},
      {"x=(a)", "found '(', expected: identifier"},
      {"!", "found '', expected: identifier"},
      {"Bad Key=1", "expected: in, notin"},
      {"bad key", "expected: in, notin"},
      {"-x=a", "name part must consist of alphanumeric characters"},
      {"x-=a", "name part must consist of alphanumeric characters"},
      {"a/b/c=d", "a qualified name must consist of"},
      {"/x=a", "prefix part must be non-empty"},
      {"Example.com/x=a", "prefix part a lowercase RFC 1123 subdomain"},
      {"example.com/=a", "name part must be non-empty"},
      {std::string(64, 'k') + "=a", "name part must be no more than 63 characters"},
      {std::string(254, 'p') + "/x=a", "prefix part must be no more than 253 characters"},
      {"x=" + std::string(64, 'v'), "must be no more than 63 characters"},
      {"x=-v", "a valid label must be an empty string or consist of"},
      {"x=v_", "a valid label must be an empty string"},
      {"x in (a,b c)", "found 'c', expected: ',' or ')'"},
      {"x in (a,-b)", "a valid label must be"},
      {"x>a", "for 'Gt', 'Lt' operators, the value must be an integer"},
      {"x>", "for 'Gt', 'Lt' operators, the value must be an integer"},
      {"x<-1", "a valid label must be"},
      {std::string("x=a\0b", 5), "a valid label must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseSelector(c.text);
    // The streamed text is evaluated only when the assertion fails, so String() is called just
    // when a selector exists, and it shows what the bad text was taken for.
    ASSERT_FALSE(s.has_value()) << s->String();
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error_part));
  }
  // Problems inside one requirement name the requirement.
  EXPECT_THAT(ParseSelector("x=-v").error().Message(), ::testing::StartsWith("unable to parse requirement: "));
}

TEST(Selector, MatchesLabels) {
  // "empty" is present with no value, so that the rows can tell it from "missing", which is
  // absent: "empty=" matches and "missing=" does not.
  const Labels labels = {{"app", "web"}, {"tier", "front"}, {"replicas", "3"}, {"empty", ""},
                         {"example.com/team", "db"}};
  struct Case {
    std::string selector;
    bool matches;
  };
  // The negative operators "!=", "notin" and "!" match when the key is absent, while the others
  // need it to be there. Greater and less are strict: with replicas at 3, ">2" and "<4" match but
  // ">3" and "<3" do not. A value that is no integer, as in "app>1", gives no match rather than an
  // error.
  const std::vector<Case> cases = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"missing=web", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},
      {"app in (db,web)", true},
      {"app in (db)", false},
      {"missing in (x)", false},
      {"app notin (db)", true},
      {"app notin (web)", false},
      {"missing notin (x)", true},
      {"app", true},
      {"missing", false},
      {"!app", false},
      {"!missing", true},
      {"empty=", true},
      {"empty", true},
      {"empty in (,a)", true},
      {"missing=", false},
      {"replicas>2", true},
      {"replicas>3", false},
      {"replicas<4", true},
      {"replicas<3", false},
      {"app>1", false},
      {"missing<5", false},
      {"example.com/team=db", true},
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {"app,!missing,tier in (front),replicas>0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    auto s = ParseSelector(c.selector);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Matches(labels), c.matches);
    // The flat form an object keeps answers the same.
    EXPECT_EQ(s->Matches(LabelSet(labels)), c.matches);
  }
  // The bare braces pick the Labels overload, because a template parameter cannot be deduced from
  // them. The next line has to name LabelSet to reach the other one.
  EXPECT_TRUE(Selector::Everything().Matches({}));
  EXPECT_TRUE(Selector::Everything().Matches(LabelSet()));
  EXPECT_TRUE(Selector::Everything().Empty());
}

TEST(Selector, FromSetRequiresEveryPair) {
  auto s = SelectorFromSet({{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->String(), "a=1,b=2");
  // Labels beyond those in the set do not prevent a match, but a missing one does.
  EXPECT_TRUE(s->Matches({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_FALSE(s->Matches({{"a", "1"}}));
  EXPECT_TRUE(SelectorFromSet({})->Empty());
  EXPECT_FALSE(SelectorFromSet({{"bad key", "1"}}).has_value());
  EXPECT_FALSE(SelectorFromSet({{"k", "bad value"}}).has_value());
}

// A LabelSet reads like the map of its entries: in key order, the first of equal keys kept,
// whatever order they came in, and with empty keys or values and odd bytes as they are.
TEST(LabelSet, ReadsLikeTheMapOfItsEntries) {
  using Entries = std::vector<LabelSet::value_type>;
  struct Case {
    std::string name;
    Entries entries;
    Labels want;
  };
  // The entries are views, so these strings must outlive the checks below. The explicit length
  // keeps the NUL inside the key, and 300 characters are more than a single length byte could
  // count.
  const std::string nul("a\0b", 3);
  const std::string long_value(300, 'z');
  std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {{"app", "web"}}, {{"app", "web"}}},
      {"unsorted", {{"tier", "front"}, {"app", "web"}, {"b", ""}}, {{"app", "web"}, {"b", ""}, {"tier", "front"}}},
      {"first of equal keys", {{"app", "web"}, {"x", "1"}, {"app", "db"}}, {{"app", "web"}, {"x", "1"}}},
      {"empty key and odd bytes", {{"", "v"}, {nul, nul}, {"k", long_value}}, {{"", "v"}, {nul, nul}, {"k", long_value}}},
      {"sorted but for a repeat at the end", {{"a", "1"}, {"b", "2"}, {"b", "3"}}, {{"a", "1"}, {"b", "2"}}},
  };
  // Sixteen and more entries, backwards and with repeats: a small and a large set sort apart.
  const std::vector<std::string> keys = {"k00", "k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09",
                                         "k10", "k11", "k12", "k13", "k14", "k15", "k16", "k17", "k18", "k19"};
  for (size_t n : {15, 16, 17, 20}) {
    Case c{"backwards, " + std::to_string(n), {}, {}};
    // The test comes before the decrement, so the unsigned index runs from n-1 down to 0 without
    // wrapping.
    for (size_t i = n; i-- > 0;) {
      c.entries.emplace_back(keys[i], "first");
      // The repeat comes right after the first entry of its key, so a sort that swaps equal keys
      // would let "later" through. With n at 15, the keys 10, 5 and 0 repeat, giving 18 entries
      // for 15 labels.
      if (i % 5 == 0) c.entries.emplace_back(keys[i], "later");
      c.want.emplace(keys[i], "first");
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LabelSet set(c.entries);
    EXPECT_EQ(set, c.want);
    // Two LabelSets are equal when their buffers are, so building from a map and from unsorted
    // entries must give the same bytes.
    EXPECT_EQ(set, LabelSet(c.want));
    // The temporary vector selects the constructor that takes an rvalue, while `set` above used
    // the const reference one.
    EXPECT_EQ(set, LabelSet(Entries(c.entries)));
    EXPECT_EQ(set.size(), c.want.size());
    EXPECT_EQ(set.empty(), c.want.empty());
    Labels read;
    // The emplace fails on a key seen before, so this also shows that iteration yields no key
    // twice.
    for (const auto& [k, v] : set) EXPECT_TRUE(read.emplace(k, v).second);
    EXPECT_EQ(read, c.want);
    // The map `read` sorts what it is given and would hide a wrong order, so the two sequences are
    // also compared step by step.
    EXPECT_TRUE(std::equal(set.begin(), set.end(), c.want.begin(), c.want.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
    for (const auto& [k, v] : c.want) {
      ASSERT_TRUE(set.contains(k)) << k;
      EXPECT_EQ(set.find(k)->second, v);
      EXPECT_EQ(set.at(k), v);
    }
    // "zz" sorts after all the keys used here, " " before all but the empty one, and "ap" and
    // "appx" are a prefix and an extension of "app".
    for (std::string_view absent : {"zz", "ap", "appx", " "}) {
      EXPECT_FALSE(set.contains(absent)) << absent;
      EXPECT_EQ(set.find(absent), set.end());
      EXPECT_THROW((void)set.at(absent), std::out_of_range);
    }
  }
  EXPECT_NE(LabelSet(Labels{{"a", "1"}}), LabelSet(Labels{{"a", "2"}}));
  // The parentheses around the map keep the macro from splitting its argument at the comma between
  // the braced pairs.
  EXPECT_FALSE(LabelSet(Labels{{"a", "1"}}) == (Labels{{"a", "1"}, {"b", "2"}}));
}

TEST(Requirement, ValidatesValuesForTheOperator) {
  EXPECT_TRUE(Requirement::Make("a", Operator::kIn, {"x", "y"}).has_value());
  // An empty list is refused here, although the text "x in ()" parses.
  EXPECT_FALSE(Requirement::Make("a", Operator::kIn, {}).has_value());
  EXPECT_FALSE(Requirement::Make("a", Operator::kEquals, {"x", "y"}).has_value());
  EXPECT_FALSE(Requirement::Make("a", Operator::kExists, {"x"}).has_value());
  EXPECT_FALSE(Requirement::Make("a", Operator::kGreaterThan, {"1", "2"}).has_value());
  // The largest signed 64-bit integer is still accepted as a bound, and one more is refused.
  EXPECT_TRUE(Requirement::Make("a", Operator::kLessThan, {"9223372036854775807"}).has_value());
  EXPECT_FALSE(Requirement::Make("a", Operator::kLessThan, {"9223372036854775808"}).has_value());
  // Key and value are both bad, and the message then opens with a bracket.
  auto two = Requirement::Make("bad key", Operator::kEquals, {"bad value"});
  ASSERT_FALSE(two.has_value());
  EXPECT_THAT(two.error().Message(), ::testing::StartsWith("["));
}

// An empty list of problems means valid. The empty text is a fine value but not a key, a "/" is
// allowed only in keys, and an underscore may stand in a value but not in the prefix of a key.
TEST(Validation, KeysAndValues) {
  EXPECT_TRUE(IsQualifiedName("app").empty());
  EXPECT_TRUE(IsQualifiedName("a").empty());
  EXPECT_TRUE(IsQualifiedName("app.kubernetes.io/name").empty());
  EXPECT_TRUE(IsQualifiedName(std::string(63, 'x')).empty());
  EXPECT_FALSE(IsQualifiedName("").empty());
  EXPECT_FALSE(IsQualifiedName("a..b/x").empty());
  EXPECT_FALSE(IsQualifiedName("-a.b/x").empty());
  EXPECT_FALSE(IsQualifiedName("a_b/x").empty());
  EXPECT_TRUE(IsValidLabelValue("").empty());
  EXPECT_TRUE(IsValidLabelValue("A-b_c.9").empty());
  EXPECT_TRUE(IsValidLabelValue(std::string(63, 'v')).empty());
  EXPECT_FALSE(IsValidLabelValue(std::string(64, 'v')).empty());
  EXPECT_FALSE(IsValidLabelValue("a/b").empty());
  EXPECT_FALSE(IsValidLabelValue(".a").empty());
}

}  // namespace
}  // namespace velka::kube
