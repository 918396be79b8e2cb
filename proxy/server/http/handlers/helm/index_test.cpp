/*
 * Checks how a chart repository's index is addressed, parsed and searched for an archive. Each
 * test runs a table of rows through one function, and a row with `fails` set expects an error,
 * whose text is compared, instead of a value. Addressing, parsing and joining work on text alone,
 * while ResolveChartURL talks to a RepoServer whose pages are put in place before the rows run.
 * Listing flattens parsed charts, so one string comparison covers chart order, version order and
 * application versions together.
 */
#include "proxy/server/http/handlers/helm/index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/server/http/handlers/helm/helm_test_util.h"

namespace velka::http::handlers::helm {
namespace {

TEST(IndexTest, IndexURL) {
  struct Case {
    const char* repo;
    const char* want;
  };
  // Trailing slashes are stripped however many there are, so "stable///" and "stable" give the
  // same address. The last row shows that the work is purely textual: the query is not split off,
  // and "/index.yaml" lands behind "?t=1".
  const Case cases[] = {
      {"https://charts.example/stable", "https://charts.example/stable/index.yaml"},
      {"https://charts.example/stable/", "https://charts.example/stable/index.yaml"},
      {"https://charts.example/stable///", "https://charts.example/stable/index.yaml"},
      {"https://charts.example", "https://charts.example/index.yaml"},
      {"http://h/r?t=1", "http://h/r?t=1/index.yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexURL(c.repo), c.want) << c.repo;
}

// A listing as compact text: "name: v1 v2 [v1=app1 ...]; ...".
std::string Listing(const std::vector<ChartVersions>& charts) {
  std::string out;
  for (const auto& c : charts) {
    if (!out.empty()) out += "; ";
    out += c.name + ":";
    for (const auto& v : c.versions) out += " " + v;
    if (!c.appVersions.empty()) {
      out += " [";
      bool first = true;
      // The map walks in byte order of the version text, not newest first. 1.10.0 still precedes
      // 1.9.0 here, because "1" sorts below "9" at the third character.
      for (const auto& [v, app] : c.appVersions) {
        out += (first ? "" : " ") + v + "=" + app;
        first = false;
      }
      out += "]";
    }
  }
  return out;
}

TEST(IndexTest, ParseChartIndex) {
  struct Case {
    const char* name;
    const char* index;
    bool include_rc;
    const char* want;  // Listing, or the start of the error
    bool fails = false;
  };
  // In the first row 1.10.0 ranks above 1.9.0 by number, the unparsable "latest" comes last, and
  // the dropped candidate takes its application version with it. In the row of duplicates all
  // three 1.0.0 entries stay in the list but share one map key: "uno" replaces "one", and the
  // third entry, having no appVersion, leaves "uno" in place. Unquoted numbers keep their written
  // text, so 1.0 is not shortened to 1. An absent or null `entries` gives an empty listing, not an
  // error.
  const Case cases[] = {
      {"sorted charts and versions",
       "apiVersion: v1\nentries:\n"
       "  zeta:\n  - version: 0.1.0\n"
       "  alpha:\n  - version: 1.9.0\n    appVersion: '1.9'\n  - version: 1.10.0\n    appVersion: 1.10\n"
       "  - version: latest\n  - version: 1.9.0-rc.1\n    appVersion: rc\n"
       "generated: 2024-01-01T00:00:00Z\n",
       false, "alpha: 1.10.0 1.9.0 latest [1.10.0=1.10 1.9.0=1.9]; zeta: 0.1.0"},
      {"release candidates kept on request",
       "entries:\n  alpha:\n  - version: 1.9.0-rc.1\n  - version: latest\n  - version: 1.9.0\n  - version: 1.10.0\n",
       true, "alpha: 1.10.0 1.9.0 1.9.0-rc.1 latest"},
      {"a chart of candidates only is left out",
       "entries:\n  a:\n  - version: 2.0.0-RC1\n  - version: 2.0.0-rc.2\n  b:\n  - version: 1.0.0\n", false,
       "b: 1.0.0"},
      {"the same with candidates", "entries:\n  a:\n  - version: 2.0.0-rc.2\n  - version: 2.0.0\n", true,
       "a: 2.0.0 2.0.0-rc.2"},
      {"empty versions, empty lists and duplicates",
       "entries:\n  a:\n  - version: ''\n  - appVersion: x\n  - version: 1.0.0\n    appVersion: one\n"
       "  - version: 1.0.0\n    appVersion: uno\n  - version: 1.0.0\n  b: []\n  c:\n  d:\n  - null\n",
       false, "a: 1.0.0 1.0.0 1.0.0 [1.0.0=uno]"},
      {"numbers keep their text", "entries:\n  a:\n  - version: 1.0\n  - version: 2\n", false, "a: 2 1.0"},
      {"empty appVersion gives no entry", "entries:\n  a:\n  - version: 1.0.0\n    appVersion: ''\n", false,
       "a: 1.0.0"},
      {"no entries", "apiVersion: v1\n", false, ""},
      {"null entries", "entries:\n", false, ""},
      {"empty body", "", false, ""},
      {"names in byte order", "entries:\n  b: [{version: 1.0.0}]\n  B: [{version: 1.0.0}]\n  a: [{version: 1.0.0}]\n",
       false, "B: 1.0.0; a: 1.0.0; b: 1.0.0"},
      {"an HTML page", "<html>\n<body>oops</body>\n</html>\n", false, "yaml:", true},
      {"not YAML", "entries: [unclosed\n", false, "yaml:", true},
      {"entries a list", "entries: [a, b]\n", false, "yaml: entries is not a map", true},
      {"a chart a map", "entries:\n  a: {version: 1}\n", false, "yaml: the entries of a chart are not a list", true},
      {"a version a map", "entries:\n  a:\n  - version: {x: 1}\n", false, "yaml: an entry's version is not text",
       true},
      {"an entry a list", "entries:\n  a:\n  - [1]\n", false, "yaml: an entry of a chart is not a map", true},
  };
  for (const auto& c : cases) {
    auto got = parseChartIndex(c.index, c.include_rc);
    if (c.fails) {
      // ASSERT, not EXPECT, because the next line reads the error, which exists only when the call
      // failed. It ends the whole test, so rows after a wrong one do not run.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Listing(*got), c.want) << c.name;
  }
}

TEST(IndexTest, JoinRepositoryURL) {
  struct Case {
    const char* repo;
    const char* relative;
    const char* want;  // or the error
    bool fails = false;
  };
  const Case cases[] = {
      {"https://h/stable", "mychart-1.2.3.tgz", "https://h/stable/mychart-1.2.3.tgz"},
      {"https://h/stable/", "mychart-1.2.3.tgz", "https://h/stable/mychart-1.2.3.tgz"},
      {"https://h/stable", "/mychart-1.2.3.tgz", "https://h/stable/mychart-1.2.3.tgz"},
      {"https://h", "mychart-1.2.3.tgz", "https://h/mychart-1.2.3.tgz"},
      {"https://h/", "./charts/m.tgz", "https://h/charts/m.tgz"},
      {"https://h/a/b", "../m.tgz", "https://h/a/m.tgz"},
      {"https://h/a", "../../../m.tgz", "https://h/m.tgz"},
      {"https://h/stable", "//evil.example/m.tgz", "https://h/stable/evil.example/m.tgz"},
      {"https://h/stable", "HTTPS://other/m.tgz", "https://h/stable/HTTPS:/other/m.tgz"},
      {"https://user:pw@h:8443/r?token=1#frag", "m.tgz", "https://user:pw@h:8443/r/m.tgz"},
      {"https://h/my%20repo", "a b?.tgz", "https://h/my%20repo/a%20b%3F.tgz"},
      {"http://[::1]:8080/r", "m.tgz", "http://[::1]:8080/r/m.tgz"},
      {"http://[::1/r", "m.tgz", "parse \"http://[::1/r\": missing ']' in host", true},
      {"://h/r", "m.tgz", "parse \"://h/r\": missing protocol scheme", true},
      {"https://h/%zz", "m.tgz", "parse \"https://h/%zz\": invalid URL escape \"%zz\"", true},
      {"https://h/r\n", "m.tgz", "parse \"https://h/r\n\": invalid control character in URL", true},
  };
  for (const auto& c : cases) {
    auto got = joinRepositoryURL(c.repo, c.relative);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.repo;
      EXPECT_EQ(got.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.repo << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.repo << " + " << c.relative;
  }
}

TEST(IndexTest, ResolveChartURL) {
  testutil::RepoServer repo;
  repo.Start();
  // Version 1.0.0 is listed twice and its first entry has two URLs, so the test can tell that the
  // first entry and its first URL win. Version 3.0.0 has no URL and the chart "empty" has no
  // entry, which lead to two different errors.
  repo.Put("/stable/index.yaml",
           "entries:\n"
           "  demo:\n"
           "  - version: 1.0.0\n    urls: [demo-1.0.0.tgz, https://mirror.example/demo-1.0.0.tgz]\n"
           "  - version: 1.0.0\n    urls: [second-entry.tgz]\n"
           "  - version: v2.0.0\n    urls: [https://cdn.example/demo-2.tgz]\n"
           "  - version: 3.0.0\n    urls: []\n"
           "  - version: 4.0.0\n    urls: [/abs/demo-4.tgz]\n"
           "  - version: 5.0.0\n    urls: [http://127.0.0.1:1/demo-5.tgz]\n"
           "  empty: []\n");
  repo.Put("/broken/index.yaml", "entries: [unclosed\n");
  const std::string base = repo.URL("/stable");

  struct Case {
    std::string repo_url;
    const char* chart;
    const char* version;
    std::string want;  // the URL, or the start of the error
    bool fails = false;
  };
  // Versions match by exact text, not by precedence: "2.0.0" does not find "v2.0.0", and "1.0"
  // does not find 1.0.0. Chart names are case-sensitive too. "/abs/demo-4.tgz" is placed below the
  // repository's path instead of the host's root, whereas an http or https URL comes back
  // unchanged.
  const Case cases[] = {
      {base, "demo", "1.0.0", base + "/demo-1.0.0.tgz"},
      {base + "//", "demo", "1.0.0", base + "/demo-1.0.0.tgz"},
      {base, "demo", "v2.0.0", "https://cdn.example/demo-2.tgz"},
      {base, "demo", "4.0.0", base + "/abs/demo-4.tgz"},
      {base, "demo", "5.0.0", "http://127.0.0.1:1/demo-5.tgz"},
      {base, "demo", "2.0.0", "chart version not found", true},
      {base, "demo", "1.0", "chart version not found", true},
      {base, "Demo", "1.0.0", "chart not found", true},
      {base, "empty", "1.0.0", "chart not found", true},
      {base, "demo", "3.0.0", "no download URLs for chart version", true},
      {repo.URL("/broken"), "demo", "1.0.0", "parse index.yaml: yaml:", true},
      {repo.URL("/missing"), "demo", "1.0.0",
       "fetch index.yaml: GET " + repo.URL("/missing/index.yaml") + ": status 404: no such file", true},
  };
  for (const auto& c : cases) {
    auto got = resolveChartURL(c.repo_url, c.chart, c.version);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << c.chart << " " << c.version;
      EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.chart << " " << c.version << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace velka::http::handlers::helm
