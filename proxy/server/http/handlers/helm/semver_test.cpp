/*
 * Pins down which texts parse as versions, how they rank, how lists are sorted and what counts as
 * a release candidate. Parsing, sorting and candidate detection run through tables of rows;
 * precedence is checked by comparing each entry of an ascending chain with every entry. The
 * precedence test dereferences parse results unchecked, so the texts it uses must be valid.
 */
#include "proxy/server/http/handlers/helm/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velka::http::handlers::helm {
namespace {

TEST(SemVerTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre = {};
    std::string build = "";
  };
  // The two numbers near 18446744073709551615 sit on either side of the uint64_t limit. The last
  // row is 262 bytes long and is refused for its length alone: its zeros would otherwise read as
  // minor 0.
  const Case cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"v1.2.3", true, 1, 2, 3},
      {"1.2", true, 1, 2, 0},
      {"1", true, 1, 0, 0},
      {"1.0.0-rc.1", true, 1, 0, 0, {"rc", "1"}},
      {"1.0.0-beta-rc2", true, 1, 0, 0, {"beta-rc2"}},
      {"1.0.0-0.3.7", true, 1, 0, 0, {"0", "3", "7"}},
      {"1.0.0+build.5", true, 1, 0, 0, {}, "build.5"},
      {"1.0.0-alpha+001", true, 1, 0, 0, {"alpha"}, "001"},
      {"18446744073709551615.0.0", true, 18446744073709551615u, 0, 0},
      {"18446744073709551616.0.0", false},
      {"V1.2.3", false},
      {"", false},
      {"v", false},
      {"latest", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.x", false},
      {"1.0.0-", false},
      {"1.0.0-01", false},
      {"1.0.0-a..b", false},
      {"1.0.0+", false},
      {"1.0.0+a+b", false},
      {"1.0.0-a_b", false},
      {" 1.0.0", false},
      {"1." + std::string(260, '0'), false},
  };
  for (const auto& c : cases) {
    auto v = ParseSemVer(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->prerelease, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
  }
}

TEST(SemVerTest, PrecedenceFollowsTheStandardChain) {
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",     "1.0.0",
                                              "1.0.1",        "1.2.0",         "1.10.0",         "2.0.0"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      // Exact values are expected, though the header promises only the sign. Both orders of each
      // pair are tried, and each entry against itself.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareSemVer(*ParseSemVer(ascending[i]), *ParseSemVer(ascending[j])), want)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata is ignored, and neither a "v" nor a missing patch number affects equality.
  EXPECT_EQ(CompareSemVer(*ParseSemVer("1.0.0+a"), *ParseSemVer("1.0.0+b")), 0);
  EXPECT_EQ(CompareSemVer(*ParseSemVer("v1.0"), *ParseSemVer("1.0.0")), 0);
}

TEST(SemVerTest, SortNewestFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The second row's texts all rank as 1.0.0, so any reordering would reveal an unstable sort. In
  // the third, "B" comes last because upper-case letters have smaller byte values than lower-case
  // ones.
  const Case cases[] = {
      {"numeric, not text order; invalid last",
       {"1.9.0-rc.1", "latest", "1.9.0", "1.10.0"},
       {"1.10.0", "1.9.0", "1.9.0-rc.1", "latest"}},
      {"equal versions keep their order", {"1.0", "1.0.0+x", "v1.0.0", "1.0.0"}, {"1.0", "1.0.0+x", "v1.0.0", "1.0.0"}},
      {"invalid ones descend by bytes", {"b", "2.0.0", "a", "c", "B"}, {"2.0.0", "c", "b", "a", "B"}},
      {"duplicates stay", {"1.0.0", "2.0.0", "1.0.0"}, {"2.0.0", "1.0.0", "1.0.0"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = c.in;
    SortVersionsDescending(got);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SemVerTest, ReleaseCandidates) {
  struct Case {
    const char* version;
    bool rc;
  };
  // The hyphen is required, so "rc" and "1.0.0-src" do not count. Build metadata does:
  // "+build-rc1" contains "-rc".
  const Case cases[] = {
      {"2.0.0-rc.1", true}, {"2.0.0-RC1", true},   {"1.0.0-beta-rc2", true}, {"1.0.0+build-rc1", true},
      {"2.0.0-beta.1", false}, {"1.0.0-src", false}, {"1.0.0", false},        {"rc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRCVersion(c.version), c.rc) << c.version;
}

}  // namespace
}  // namespace velka::http::handlers::helm
