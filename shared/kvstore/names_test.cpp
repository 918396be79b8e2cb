/*
 * Runs tables of valid and broken names through the key and bucket name rules. Each row's problem
 * text is compared exactly, then the matching Status function must succeed or fail in step with it
 * and put its own prefix before the same text. Both tables have a row at the length limit and one
 * a byte above it.
 */
#include "shared/kvstore/names.h"

#include <gtest/gtest.h>

namespace velka::kvstore {
namespace {

// Serves both tables; the problem is the bare text, without the prefix that CheckKey or
// CheckBucketName adds.
struct NameCase {
  std::string name;
  std::optional<std::string> problem;  // none: the name is valid
};

TEST(NamesTest, KeyRule) {
  const std::vector<NameCase> cases = {
      {"a", std::nullopt},
      {"a.b", std::nullopt},
      {"A-Z_0=9/x.y", std::nullopt},
      {"app.agent_records", std::nullopt},
      // The longest Kubernetes key: a 63-byte namespace and a 253-byte name.
      {std::string(63, 'n') + "/" + std::string(253, 'm'), std::nullopt},
      {std::string(kMaxKeyLength, 'k'), std::nullopt},
      {"", "empty"},
      {std::string(kMaxKeyLength + 1, 'k'), "1025 bytes, longer than 1024"},
      {std::string(5000, 'k'), "5000 bytes, longer than 1024"},
      {".a", R"(starts with ".")"},
      {"a.", R"(ends with ".")"},
      {".", R"(starts with ".")"},
      {"a..b", "empty token (\"..\")"},
      {"a*", R"(character "*" is not allowed)"},
      {"x.>", R"(character ">" is not allowed)"},
      {"a b", R"(character " " is not allowed)"},
      {"a\nb", R"(character "\n" is not allowed)"},
      {"a|b", R"(character "|" is not allowed)"},
      {"\xc3\xa4", R"(character "\xc3" is not allowed)"},
  };
  for (const auto& c : cases) {
    // Cuts the traced name, as one row is a key of 5000 bytes.
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(KeyProblem(c.name), c.problem);
    auto st = CheckKey(c.name);
    EXPECT_EQ(st.has_value(), !c.problem.has_value());
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid key: " + *c.problem);
    }
  }
}

TEST(NamesTest, BucketNameRule) {
  // The rows with ".", "/" and "=" hold characters that a key may contain and a bucket name may
  // not, so they fail if the two rules are ever merged.
  const std::vector<NameCase> cases = {
      {"a", std::nullopt},
      {"dapr-state", std::nullopt},
      {"proxy-0b6f3c1e-7d4a-4f7e-9a51-2c3d4e5f6a7b_apps_v1_deployments", std::nullopt},
      {std::string(kMaxBucketNameLength, 'b'), std::nullopt},
      {"", "empty"},
      {std::string(kMaxBucketNameLength + 1, 'b'), "253 bytes, longer than 252"},
      {"a.b", R"(character "." is not allowed)"},
      {"a/b", R"(character "/" is not allowed)"},
      {"a=b", R"(character "=" is not allowed)"},
      {"*", R"(character "*" is not allowed)"},
      {">", R"(character ">" is not allowed)"},
      {"a b", R"(character " " is not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(BucketNameProblem(c.name), c.problem);
    auto st = CheckBucketName(c.name);
    EXPECT_EQ(st.has_value(), !c.problem.has_value());
    if (!st) {
      EXPECT_EQ(st.error().Message(), "invalid bucket name: " + *c.problem);
    }
  }
}

}  // namespace
}  // namespace velka::kvstore
