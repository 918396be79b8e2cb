/*
 * Checks the API description from three sides: the registered fields, the rendering of templates,
 * and the content of the finished document. The document tests render the registered instance,
 * parse the text and compare routes, references and record keys with tables written out here, so a
 * change to the document needs the same change in those tables. The tests of embedded files
 * compare them with the files in the source tree, found through an environment variable. No test
 * changes the registered description, so they can run in any order.
 */
#include "proxy/docs/docs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "shared/base/json.h"

namespace velka::docs {
namespace {

// Falls back to the working directory when the variable is not set. A file that cannot be opened
// gives an empty string, not an error, so a caller has to tell that apart from real content.
// Binary mode keeps line ends unchanged for the byte comparisons.
std::string ReadSource(const std::string& rel) {
  const char* root = std::getenv("VELKA_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at whitespace and keeps order and repeats; an empty text gives an empty list, which is
// how the tables below say "no required keys".
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Nothing is set up here: the lookup succeeds only because the description was registered before
// main.
TEST(SwaggerSpec, RegisteredAtStartWithTheAPIFields) {
  auto spec = Lookup("swagger");
  ASSERT_TRUE(spec) << spec.error().Message();
  EXPECT_EQ(spec->version, "1.0");
  EXPECT_EQ(spec->host, "");
  EXPECT_EQ(spec->basePath, "/");
  EXPECT_TRUE(spec->schemes.empty());
  EXPECT_EQ(spec->title, "Vantorel K8s Proxy API");
  EXPECT_EQ(spec->description, "API Server for Vantorel Kubernetes Proxy");
  EXPECT_EQ(spec->infoInstanceName, "swagger");

  // A second registration under the same name must fail, even with identical fields.
  auto again = Register(NewSwaggerInfo());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("already registered"), std::string::npos);
  EXPECT_FALSE(ReadDoc("nope"));
}

TEST(SwaggerSpec, EmbeddedTemplateIsTheSourceFileByteForByte) {
  std::string source = ReadSource("proxy/docs/swagger.json");
  // Without this check a source file that was not found and a missing embedded template would both
  // be empty and compare equal.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(NewSwaggerInfo().swaggerTemplate, source);
}

TEST(SwaggerSpec, RenderFillsEveryActionAsJSON) {
  // This is a fresh value, so the changes below do not reach the registered description.
  SwaggerSpec spec = NewSwaggerInfo();
  spec.host = "api.example:8080";
  spec.schemes = {"https", "http"};
  // The quotes and the final backslash would break the JSON if inserted raw: the backslash would
  // escape the quote that closes the string. Parsing must give back exactly this title.
  spec.title = "A \"quoted\" title\\";
  auto text = ReadDoc(spec);
  ASSERT_TRUE(text) << text.error().Message();
  auto doc = ParseJson(*text);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ((*doc)["swagger"], "2.0");
  EXPECT_EQ((*doc)["host"], "api.example:8080");
  EXPECT_EQ((*doc)["basePath"], "/");
  EXPECT_EQ((*doc)["schemes"], Json::array({"https", "http"}));
  EXPECT_EQ((*doc)["info"]["title"], "A \"quoted\" title\\");
  EXPECT_EQ((*doc)["info"]["description"], "API Server for Vantorel Kubernetes Proxy");
  EXPECT_EQ((*doc)["info"]["version"], "1.0");
  // No opening delimiter may be left, so every action of the real template was replaced.
  EXPECT_EQ(text->find("{{"), std::string::npos);
}

// Each case gives a template and the exact error expected. {{.Version"} has an opening delimiter
// but no }} after it, so it is unclosed. {{marshal .Title}} starts with the right word but names a
// field that cannot be marshalled, and the message quotes the whole action.
TEST(SwaggerSpec, RenderRefusesBrokenTemplates) {
  struct Case {
    std::string_view tmpl;
    std::string want;  // "" for success
  } cases[] = {
      {R"({"v":"{{ .Version }}","s":{{marshal   .Schemes}}})", ""},
      {R"({"v":"{{.Secret}}"})", "unknown template action \".Secret\""},
      {R"({"v":"{{.Version"})", "unclosed template action"},
      {R"({"s":{{marshal .Title}}})", "unknown template action \"marshal .Title\""},
      {"no actions at all", ""},
  };
  for (const auto& tc : cases) {
    SwaggerSpec spec;
    spec.version = "2";
    spec.swaggerTemplate = tc.tmpl;
    auto out = ReadDoc(spec);
    if (tc.want.empty()) {
      EXPECT_TRUE(out) << tc.tmpl;
    } else {
      ASSERT_FALSE(out) << tc.tmpl;
      EXPECT_EQ(out.error().Message(), tc.want);
    }
  }
  SwaggerSpec spec;
  spec.version = "2";
  spec.swaggerTemplate = R"({"v":"{{ .Version }}","s":{{marshal   .Schemes}}})";
  // In {{marshal   .Schemes}}} the first two braces close the action and the third stays as the
  // end of the JSON object. A spec without schemes gives [] rather than null.
  EXPECT_EQ(*ReadDoc(spec), R"({"v":"2","s":[]})");
  // With other delimiters {{x}} is plain text and must pass through untouched; under the default
  // ones it would be an unknown action.
  spec.leftDelim = "<%";
  spec.rightDelim = "%>";
  spec.swaggerTemplate = R"({"v":"<%.Version%>","k":"{{x}}"})";
  EXPECT_EQ(*ReadDoc(spec), R"({"v":"2","k":"{{x}}"})");
}

// The document covers the route table (and the undocumented-by-route versions path), with
// the bearer security on every route but the public manifests.
TEST(SwaggerDocument, DescribesEveryRoute) {
  auto text = ReadDoc("swagger");
  ASSERT_TRUE(text) << text.error().Message();
  auto parsed = ParseJson(*text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  const Json& doc = *parsed;

  // Pairs of method and path. Both sides are sets, so the order of routes in the document does not
  // matter.
  const std::set<std::pair<std::string, std::string>> want = {
      {"get", "/agents"},
      {"post", "/agents/delete"},
      {"post", "/agents/update"},
      {"post", "/agents/create"},
      {"get", "/agent-config"},
      {"post", "/k8s-configs/apply"},
      {"post", "/k8s-configs/delete"},
      {"post", "/k8s-configs/patch"},
      {"get", "/k8s-configs/versions"},
      {"get", "/events"},
      {"get", "/cloud-credentials"},
      {"get", "/kv/{bucket}"},
      {"get", "/kv/{bucket}/{key}"},
      {"post", "/kv/{bucket}/{key}"},
      {"put", "/kv/{bucket}/{key}"},
      {"delete", "/kv/{bucket}/{key}"},
      {"get", "/k8s/watch"},
      {"get", "/k8s/operators"},
      {"get", "/k8s/clusters"},
      {"get", "/k8s/backupschedules"},
      {"get", "/k8s/backups"},
      {"get", "/k8s/jobs"},
      {"get", "/k8s/secrets/cloud"},
      {"get", "/k8s/secrets/exposed"},
      {"post", "/k8s/secrets/sops-delete"},
      {"get", "/k8s/services"},
      {"get", "/k8s/nodes"},
      {"get", "/k8s/rolebindings"},
      {"get", "/k8s/appbundle"},
      {"get", "/k8s/namespaces"},
      {"get", "/k8s/namespaces/grants"},
      {"post", "/k8s/namespaces/grants/request"},
      {"post", "/k8s/namespaces/grants/revoke"},
      {"get", "/k8s/ccr"},
      {"get", "/k8s/pods"},
      {"get", "/k8s/logs"},
      {"get", "/k8s/storageclasses"},
      {"post", "/helm/fetch"},
      {"post", "/helm/charts"},
      {"get", "/manifests/agent"},
  };
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& [path, ops] : doc["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      // The document nests methods under paths, so the pair is built from the inner key and then
      // the outer one.
      got.emplace(method, path);
      SCOPED_TRACE(method + " " + path);
      EXPECT_TRUE(op.contains("summary"));
      // This one is fatal because the lines below index into the responses.
      ASSERT_TRUE(op.contains("responses"));
      EXPECT_FALSE(op["responses"].empty());
      bool is_public = path == "/manifests/agent";
      // Compares both ways: a protected route must name its security, and the public one must not
      // have the key at all.
      EXPECT_EQ(op.contains("security"), !is_public);
      if (!is_public) {
        EXPECT_EQ(op["security"], Json::parse(R"([{"BearerAuth":[]}])"));
        EXPECT_TRUE(op["responses"].contains("401"));
      }
      // Path parameters are declared, and every reference resolves.
      for (std::string_view p : {"bucket", "key"}) {
        // For /kv/{bucket}/{key} both names are checked, for /kv/{bucket} only the first, and for
        // /agents neither.
        if (path.find("{" + std::string(p) + "}") == std::string::npos) continue;
        bool declared = false;
        for (const auto& param : op["parameters"]) {
          // One and the same parameter has to meet all three conditions; a query parameter called
          // "key" does not count.
          declared |= param["name"] == p && param["in"] == "path" && param["required"] == true;
        }
        EXPECT_TRUE(declared) << p;
      }
    }
  }
  // Equality finds a route missing from the document as well as one that the table does not list.
  EXPECT_EQ(got, want);

  // Every $ref names a definition.
  std::function<void(const Json&)> check_refs = [&](const Json& j) {
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        if (k == "$ref") {
          std::string ref = v.get<std::string>();
          ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
          // "#/definitions/" has 14 characters, so "#/definitions/Event" leaves "Event" to look
          // up.
          EXPECT_TRUE(doc["definitions"].contains(ref.substr(14))) << ref;
        } else {
          check_refs(v);
        }
      }
    } else if (j.is_array()) {
      for (const auto& v : j) check_refs(v);
    }
  };
  // Starts at the root, so references between definitions are checked along with those in the
  // routes.
  check_refs(doc);

  // The scheme has to be defined under the same name that the routes list in their security.
  const Json& bearer = doc["securityDefinitions"]["BearerAuth"];
  EXPECT_EQ(bearer["type"], "apiKey");
  EXPECT_EQ(bearer["in"], "header");
  EXPECT_EQ(bearer["name"], "Authorization");
}

// The JSON keys of the answer and request records, as the handlers write and read them.
TEST(SwaggerDocument, RecordKeys) {
  auto doc = ParseJson(*ReadDoc("swagger"));
  ASSERT_TRUE(doc);
  // Definition, its property keys in order, its required keys.
  struct Case {
    const char* definition;
    const char* keys;
    const char* required;
  } cases[] = {
      {"ErrorResponse", "error", ""},
      {"Agent",
       "agentId name ipAddress status version lastHeartbeat type registered credentialsId sessionSignature cid", ""},
      {"AgentResponse", "message agent", ""},
      {"AgentDeleteRequest", "agentId", "agentId"},
      {"AgentConfigResponse", "publicKey cid agentVersion gitBranch", ""},
      {"CloudCredentialsResponse", "type s3 gcs azure additionalProps", ""},
      {"S3Credentials", "accessKeyId secretAccessKey region endpoint useSSL bucket usePathStyle", ""},
      {"GCSCredentials", "serviceAccountJson bucket", ""},
      {"AzureCredentials", "accountName accountKey container connectionString", ""},
      {"KVPutRequest", "value", "value"},
      {"KVSuccessResponse", "message", ""},
      {"KVListResponse", "keys items", ""},
      {"KVItem", "key value rev", ""},
      {"ApplyConfigRequest", "agentId namespace content registerPending force", "agentId content"},
      {"DeleteConfigRequest", "agentId namespace content", "agentId content"},
      {"ApplyConfigResponse", "resources count", ""},
      {"Event", "type action timestamp data", ""},
      {"PaginatedResponse", "items nextToken limit errors", ""},
      {"ResourceWrapper", "resource agentId", ""},
      {"AgentError", "agentId error", ""},
      {"ListChartsRequest", "repoURL includeRC", "repoURL"},
      {"ListChartsResponse", "charts", ""},
      {"ChartVersions", "name versions appVersions", ""},
      {"FetchRequest", "repoURL chart version ociURL ref", "repoURL chart version"},
      {"FetchResponse",
       "name version appVersion description defaultValues valuesJSONSchema schemaGenerated additionalNotes", ""},
      {"NamespaceGrantsResponse", "items errors", ""},
      {"NamespaceGrantItem", "agentId namespace state prNumber prUrl branch reason lastUpdate", ""},
      {"RequestNamespaceGrantRequest", "agentId namespace write intentAdmin", "agentId namespace"},
      {"RequestNamespaceGrantResponse", "agentId namespace state write intentAdmin prNumber prUrl branch", ""},
      {"RevokeNamespaceGrantRequest", "agentId namespace", "agentId namespace"},
      {"RevokeNamespaceGrantResponse", "agentId namespace state prNumber prUrl branch", ""},
      {"SopsSecretDeleteRequest", "agentId namespace name", "agentId namespace name"},
      {"SopsSecretDeleteResponse", "agentId namespace name ccrName ccrNamespace state prNumber prUrl", ""},
      {"PodLogOptions", "container previous sinceSeconds sinceTime timestamps tailLines limitBytes", ""},
      {"PodLogsResponse", "logs appliedOptions truncated lastTimestamp", ""},
      {"PodLogsErrorResponse", "error podPhase conditions container", ""},
      {"MissingPlaceholdersResponse", "error missing_placeholders", ""},
  };
  // Both key lists are compared in order: "message agent" becomes two words, and a document with
  // agent first would fail. Only definitions listed above are checked; further ones in the
  // document go unnoticed.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.definition);
    ASSERT_TRUE((*doc)["definitions"].contains(tc.definition));
    const Json& def = (*doc)["definitions"][tc.definition];
    std::vector<std::string> keys;
    // Json is an ordered type, so the keys come out in the order the document writes them, not
    // alphabetically.
    for (const auto& [k, v] : def["properties"].items()) keys.push_back(k);
    EXPECT_EQ(keys, Words(tc.keys));
    std::vector<std::string> required;
    // A definition without a "required" list counts as one with no required keys.
    if (def.contains("required")) required = def["required"].get<std::vector<std::string>>();
    EXPECT_EQ(required, Words(tc.required));
  }
}

TEST(SwaggerUIFiles, OwnPageAndAssets) {
  auto files = SwaggerUIPageFiles();
  const embed::File* index = embed::Find(files, "index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->data, ReadSource("proxy/docs/ui/index.html"));
  const embed::File* init = embed::Find(files, "swagger-initializer.js");
  ASSERT_NE(init, nullptr);
  // The page must ask for doc.json by a relative address, so it works under whatever path it is
  // served from.
  EXPECT_NE(init->data.find("url: \"doc.json\""), std::string_view::npos);
  // Strictly ascending names also rule out duplicates.
  for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);

  // The skip stands after the checks of our own page, so those run in builds without the assets
  // too.
  if (!SwaggerUIAvailable()) GTEST_SKIP() << "this build has no Swagger UI assets";
  for (std::string_view name : SwaggerUIAssetNames()) {
    SCOPED_TRACE(name);
    const embed::File* f = embed::Find(files, name);
    ASSERT_NE(f, nullptr);
    // The embedded bytes must equal the installed package's file of the same name.
    EXPECT_EQ(f->data, ReadSource("third_party/swagger-ui/node_modules/swagger-ui-dist/" + std::string(name)));
  }
}

}  // namespace
}  // namespace velka::docs
