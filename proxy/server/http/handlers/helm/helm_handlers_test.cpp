/*
 * Runs both Helm endpoints over real HTTP and compares status, content type and body with exact
 * expected text. The fixture starts one server that plays two parts: it serves the chart
 * repository's files and also hosts the handlers under test, which call back into it. Tables of
 * cases are posted with Post and judged by Check. The last test calls collectCRDIdentifiers
 * directly, without a server.
 */
#include "proxy/server/http/handlers/helm/helm_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/server/http/handlers/helm/helm_test_util.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers::helm {
namespace {

using testutil::File;
using testutil::MakeTgz;

// Holds a whole number, a nested map, a quoted number that must stay text, a fraction, an empty
// list and a null, so that the inferred schema has to deal with each of them.
constexpr const char* kDemoValues =
    "replicas: 3\n"
    "image:\n  repository: nginx\n  tag: \"1.25\"\n"
    "ratio: 0.5\n"
    "tolerations: []\n"
    "extra: null\n";

// The files probe the CRD scan. README.md names the kind only in what YAML reads as a comment, so
// it adds nothing. two.yaml holds two definitions in unsorted order. crd-templated.yaml opens with
// template syntax, which ends its scan before hidden.example.com is reached. crd-noname.yaml has
// no metadata and must be reported by its path.
std::string DemoArchive() {
  return MakeTgz({
      File("demo/Chart.yaml", "apiVersion: v2\nname: demo\nversion: 1.0.0\nappVersion: \"2.1\"\ndescription: Demo\n"),
      File("demo/values.yaml", kDemoValues),
      File("demo/README.md", "# Installs a CustomResourceDefinition\n"),
      File("demo/crds/two.yaml",
           "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: b.example.com\n"
           "---\nkind: CustomResourceDefinition\nmetadata:\n  name: a.example.com\n"),
      File("demo/templates/deploy.yaml", "kind: Deployment\nmetadata:\n  name: {{ .Release.Name }}\n"),
      File("demo/templates/crd-templated.yaml",
           "{{- if .Values.crds }}\n---\nkind: CustomResourceDefinition\nmetadata:\n  name: hidden.example.com\n"
           "{{- end }}\n"),
      File("demo/templates/crd-noname.yaml", "kind: CustomResourceDefinition\nspec: {}\n"),
  });
}

// The server and its files are set up anew for each test, so nothing a test does to them carries
// over to the next.
class HelmHandlersTest : public ::testing::Test {
 protected:
  // Routes are added before Start. URLs are built after it and stored in the index, because the
  // entry for 2.0.0 needs the server's full address.
  void SetUp() override {
    repo_.engine().POST("/helm/charts", HandleListCharts);
    repo_.engine().POST("/helm/fetch", HandleFetch);
    repo_.Start();
    base_ = repo_.URL("/stable");
    // Each demo version stands for one way of finding an archive: 1.0.0 is a relative URL, 9.9.9
    // has a leading slash, 2.0.0 is absolute and outside /stable, 3.0.0 names a file that is not
    // stored and 4.0.0 one that is no archive. Only 1.0.0 has an appVersion. The remaining charts
    // differ in which values and schema files they hold.
    repo_.Put("/stable/index.yaml",
              "apiVersion: v1\n"
              "entries:\n"
              "  demo:\n"
              "  - version: 1.0.0\n    appVersion: '2.1'\n    urls: [demo-1.0.0.tgz]\n"
              "  - version: 9.9.9\n    urls: [/demo-1.0.0.tgz]\n"
              "  - version: 1.1.0-rc.1\n    urls: [demo-1.1.0-rc.1.tgz]\n"
              "  - version: 2.0.0\n    urls: [" +
                  repo_.URL("/elsewhere/demo-2.0.0.tgz") +
                  "]\n"
                  "  - version: 3.0.0\n    urls: [missing.tgz]\n"
                  "  - version: 4.0.0\n    urls: [broken.tgz]\n"
                  "  bare:\n  - version: 0.1.0\n    urls: [bare.tgz]\n"
                  "  schema:\n  - version: 0.2.0\n    urls: [schema.tgz]\n"
                  "  emptyschema:\n  - version: 0.3.0\n    urls: [emptyschema.tgz]\n"
                  "  listschema:\n  - version: 0.4.0\n    urls: [listschema.tgz]\n");
    // The same archive is stored under two paths. Nothing is stored at /demo-1.0.0.tgz, so 9.9.9
    // can only succeed if its URL is taken relative to the repository.
    repo_.Put("/stable/demo-1.0.0.tgz", DemoArchive());
    repo_.Put("/elsewhere/demo-2.0.0.tgz", DemoArchive());
    repo_.Put("/stable/broken.tgz", "this is no archive");
    repo_.Put("/stable/bare.tgz", MakeTgz({File("bare/Chart.yaml", "name: bare\nversion: 0.1.0\n")}));
    // The minimum is written 1.0 and "$schema" comes last, so the expected answer shows both the
    // number and the key order being normalised.
    repo_.Put("/stable/schema.tgz",
              MakeTgz({File("schema/Chart.yaml", "name: schema\nversion: 0.2.0\n"),
                       File("schema/values.yaml", "a: 1\n"),
                       File("schema/values.schema.json",
                            R"({"type":"object","properties":{"a":{"type":"integer","minimum":1.0}},)"
                            R"("$schema":"x"})")}));
    // The schema file exists but holds {}, so it counts as present for the notes and as empty when
    // the schema is chosen.
    repo_.Put("/stable/emptyschema.tgz",
              MakeTgz({File("e/Chart.yaml", "name: emptyschema\nversion: 0.3.0\n"), File("e/values.yaml", "b: true\n"),
                       File("e/values.schema.json", "{}")}));
    repo_.Put("/stable/listschema.tgz", MakeTgz({File("l/Chart.yaml", "name: listschema\nversion: 0.4.0\n"),
                                                 File("l/values.schema.json", "[1, 2]")}));
    // The first of these two indexes has no entries at all, and the second is not valid YAML.
    repo_.Put("/empty/index.yaml", "apiVersion: v1\n");
    repo_.Put("/broken/index.yaml", "entries: [unclosed\n");
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value; when the call
  // fails, a default response is returned in place of dereferencing an empty result.
  velka::testing::HttpResponse Post(const std::string& path, const std::string& body) {
    auto r = velka::testing::HttpDo(repo_.Port(), "POST", path, {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r.has_value()) << path;
    return r.value_or(velka::testing::HttpResponse{});
  }

  static std::string Body(const Json& j) { return DumpJson(j); }
  // Gives the complete error body, so a case that uses it checks that the answer has no other
  // member.
  static std::string ErrorBody(const std::string& message) { return DumpJson(Json{{"error", message}}); }

  testutil::RepoServer repo_;
  std::string base_;
};

struct Case {
  std::string name;
  Json body;  // a string is sent as it is, anything else as JSON
  int status;
  std::string want;  // the whole answer; with `prefix` the start of its error text
  bool prefix = false;
};

// Sending strings unchanged lets a case post what is not valid JSON: Json("") is an empty body,
// and Json("{repoURL") a broken one.
std::string Text(const Json& body) { return body.is_string() ? body.get<std::string>() : DumpJson(body); }

// With prefix set, only the start of the error text is compared, for messages that end in wording
// from the network or the YAML reader.
void Check(const Case& c, const velka::testing::HttpResponse& r) {
  EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
  if (!c.prefix) {
    EXPECT_EQ(r.body, c.want) << c.name;
    return;
  }
  auto parsed = ParseJson(r.body);
  // ASSERT leaves only this helper, so the caller's loop still goes on to the remaining cases.
  ASSERT_TRUE(parsed.has_value() && parsed->contains("error")) << c.name << ": " << r.body;
  // An error answer must hold the one member "error" and nothing else.
  EXPECT_EQ(parsed->size(), 1u) << c.name;
  EXPECT_TRUE((*parsed)["error"].get<std::string>().starts_with(c.want)) << c.name << ": " << r.body;
}

// Covers the listing itself, how the body is bound, and the failures of fetching and parsing the
// index.
TEST_F(HelmHandlersTest, ListCharts) {
  // No server is expected to listen on this port, so a request to it should fail to connect.
  const std::string unused = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort());
  // Charts come out sorted by name although the index starts with demo, and versions come out
  // highest first. 1.1.0-rc.1 is missing, and appVersions holds only the version that has one.
  const std::string listing =
      R"({"charts":[{"name":"bare","versions":["0.1.0"]},)"
      R"({"name":"demo","versions":["9.9.9","4.0.0","3.0.0","2.0.0","1.0.0"],"appVersions":{"1.0.0":"2.1"}},)"
      R"({"name":"emptyschema","versions":["0.3.0"]},{"name":"listschema","versions":["0.4.0"]},)"
      R"({"name":"schema","versions":["0.2.0"]}]})";
  // Differs from the listing above by one version: the release candidate 1.1.0-rc.1 ranks between
  // 2.0.0 and 1.0.0.
  const std::string with_rc =
      R"({"charts":[{"name":"bare","versions":["0.1.0"]},)"
      R"({"name":"demo","versions":["9.9.9","4.0.0","3.0.0","2.0.0","1.1.0-rc.1","1.0.0"],)"
      R"("appVersions":{"1.0.0":"2.1"}},)"
      R"({"name":"emptyschema","versions":["0.3.0"]},{"name":"listschema","versions":["0.4.0"]},)"
      R"({"name":"schema","versions":["0.2.0"]}]})";
  // An empty body is an error of its own, while the body null binds like an object without members
  // and so fails on the missing repoURL. The failed fetches answer 502, and the broken index 400.
  const Case cases[] = {
      {"listing", Json{{"repoURL", base_}}, 200, listing},
      {"trailing slashes read the same index", Json{{"repoURL", base_ + "//"}}, 200, listing},
      {"keys match without regard to case", Json{{"REPOURL", base_}, {"includerc", false}}, 200, listing},
      {"release candidates on request", Json{{"repoURL", base_}, {"includeRC", true}}, 200, with_rc},
      {"an index without entries", Json{{"repoURL", repo_.URL("/empty")}}, 200, R"({"charts":[]})"},
      {"empty body", Json(""), 400, ErrorBody("EOF")},
      {"null body", Json("null"), 400, ErrorBody("repoURL is required")},
      {"no repoURL", Json{{"includeRC", true}}, 400, ErrorBody("repoURL is required")},
      {"empty repoURL", Json{{"repoURL", ""}}, 400, ErrorBody("repoURL is required")},
      {"includeRC as text", Json{{"repoURL", base_}, {"includeRC", "true"}}, 400,
       ErrorBody("json: cannot unmarshal string into Go struct field ListChartsRequest.includeRC of type bool")},
      {"repoURL as a number", Json{{"repoURL", 5}}, 400,
       ErrorBody("json: cannot unmarshal number into Go struct field ListChartsRequest.repoURL of type string")},
      {"not JSON", Json("{repoURL"), 400, "", true},
      {"unreachable repository", Json{{"repoURL", unused}}, 502,
       "failed to fetch index.yaml: GET " + unused + "/index.yaml: ", true},
      {"no index", Json{{"repoURL", repo_.URL("/nothing")}}, 502,
       ErrorBody("failed to fetch index.yaml: GET " + repo_.URL("/nothing/index.yaml") + ": status 404: no such file")},
      {"a local file", Json{{"repoURL", "file:///etc"}}, 502,
       ErrorBody("failed to fetch index.yaml: GET file:///etc/index.yaml: unsupported protocol scheme \"file\"")},
      {"a broken index", Json{{"repoURL", repo_.URL("/broken")}}, 400, "failed to parse index.yaml: yaml: ", true},
  };
  for (const auto& c : cases) Check(c, Post("/helm/charts", Text(c.body)));
}

// The cases follow the order of the handler: the body, the index, the download and at last the
// archive.
TEST_F(HelmHandlersTest, FetchFailures) {
  const std::string unused = "http://127.0.0.1:" + std::to_string(testutil::UnusedPort());
  // An unreachable host answers 400 here and 502 in the listing, because the index is read while
  // the chart URL is resolved. Version "1.0" does not match the entry 1.0.0. The case with a
  // numeric ref names a chart that exists, so only the type of that unused member can cause the
  // refusal.
  const Case cases[] = {
      {"empty body", Json(""), 400, ErrorBody("EOF")},
      {"no version", Json{{"repoURL", base_}, {"chart", "demo"}}, 400,
       ErrorBody("repoURL, chart and version are required")},
      {"no chart", Json{{"repoURL", base_}, {"version", "1.0.0"}}, 400,
       ErrorBody("repoURL, chart and version are required")},
      {"ref not text", Json{{"repoURL", base_}, {"chart", "demo"}, {"version", "1.0.0"}, {"ref", 1}}, 400,
       ErrorBody("json: cannot unmarshal number into Go struct field FetchRequest.ref of type string")},
      {"unknown chart", Json{{"repoURL", base_}, {"chart", "nope"}, {"version", "1.0.0"}}, 400,
       ErrorBody("failed to resolve chart URL: chart not found")},
      {"unknown version", Json{{"repoURL", base_}, {"chart", "demo"}, {"version", "1.0"}}, 400,
       ErrorBody("failed to resolve chart URL: chart version not found")},
      {"unreachable repository", Json{{"repoURL", unused}, {"chart", "demo"}, {"version", "1.0.0"}}, 400,
       "failed to resolve chart URL: fetch index.yaml: GET " + unused + "/index.yaml: ", true},
      {"a broken index", Json{{"repoURL", repo_.URL("/broken")}, {"chart", "demo"}, {"version", "1.0.0"}}, 400,
       "failed to resolve chart URL: parse index.yaml: yaml: ", true},
      {"archive missing", Json{{"repoURL", base_}, {"chart", "demo"}, {"version", "3.0.0"}}, 502,
       ErrorBody("failed to download chart: GET " + base_ + "/missing.tgz: status 404: no such file")},
      {"archive broken", Json{{"repoURL", base_}, {"chart", "demo"}, {"version", "4.0.0"}}, 400,
       "failed to load chart archive: ", true},
  };
  for (const auto& c : cases) Check(c, Post("/helm/fetch", Text(c.body)));

  // Required fields are checked before anything is fetched.
  repo_.ClearRequests();
  // The answer is ignored here; what counts is the record of requests, which was cleared just
  // before. An empty version is treated like a missing one.
  Post("/helm/fetch", DumpJson(Json{{"repoURL", base_}, {"chart", "demo"}, {"version", ""}}));
  EXPECT_TRUE(repo_.Requests().empty());
}

// Compares whole answers, so a changed member order, an extra member or another number format
// fails the test.
TEST_F(HelmHandlersTest, Fetch) {
  // replicas is typed "number" because the loader turns whole numbers into floating-point ones,
  // yet its value goes out as 3. The null member is typed as a string, and the empty list gets an
  // empty items schema. In the notes the path of the nameless definition sorts after a.example.com
  // and b.example.com.
  const std::string demo =
      R"({"name":"demo","version":"1.0.0","appVersion":"2.1","description":"Demo",)"
      R"("defaultValues":{"extra":null,"image":{"repository":"nginx","tag":"1.25"},"ratio":0.5,"replicas":3,)"
      R"("tolerations":[]},)"
      R"("valuesJSONSchema":{"properties":{"extra":{"type":"string"},)"
      R"("image":{"properties":{"repository":{"type":"string"},"tag":{"type":"string"}},"type":"object"},)"
      R"("ratio":{"type":"number"},"replicas":{"type":"number"},)"
      R"("tolerations":{"items":{},"type":"array"}},"type":"object"},)"
      R"("schemaGenerated":true,)"
      R"("additionalNotes":"values.schema.json not found; schema generated from values.yaml; )"
      R"(top-level values: extra, image, ratio, replicas, tolerations; )"
      R"(chart contains CRDs: a.example.com, b.example.com, templates/crd-noname.yaml"})";
  // Builds the body with the three required members; the case that needs more writes its own.
  auto req = [&](const char* chart, const char* version) {
    return Json{{"repoURL", base_}, {"chart", chart}, {"version", version}};
  };
  // Versions 2.0.0 and 9.9.9 of the index both lead to an archive whose Chart.yaml says 1.0.0, and
  // that version is the one reported. For emptyschema a schema is generated, but the notes do not
  // call the file missing, since its two bytes were read. listschema has no values and a schema
  // file that is present, so no note arises and additionalNotes is left out.
  const Case cases[] = {
      {"inferred schema, values and CRDs", req("demo", "1.0.0"), 200, demo},
      {"the archive's own version counts, and an absolute URL is followed", req("demo", "2.0.0"), 200, demo},
      {"a URL with a leading slash stays under the repository", req("demo", "9.9.9"), 200, demo},
      {"OCI fields are accepted and not used",
       Json{{"repoURL", base_ + "/"}, {"chart", "demo"}, {"version", "1.0.0"}, {"ociURL", "oci://x"}, {"ref", "r"}},
       200, demo},
      {"no values, no schema", req("bare", "0.1.0"), 200,
       R"({"name":"bare","version":"0.1.0","schemaGenerated":false,)"
       R"("additionalNotes":"values.schema.json not found; schema generated from values.yaml"})"},
      {"the chart's own schema", req("schema", "0.2.0"), 200,
       R"({"name":"schema","version":"0.2.0","defaultValues":{"a":1},)"
       R"("valuesJSONSchema":{"$schema":"x","properties":{"a":{"minimum":1,"type":"integer"}},"type":"object"},)"
       R"("schemaGenerated":false,"additionalNotes":"top-level values: a"})"},
      {"an empty schema object is replaced", req("emptyschema", "0.3.0"), 200,
       R"({"name":"emptyschema","version":"0.3.0","defaultValues":{"b":true},)"
       R"("valuesJSONSchema":{"properties":{"b":{"type":"boolean"}},"type":"object"},)"
       R"("schemaGenerated":true,"additionalNotes":"top-level values: b"})"},
      {"a schema that is no object is dropped", req("listschema", "0.4.0"), 200,
       R"({"name":"listschema","version":"0.4.0","schemaGenerated":false})"},
  };
  for (const auto& c : cases) Check(c, Post("/helm/fetch", Text(c.body)));
}

// Works on a Chart filled by hand, with no archive involved. A null chart gives an empty list.
TEST(CollectCRDIdentifiersTest, Files) {
  EXPECT_TRUE(collectCRDIdentifiers(nullptr).empty());
  Chart chart;
  // The paths and contents are paired so that each rule of the scan decides one outcome. The last
  // file qualifies by its path, but its kind is ConfigMap, so it adds nothing.
  chart.files = {
      {"crds/a.yaml", "kind: CustomResourceDefinition\nmetadata:\n  name: z.example.com\n"},
      // Examined for its path; the list document ends the scan after the first one.
      {"CRD/b.yaml", "kind: CustomResourceDefinition\nmetadata:\n  name: y.example.com\n---\n- x\n---\n"
                     "kind: CustomResourceDefinition\nmetadata:\n  name: never.example.com\n"},
      // Neither path nor content qualifies ("Crd" is another case).
      {"Crd/c.yaml", "kind: customresourcedefinition\nmetadata:\n  name: no.example.com\n"},
      // Empty documents are skipped; a name that is no text gives the path; duplicates stay.
      {"crds/d.yaml", "---\n---\nkind: CustomResourceDefinition\nmetadata:\n  name: 5\n---\n"
                      "kind: CustomResourceDefinition\nmetadata:\n  name: z.example.com\n"},
      {"crds/other.yaml", "kind: ConfigMap\nmetadata:\n  name: cm\n"},
  };
  // Qualifies by its content alone, as the path holds no "crd", and has no metadata, so its path
  // is what gets reported.
  chart.templates = {
      {"templates/x.yaml", "apiVersion: v1\nkind: CustomResourceDefinition\n"},
  };
  // Paths and names are sorted together as plain text. z.example.com appears twice, once from
  // crds/a.yaml and once from the last document of crds/d.yaml, whose first definition has the
  // number 5 as its name and so gives the path.
  EXPECT_EQ(collectCRDIdentifiers(&chart),
            (std::vector<std::string>{"crds/d.yaml", "templates/x.yaml", "y.example.com", "z.example.com",
                                      "z.example.com"}));
}

}  // namespace
}  // namespace velka::http::handlers::helm
