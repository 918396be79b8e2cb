/*
 * Checks key-list parsing, registry entry validation and Secret redaction on small JSON documents.
 * Most tests run a table of cases and print the case's name or text on failure, so that a broken
 * row can be found. Expected error messages are compared in full, which ties the tests to the
 * exact wording and to the order in which fields are checked.
 */
#include "shared/expose/expose.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velka::expose {
namespace {

// Uses EXPECT because ASSERT returns without a value and so needs a void function. A text that
// doesn't parse fails the test but yields null, and the caller carries on with that.
Json J(std::string_view text) {
  auto j = ParseJson(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(ParseKeysTest, SplitsTrimsAndDropsEmptyParts) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The temporary vector is the range itself, so it lives until the loop ends. The last row has a
  // no-break space, an ideographic space and an em space around its keys: trimming covers Unicode
  // spaces, not just ASCII ones.
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {" , ,\t", {}},
           {"a", {"a"}},
           {" user , password ,, host ", {"user", "password", "host"}},
           {"b,a,b", {"b", "a", "b"}},
           {"a,\n", {"a"}},
           {",x", {"x"}},
           {"tls.crt, ca.crt", {"tls.crt", "ca.crt"}},
           {"\u00a0a\u3000,b\u2003", {"a", "b"}},
       }) {
    EXPECT_EQ(parseKeys(c.text), c.want) << "'" << c.text << "'";
  }
}

// Null `data` leaves the member out altogether, which is a different input from an empty object;
// the refusal cases below use both.
Json RegistryConfigMap(const Json& data, const std::string& ns = "shop", const std::string& name = "expose-db") {
  Json cm = {
      {"apiVersion", "v1"},
      {"kind", "ConfigMap"},
      {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"agent.quillmesh/expose-registry", "true"}}}}}};
  if (!data.is_null()) cm["data"] = data;
  return cm;
}

TEST(ParseRegistryEntryTest, ReadsTrimmedFields) {
  // The keys text splits into " user", " " and "password ", and the blank middle part is dropped.
  // The namespace "shop" comes from the helper's default.
  const Json cm = RegistryConfigMap(
      {{"secretName", "  db-creds \n"}, {"keys", " user, ,password "}, {"username", " app "}, {"owner", " team-a "}});
  auto entry = ParseRegistryEntry(&cm);
  ASSERT_TRUE(entry) << entry.error().Message();
  EXPECT_EQ(*entry, (RegistryEntry{"db-creds", {"user", "password"}, "app", "team-a", "shop"}));

  // Without a username the entry is still valid, and the field reads as an empty string.
  const Json no_user = RegistryConfigMap({{"secretName", "s"}, {"keys", "k"}, {"owner", "o"}});
  auto without = ParseRegistryEntry(&no_user);
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(without->Username, "");
}

TEST(ParseRegistryEntryTest, RefusesIncompleteEntriesInCheckOrder) {
  struct Case {
    std::string name;
    Json cm;
    std::string error;
  };
  // Rows with several faults expect the message of the first check that fails. An empty namespace
  // still appears in the prefix, as "/cm" with nothing before the slash. The number 3 under keys
  // reads as an empty string, which parses to no keys.
  const std::vector<Case> cases = {
      {"no data at all", RegistryConfigMap(nullptr), "registry configmap shop/expose-db: secretName is required"},
      {"blank secret name", RegistryConfigMap({{"secretName", "  "}, {"keys", "a"}, {"owner", "o"}}),
       "registry configmap shop/expose-db: secretName is required"},
      {"every field missing reports the first", RegistryConfigMap(Json::object()),
       "registry configmap shop/expose-db: secretName is required"},
      {"keys of commas only", RegistryConfigMap({{"secretName", "s"}, {"keys", " , ,"}, {"owner", "o"}}),
       "registry configmap shop/expose-db: keys is required (at least one data key)"},
      {"no owner", RegistryConfigMap({{"secretName", "s"}, {"keys", "a"}}),
       "registry configmap shop/expose-db: owner is required"},
      {"blank owner", RegistryConfigMap({{"secretName", "s"}, {"keys", "a"}, {"owner", "\t"}}),
       "registry configmap shop/expose-db: owner is required"},
      {"no namespace", RegistryConfigMap({{"secretName", "s"}, {"keys", "a"}, {"owner", "o"}}, "", "cm"),
       "registry configmap /cm: namespace is required"},
      {"values of another type read as missing", RegistryConfigMap({{"secretName", "s"}, {"keys", 3}, {"owner", "o"}}),
       "registry configmap shop/expose-db: keys is required (at least one data key)"},
  };
  for (const auto& c : cases) {
    auto entry = ParseRegistryEntry(&c.cm);
    ASSERT_FALSE(entry) << c.name;
    EXPECT_EQ(entry.error().Message(), c.error) << c.name;
  }
  // With no document there is no namespace or name to report, so this message has no such prefix.
  auto nil = ParseRegistryEntry(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "registry configmap is nil");
}

TEST(ValidateEntryTest, UsernameIsOptional) {
  EXPECT_TRUE(validateEntry("s", {"k"}, "", "o", "ns"));
  // Keys, owner and namespace are all missing here; the secret name passes, so the keys are
  // reported as the next in order.
  auto err = validateEntry("s", {}, "", "", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "keys is required (at least one data key)");
  // A namespace of one space is trimmed to nothing and refused like an empty one.
  err = validateEntry("s", {"k"}, "u", "o", " ");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "namespace is required");
}

TEST(KeysTest, ReadsTheAllowListAnnotation) {
  // Each of these four stops at a different point: no annotations, no such annotation, a value
  // that is a number, and no metadata. None is an error; each gives an empty list.
  EXPECT_TRUE(Keys(J(R"({"metadata":{"name":"s"}})")).empty());
  EXPECT_TRUE(Keys(J(R"({"metadata":{"annotations":{"other":"x"}}})")).empty());
  EXPECT_TRUE(Keys(J(R"({"metadata":{"annotations":{"agent.quillmesh/expose-keys":7}}})")).empty());
  EXPECT_TRUE(Keys(J(R"({})")).empty());
  // Order and the repeated "b" survive here; Redact removes repeats itself by putting the list
  // into a set.
  EXPECT_EQ(Keys(J(R"({"metadata":{"annotations":{"agent.quillmesh/expose-keys":" b ,a,,b"}}})")),
            (std::vector<std::string>{"b", "a", "b"}));
}

TEST(RedactTest, KeepsOnlyAllowedDataAndDropsWhatCarriesValues) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // In the third row the list "b,a" keeps a and b, while c goes because it isn't listed. The
  // last-applied text there holds a value of its own, so filtering `data` alone would still let it
  // out. The row without an allow list expects `data` to be gone, not left as an empty object.
  const std::vector<Case> cases = {
      {"allowed keys kept, repeats and missing keys ignored",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"n",
           "annotations":{"agent.quillmesh/expose-keys":"user,user,absent"}},
           "data":{"password":"cHc=","user":"dQ=="},"type":"Opaque"})",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"n",
           "annotations":{"agent.quillmesh/expose-keys":"user,user,absent"}},
           "data":{"user":"dQ=="},"type":"Opaque"})"},
      {"no allow list leaves no data",
       R"({"metadata":{"name":"s","labels":{"agent.quillmesh/expose":"true"}},"data":{"a":"YQ=="}})",
       R"({"metadata":{"name":"s","labels":{"agent.quillmesh/expose":"true"}}})"},
      {"stringData, managed fields and the last-applied record removed, other annotations kept",
       R"({"metadata":{"name":"s","managedFields":[{"manager":"kubectl"}],"uid":"u1",
           "annotations":{"agent.quillmesh/expose-keys":"b,a",
             "kubectl.kubernetes.io/last-applied-configuration":"{\"stringData\":{\"a\":\"secret\"}}","note":"n"}},
           "data":{"a":"YQ==","b":"Yg==","c":"Yw=="},"stringData":{"a":"secret"},"immutable":true})",
       R"({"metadata":{"name":"s","uid":"u1",
           "annotations":{"agent.quillmesh/expose-keys":"b,a","note":"n"}},
           "data":{"a":"YQ==","b":"Yg=="},"immutable":true})"},
      {"an annotation map holding only the last-applied record goes away",
       R"({"metadata":{"name":"s","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}},
           "data":{"a":"YQ=="}})",
       R"({"metadata":{"name":"s"}})"},
      {"no data at all", R"({"metadata":{"name":"s","annotations":{"agent.quillmesh/expose-keys":"a"}}})",
       R"({"metadata":{"name":"s","annotations":{"agent.quillmesh/expose-keys":"a"}}})"},
  };
  for (const auto& c : cases) {
    Json secret = J(c.in);
    Redact(secret);
    // Both sides are parsed into nlohmann::json, whose objects are sorted by key, so the order of
    // members can't make a case fail.
    EXPECT_EQ(nlohmann::json::parse(DumpJson(secret)), nlohmann::json::parse(c.want)) << c.name << "\n"
                                                                                      << DumpJson(secret);
  }
}

TEST(RedactTest, LeavesNonObjectsAlone) {
  // A default-constructed value is null, and Redact has to return before it looks up any member.
  Json null_value;
  Redact(null_value);
  EXPECT_TRUE(null_value.is_null());
  // No metadata means no allow list, so the data goes, and stringData goes with it although there
  // are no annotations to tidy up. What remains is an empty object.
  Json no_metadata = J(R"({"data":{"a":"YQ=="},"stringData":{"a":"x"}})");
  Redact(no_metadata);
  EXPECT_EQ(DumpJson(no_metadata), "{}");
}

}  // namespace
}  // namespace velka::expose
