/*
 * Feeds the chart loader archives built from lists of entries and checks what it keeps, what it
 * leaves out and what it refuses. One test loads a full chart and looks at each part of the
 * result, one covers absent and empty optional files, and one runs a table of bad archives against
 * the error each must give. The cap cases pass small ArchiveLimits, so a few thousand bytes are
 * enough to cross them.
 */
#include "proxy/server/http/handlers/helm/chart_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/server/http/handlers/helm/helm_test_util.h"

namespace velka::http::handlers::helm {
namespace {

using testutil::File;
using testutil::MakeTgz;
using testutil::TarEntry;

// appVersion is left unquoted on purpose: read as a number it would lose its last zero.
constexpr const char* kChartYaml = "apiVersion: v2\nname: demo\nversion: 1.2.3\nappVersion: 1.10\n"
                                   "description: A demo chart\n";

// Keeps the order of the files, so comparing the result also checks that archive order is
// preserved.
std::vector<std::string> Paths(const std::vector<ChartFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

TEST(ChartLoaderTest, LoadsTheChartDirectory) {
  // Besides plain files the list holds a directory, a name with backslashes, a name with "." and
  // an empty segment, two subchart entries and two kinds of links, each of which takes its own way
  // through the loader.
  std::vector<TarEntry> entries = {
      {"demo", "", TarEntry::Kind::kDir},
      File("demo/Chart.yaml", kChartYaml),
      File("demo/values.yaml", "replicas: 3\nratio: 0.5\nimage:\n  tag: v1\n  ports: [80, 443]\n"),
      File("demo/values.schema.json", R"({"type":"object"})"),
      File("demo/templates/deploy.yaml", "kind: Deployment\n"),
      File("demo\\templates\\svc.yaml", "kind: Service\n"),
      File("demo/crds/crd.yaml", "kind: CustomResourceDefinition\n"),
      File("demo/README.md", "# demo\n"),
      File("demo/charts/sub/Chart.yaml", "name: sub\nversion: 0.1.0\n"),
      File("demo/charts/sub-0.1.0.tgz", "not read"),
      {"demo/link.yaml", "", TarEntry::Kind::kSymlink, "/etc/passwd"},
      {"demo/hard.yaml", "", TarEntry::Kind::kHardlink, "demo/README.md"},
      File("demo/./templates//notes.txt", "notes"),
  };
  auto chart = LoadChartArchive(MakeTgz(entries));
  ASSERT_TRUE(chart.has_value()) << chart.error().Message();
  EXPECT_EQ(chart->metadata.name, "demo");
  EXPECT_EQ(chart->metadata.version, "1.2.3");
  EXPECT_EQ(chart->metadata.appVersion, "1.10");  // an unquoted number keeps its text
  EXPECT_EQ(chart->metadata.description, "A demo chart");
  EXPECT_EQ(chart->schema, R"({"type":"object"})");
  // svc.yaml and notes.txt are here only if their separators were normalised before the
  // "templates/" prefix was tested.
  EXPECT_EQ(Paths(chart->templates),
            (std::vector<std::string>{"templates/deploy.yaml", "templates/svc.yaml", "templates/notes.txt"}));
  // The subchart entries, the directory and both links must be missing; the hard link to README.md
  // does not add a second copy.
  EXPECT_EQ(Paths(chart->files), (std::vector<std::string>{"crds/crd.yaml", "README.md"}));
  EXPECT_EQ(chart->templates[0].data, "kind: Deployment\n");

  // Every number of the values is a floating-point one.
  ASSERT_TRUE(chart->values.is_object());
  // replicas and ports are written as whole numbers in the YAML, so these checks fail if the
  // conversion is skipped or does not reach nested lists.
  EXPECT_TRUE(chart->values["replicas"].is_number_float());
  EXPECT_EQ(chart->values["replicas"].get<double>(), 3.0);
  EXPECT_TRUE(chart->values["image"]["ports"][1].is_number_float());
  EXPECT_EQ(chart->values["ratio"].get<double>(), 0.5);
  EXPECT_EQ(chart->values["image"]["tag"], "v1");
}

// Each case adds its own extra entries to the same minimal Chart.yaml. An absent file, an empty
// one, one with only a comment and one holding null must all give the same empty object.
TEST(ChartLoaderTest, ValuesAndSchemaMayBeMissingOrEmpty) {
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
    const char* values;
  };
  const Case cases[] = {
      {"no values.yaml", {}, "{}"},
      {"empty values.yaml", {File("c/values.yaml", "")}, "{}"},
      {"comment-only values.yaml", {File("c/values.yaml", "# nothing\n")}, "{}"},
      {"null values.yaml", {File("c/values.yaml", "null\n")}, "{}"},
  };
  for (const auto& c : cases) {
    std::vector<TarEntry> entries = {File("c/Chart.yaml", "name: c\nversion: 0.1.0\n")};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto chart = LoadChartArchive(MakeTgz(entries));
    // The case name is printed on failure, since the cases share these lines.
    ASSERT_TRUE(chart.has_value()) << c.name << ": " << chart.error().Message();
    EXPECT_EQ(chart->values, *ParseJson(c.values)) << c.name;
    EXPECT_TRUE(chart->schema.empty()) << c.name;
  }
}

// Each archive must fail with a message that contains error_part. Only a part is compared, because
// some messages carry text from libarchive or the YAML reader.
TEST(ChartLoaderTest, Refusals) {
  const std::string good_chart = "name: c\nversion: 0.1.0\n";
  struct Case {
    const char* name;
    std::string archive;
    const char* error_part;
    // Cases that are not about the caps leave this out and run with the default limits.
    ArchiveLimits limits = {};
  };
  // Five entries against a cap of 3: the fourth is refused during the loop, before the absence of
  // Chart.yaml could be noticed.
  std::vector<TarEntry> many;
  for (int i = 0; i < 5; ++i) many.push_back(File("c/f" + std::to_string(i), "x"));
  // The sizes are chosen so that one cap trips at a time. Chart.yaml is 23 bytes here; with two
  // files of 900 the total is 1823, over 1500, though each file is under 1024. The two skipped
  // subcharts make 23 + 1000 + 1000 = 2023. In the alias case each level repeats the one before
  // ten times, so f would expand to a million items.
  const Case cases[] = {
      {"not an archive", "definitely not gzip", "read chart archive"},
      {"empty input", "", "read chart archive"},
      {"tar without gzip", MakeTgz({File("c/Chart.yaml", good_chart)}, false), "not gzip-compressed"},
      {"no Chart.yaml", MakeTgz({File("c/values.yaml", "a: 1\n")}), "no Chart.yaml"},
      {"Chart.yaml at the top, outside a chart directory", MakeTgz({File("Chart.yaml", good_chart)}), "no Chart.yaml"},
      {"no name", MakeTgz({File("c/Chart.yaml", "version: 0.1.0\n")}), "Chart.yaml: name is required"},
      {"no version", MakeTgz({File("c/Chart.yaml", "name: c\n")}), "Chart.yaml: version is required"},
      {"bad version", MakeTgz({File("c/Chart.yaml", "name: c\nversion: one\n")}), "not a valid semantic version"},
      {"name not text", MakeTgz({File("c/Chart.yaml", "name: [a]\nversion: 1.0.0\n")}), "Chart.yaml: name is not text"},
      {"Chart.yaml a list", MakeTgz({File("c/Chart.yaml", "- a\n")}), "Chart.yaml: not a map"},
      {"Chart.yaml not YAML", MakeTgz({File("c/Chart.yaml", "name: [unclosed\n")}), "Chart.yaml: yaml"},
      {"values a list", MakeTgz({File("c/Chart.yaml", good_chart), File("c/values.yaml", "- a\n")}),
       "values.yaml: not a map"},
      {"values alias bomb",
       MakeTgz({File("c/Chart.yaml", good_chart),
                File("c/values.yaml",
                     "a: &a [x,x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n"
                     "c: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c,*c]\n"
                     "e: &e [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\nf: &f [*e,*e,*e,*e,*e,*e,*e,*e,*e,*e]\n")}),
       "alias expansion"},
      {"parent directory", MakeTgz({File("c/Chart.yaml", good_chart), File("c/../../etc/x", "x")}), "\"..\""},
      {"absolute name", MakeTgz({File("/c/Chart.yaml", good_chart)}), "absolute paths"},
      {"absolute name with backslashes", MakeTgz({File("\\c\\Chart.yaml", good_chart)}), "absolute paths"},
      {"too many entries", MakeTgz(many), "more than 3 entries", ArchiveLimits{3, 1024, 4096}},
      {"file too large", MakeTgz({File("c/Chart.yaml", good_chart), File("c/big", std::string(2000, 'x'))}),
       "is larger than 1024 bytes", ArchiveLimits{100, 1024, 1 << 20}},
      {"total too large",
       MakeTgz({File("c/Chart.yaml", good_chart), File("c/a", std::string(900, 'x')),
                File("c/b", std::string(900, 'x'))}),
       "unpacks to more than 1500 bytes", ArchiveLimits{100, 1024, 1500}},
      {"skipped subchart still counts",
       MakeTgz({File("c/Chart.yaml", good_chart), File("c/charts/s.tgz", std::string(1000, 'x')),
                File("c/charts/t.tgz", std::string(1000, 'x'))}),
       "unpacks to more than 1500 bytes", ArchiveLimits{100, 1024, 1500}},
  };
  for (const auto& c : cases) {
    auto chart = LoadChartArchive(c.archive, c.limits);
    // This has to be an ASSERT: error() is read next and exists only on a failed result.
    ASSERT_FALSE(chart.has_value()) << c.name;
    EXPECT_NE(chart.error().Message().find(c.error_part), std::string::npos)
        << c.name << ": " << chart.error().Message();
  }
}

}  // namespace
}  // namespace velka::http::handlers::helm
