/*
 * Exercises the three manifest helpers directly, then the public endpoint through a real HTTP
 * round trip. The helper tests pin down the exact output of substitution, joining and file
 * selection. The endpoint tests show how the query parameters combine: which of them change the
 * text, which only add headers, and which turn missing values into a refusal. Several expectations
 * rest on the contents of the shipped profiles, so editing those manifests can require new numbers
 * here.
 */
#include "proxy/server/http/handlers/manifests_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "proxy/testing/rest_server.h"
#include "shared/base/json.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers {
namespace {

using ::testing::ElementsAre;
using velka::testing::HttpDo;
using velka::testing::HttpResponse;

TEST(SubstitutePlaceholders, OnePassLeftToRight) {
  // The value of B looks like a placeholder itself, and EMPTY has a value of no length, which
  // still counts as having one.
  std::map<std::string, std::string, std::less<>> values{{"A", "1"}, {"B", "${A}"}, {"EMPTY", ""}};
  auto [text, missing] =
      substitutePlaceholders("${A}-${B}-${EMPTY}-${C}-${C}-${a}-$A-${ A}-$${A}-${A_1}${", values);
  // B yields a literal ${A} that is not expanded again. EMPTY and both C vanish, which leaves the
  // four dashes in a row. Lower-case names, a missing brace, a blank inside the braces and the
  // unclosed end stay as they are, and in $${A} only the second dollar belongs to the placeholder.
  EXPECT_EQ(text, "1-${A}----${a}-$A-${ A}-$1-${");
  // C is missing twice but listed once, and EMPTY is not listed because an empty value is a value.
  EXPECT_THAT(missing, ElementsAre("A_1", "C"));
}

TEST(JoinYAMLs, TrimsTheWholeAndEndsWithOneNewline) {
  // The line break after "b: 2" is trimmed with the whole text and then put back once, so it does
  // not double.
  EXPECT_EQ(joinYAMLs({"a: 1", "b: 2\n"}), "a: 1\n---\nb: 2\n");
  EXPECT_EQ(joinYAMLs({"\n\n a: 1 \n\n"}), "a: 1\n");
}

TEST(ReadAgentProfile, FilesInKustomizationOrder) {
  auto basic = readAgentProfile("argo-basic", {});
  ASSERT_TRUE(basic) << basic.error().Message();
  // The two documents of the credentials file, then the Application.
  EXPECT_EQ(std::count(basic->begin(), basic->end(), '\n') > 0, true);
  EXPECT_LT(basic->find("kind: Namespace"), basic->find("kind: Secret"));
  EXPECT_LT(basic->find("kind: Secret"), basic->find("kind: Application"));
  EXPECT_EQ(basic->back(), '\n');
  EXPECT_NE(basic->substr(basic->size() - 2), "\n\n");

  // The include list is in reverse order and mixed case. The output still follows the profile's
  // order, so the repository secret comes before apps-root.
  auto picked = readAgentProfile("argo-with-root", {"apps-root", "Secrets"});
  ASSERT_TRUE(picked) << picked.error().Message();
  EXPECT_EQ(picked->find("name: velka-agent"), std::string::npos);
  EXPECT_LT(picked->find("z7k-argocd-repo"), picked->find("name: apps-root"));

  struct Case {
    std::string profile;
    std::vector<std::string> include;
    std::string error;
  };
  // Profile names are compared with their case, unlike include names. An include entry with its
  // extension matches nothing, and the error repeats the list as it was given.
  for (const auto& c : std::vector<Case>{
           {"ARGO-BASIC", {}, "unsupported profile: ARGO-BASIC"},
           {"argo-basic", {"secrets", "apps-root"}, "no resources matched include: [secrets apps-root]"},
           {"argo-with-root", {"secrets.yaml"}, "no resources matched include: [secrets.yaml]"},
       }) {
    auto r = readAgentProfile(c.profile, c.include);
    ASSERT_FALSE(r.has_value()) << c.profile;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

class ManifestsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rest_.Start()); }
  void TearDown() override { EXPECT_TRUE(rest_.Stop()); }
  HttpResponse Get(const std::string& target) {
    auto r = HttpDo(rest_.Port(), "GET", target, {}, "");
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }

  // The endpoint uses nothing of the manager, so the server runs without one.
  velka::testing::RestServer rest_{nullptr, "manifests-secret"};
};

TEST_F(ManifestsEndpointTest, PublicYamlWithPlaceholdersKept) {
  // Without substitute, strict has nothing to check, so the placeholders stay and the answer is
  // 200.
  auto r = Get("/manifests/agent?profile=argo-basic&strict=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/yaml; charset=utf-8");
  EXPECT_NE(r.body.find("${PUBLIC_KEY}"), std::string::npos);
  EXPECT_EQ(r.Header("X-Missing-Placeholders"), "");
  EXPECT_EQ(r.Header("Content-Disposition"), "");

  auto missing = Get("/manifests/agent");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"({"error":"profile is required"})");
}

TEST_F(ManifestsEndpointTest, Substitution) {
  // The flag is read in any case, and the first of two POD_NAMESPACE values wins: "agents", not
  // "other".
  auto r = Get("/manifests/agent?profile=argo-with-root&include=namespace&substitute=TRUE&POD_NAMESPACE=agents"
               "&POD_NAMESPACE=other&download=true");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: agents\n");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=argo-with-root.yaml");

  // "ENV=" gives an empty value, so ENV is filled in and must not be reported as missing.
  auto partial = Get("/manifests/agent?profile=argo-basic&substitute=true&ENV=");
  EXPECT_EQ(partial.status, 200);
  EXPECT_NE(partial.body.find("env: \"\""), std::string::npos);
  const std::string header = partial.Header("X-Missing-Placeholders");
  EXPECT_EQ(header.find("ENV,"), std::string::npos);
  // rfind with position 0 tests only the start of the header, where the sorted names begin.
  EXPECT_EQ(header.rfind("AGENT_HELM_REPO,AGENT_HELM_VERSION,", 0), 0u) << header;

  // A strict refusal is not a download, so the attachment header must be absent even though
  // download was asked for.
  auto strict = Get("/manifests/agent?profile=argo-basic&substitute=true&strict=true&download=true");
  EXPECT_EQ(strict.status, 400);
  EXPECT_EQ(strict.Header("Content-Disposition"), "");
  auto body = ParseJson(strict.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"], "missing placeholders");
  // Counts each distinct placeholder of the profile once; adding or removing one in the manifests
  // changes this number and the one for argo-with-root below.
  EXPECT_EQ((*body)["missing_placeholders"].size(), 43u);
  auto root = ParseJson(Get("/manifests/agent?profile=argo-with-root&substitute=true&strict=true").body);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)["missing_placeholders"].size(), 54u);

  // A substitute value other than "true" leaves the text alone.
  EXPECT_NE(Get("/manifests/agent?profile=argo-basic&substitute=1").body.find("${ENV}"), std::string::npos);
}

}  // namespace
}  // namespace velka::http::handlers
