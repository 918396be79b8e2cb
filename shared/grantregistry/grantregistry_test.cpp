/*
 * Pins down which registry values are accepted, what each entry then holds, and the error text for
 * those refused. Two tables drive ParseEntry, one of good values compared field by field and one
 * of bad values compared by message. A last test runs EntriesFromData on a mix of both, to show
 * that a bad value is reported under its key while the good ones still come through. The tests
 * need no fixture and share nothing.
 */
#include "shared/grantregistry/grantregistry.h"

#include <gtest/gtest.h>

namespace velka::grantregistry {
namespace {

TEST(ParseEntryTest, AcceptedValues) {
  struct Case {
    std::string name;
    std::string value;
    Entry want;
  };
  // In "a later member wins" the first state, "deleted", would be refused alone; the case passes
  // because the state is checked only after all members are decoded. The non-ASCII case ends in
  // U+00A0, two bytes in UTF-8, which must be trimmed for the check and still be present in the
  // result. The largest number is 2^63 - 1, the top of int64_t.
  const std::vector<Case> cases = {
      {"state alone", R"({"state":"granted"})", {.State = "granted"}},
      {"every state", R"({"state":"pending"})", {.State = "pending"}},
      {"revoking", R"({"state":"revoking"})", {.State = "revoking"}},
      {"throttled with reason", R"({"state":"throttled","reason":"breaker open"})",
       {.State = "throttled", .Reason = "breaker open"}},
      {"blanks kept as stored", "{\"state\":\" granted\\t\"}", {.State = " granted\t"}},
      {"non-ASCII white space trimmed for the test", "{\"state\":\"granted\u00a0\"}", {.State = "granted\u00a0"}},
      {"all fields",
       R"({"state":"pending","prNumber":42,"prUrl":"https://git/pr/42","branch":"grant/prod",)"
       R"("lastUpdate":"2024-05-01T10:00:00Z","payload":{"a":[1,2]},"extra":"ignored"})",
       {.State = "pending",
        .PRNumber = 42,
        .PRURL = "https://git/pr/42",
        .Branch = "grant/prod",
        .LastUpdate = "2024-05-01T10:00:00Z",
        .Payload = R"({"a":[1,2]})"}},
      {"keys matched without regard to case", R"({"STATE":"granted","PrNumber":7})",
       {.State = "granted", .PRNumber = 7}},
      {"a later member wins", R"({"state":"deleted","State":"granted"})", {.State = "granted"}},
      {"null leaves a field empty", R"({"state":"granted","branch":null})", {.State = "granted"}},
      {"largest pull request number", R"({"state":"granted","prNumber":9223372036854775807})",
       {.State = "granted", .PRNumber = 9223372036854775807}},
      {"surrounding white space", " \n{\"state\":\"granted\"}\n", {.State = "granted"}},
  };
  for (const auto& c : cases) {
    auto got = ParseEntry(c.value);
    // An assertion, not an expectation, since the lines below dereference `got`; a failure ends
    // the test and names the case.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    // Fields a case leaves out of `want` are compared too, with their defaults of 0 or empty text,
    // so a value that lands in the wrong field shows up.
    EXPECT_EQ(got->State, c.want.State) << c.name;
    EXPECT_EQ(got->PRNumber, c.want.PRNumber) << c.name;
    EXPECT_EQ(got->PRURL, c.want.PRURL) << c.name;
    EXPECT_EQ(got->Branch, c.want.Branch) << c.name;
    EXPECT_EQ(got->Reason, c.want.Reason) << c.name;
    EXPECT_EQ(got->LastUpdate, c.want.LastUpdate) << c.name;
    EXPECT_EQ(got->Payload, c.want.Payload) << c.name;
  }
}

TEST(ParseEntryTest, RefusedValues) {
  struct Case {
    std::string name;
    std::string value;
    std::string error;  // the whole text, or its beginning when `prefix_only`
    // Set for cases whose message ends in the JSON parser's own wording, which the test does not
    // fix.
    bool prefix_only = false;
  };
  // The null case fails on its state, not on its JSON: it decodes to a default entry with an empty
  // state. 9223372036854775808 is one past the int64_t range, so it is refused with its digits
  // quoted, just as 12.5 is, while the text "12" is named only by its type.
  const std::vector<Case> cases = {
      {"capitalised state", R"({"state":"Granted"})",
       R"(parse namespace-grant registry entry: unknown state "Granted")"},
      {"state outside the four", R"({"state":"deleted"})",
       R"(parse namespace-grant registry entry: unknown state "deleted")"},
      {"missing state", R"({"prNumber":3})", R"(parse namespace-grant registry entry: unknown state "")"},
      {"blank state", R"({"state":"  "})", R"(parse namespace-grant registry entry: unknown state "  ")"},
      {"state quoted with escapes", R"({"state":"a\"b\nc"})",
       R"(parse namespace-grant registry entry: unknown state "a\"b\nc")"},
      {"null value", "null", R"(parse namespace-grant registry entry: unknown state "")"},
      {"empty text", "", "parse namespace-grant registry entry: unexpected end of JSON input"},
      {"blanks only", "  \n", "parse namespace-grant registry entry: unexpected end of JSON input"},
      {"not JSON", "granted", "parse namespace-grant registry entry: ", true},
      {"trailing text", R"({"state":"granted"} x)", "parse namespace-grant registry entry: ", true},
      {"array", R"(["granted"])",
       "parse namespace-grant registry entry: json: cannot unmarshal array into Go value of type grantregistry.Entry"},
      {"state of the wrong type", R"({"state":true})",
       "parse namespace-grant registry entry: json: cannot unmarshal bool into Go struct field Entry.state of type "
       "string"},
      {"fractional pull request number", R"({"state":"granted","prNumber":12.5})",
       "parse namespace-grant registry entry: json: cannot unmarshal number 12.5 into Go struct field "
       "Entry.prNumber of type int64"},
      {"pull request number as text", R"({"state":"granted","prNumber":"12"})",
       "parse namespace-grant registry entry: json: cannot unmarshal string into Go struct field Entry.prNumber of "
       "type int64"},
      {"pull request number past 64 bits", R"({"state":"granted","prNumber":9223372036854775808})",
       "parse namespace-grant registry entry: json: cannot unmarshal number 9223372036854775808 into Go struct "
       "field Entry.prNumber of type int64"},
  };
  for (const auto& c : cases) {
    auto got = ParseEntry(c.value);
    ASSERT_FALSE(got.has_value()) << c.name;
    if (c.prefix_only) {
      // Searching backwards from position 0 can match only at the start, so this is a "starts
      // with" test.
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().Message();
      // Makes sure that some parser detail follows the prefix.
      EXPECT_GT(got.error().Message().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(EntriesFromDataTest, GoodEntriesAndRefusedValues) {
  // "stage" is valid JSON with an unknown state and "dev" is not JSON at all, so both ways of
  // being refused are covered; "qa" passes with its blanks kept.
  auto parsed = EntriesFromData({
      {"prod", R"({"state":"granted","prNumber":5})"},
      {"stage", R"({"state":"Granted"})"},
      {"dev", "not json"},
      {"qa", R"({"state":" pending "})"},
  });
  ASSERT_EQ(parsed.Entries.size(), 2u);
  EXPECT_EQ(parsed.Entries.at("prod").State, "granted");
  EXPECT_EQ(parsed.Entries.at("prod").PRNumber, 5);
  EXPECT_EQ(parsed.Entries.at("qa").State, " pending ");
  ASSERT_EQ(parsed.Errors.size(), 2u);
  // Looking the errors up by key keeps the test independent of their order in the vector.
  std::map<std::string, std::string> errors;
  for (const auto& e : parsed.Errors) errors[e.Key] = e.Err.Message();
  EXPECT_EQ(errors.at("stage"), R"(parse namespace-grant registry entry: unknown state "Granted")");
  EXPECT_EQ(errors.at("dev").rfind("parse namespace-grant registry entry: ", 0), 0u);

  // Empty data is not an error: both results are simply empty.
  auto empty = EntriesFromData({});
  EXPECT_TRUE(empty.Entries.empty());
  EXPECT_TRUE(empty.Errors.empty());
}

}  // namespace
}  // namespace velka::grantregistry
