// The list endpoints through the real REST server and agent manager, without agent streams:
// the answers that need no agent, and the failures of agents that cannot be listed.

#include <gtest/gtest.h>

#include "proxy/manager/manager.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server_fixture.h"
#include "shared/base/json.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers::k8s {
namespace {

using velka::testing::HttpResponse;

constexpr const char* kSecret = "lists-test-secret";

class ListEndpointsTest : public velka::testing::RestServerTest {
 protected:
  ListEndpointsTest() : RestServerTest(kSecret) {}

  // A transport failure is recorded and an empty response returned, so the caller's own
  // comparisons still run and fail with their message instead of reading an empty result.
  HttpResponse Get(const std::string& target) {
    auto r = rest_->Do("GET", target);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }

  // The ASSERT only leaves this helper, not the test that calls it, so a failed save shows up as
  // an error here and again in whatever the test expects of the agent.
  void AddAgent(const std::string& id) {
    models::AgentInfo agent;
    agent.AgentID = id;
    agent.Name = id;
    ASSERT_TRUE(manager_->SaveAgent(agent).has_value());
  }
};

TEST_F(ListEndpointsTest, EmptyListsOverNoAgents) {
  for (const char* path : {"/k8s/operators", "/k8s/clusters", "/k8s/backupschedules", "/k8s/backups", "/k8s/jobs",
                           "/k8s/services", "/k8s/nodes", "/k8s/rolebindings", "/k8s/appbundle", "/k8s/namespaces",
                           "/k8s/ccr", "/k8s/storageclasses", "/k8s/secrets/cloud?cloudType=s3"}) {
    auto r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    // The comparison is on the whole text: an empty list is still written as an array, and 50 is
    // the limit reported when the query names none.
    EXPECT_EQ(r.body, R"({"items":[],"limit":50})") << path;
  }
  // A limit of 0 removes the key from the answer, while a negative one is echoed as it was sent.
  EXPECT_EQ(Get("/k8s/jobs?limit=0").body, R"({"items":[]})");
  EXPECT_EQ(Get("/k8s/jobs?limit=-5").body, R"({"items":[],"limit":-5})");
}

TEST_F(ListEndpointsTest, AgentFailures) {
  AddAgent("a1");
  AddAgent("a2");
  // Over every agent: 200, one error per agent (no client stacks in this manager).
  auto all = Get("/k8s/services");
  EXPECT_EQ(all.status, 200);
  auto body = ParseJson(all.body);
  ASSERT_TRUE(body) << all.body;
  // Fatal, because the lines below index two entries.
  ASSERT_EQ((*body)["errors"].size(), 2u) << all.body;
  EXPECT_EQ((*body)["errors"][0]["agentId"], "a1");
  EXPECT_EQ((*body)["errors"][1]["agentId"], "a2");
  EXPECT_TRUE((*body)["items"].is_array());

  // Naming one: 500 with the resource client's message.
  auto one = Get("/k8s/pods?agentID=a1");
  EXPECT_EQ(one.status, 500);
  auto err = ParseJson(one.body);
  ASSERT_TRUE(err) << one.body;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test; the cause that follows the prefix is left open.
  EXPECT_EQ((*err)["error"].get<std::string>().rfind("failed to list resources via resource client: ", 0), 0u)
      << one.body;
}

TEST_F(ListEndpointsTest, RequestsRefusedBeforeAnyList) {
  struct Case {
    std::string target;
    int status;
    // Empty for the selector row, whose text is checked only by its prefix.
    std::string error;
  };
  // This test adds no agent, yet the rows naming a1 expect 400, so the query has to be judged
  // before the agent is looked up. In the selector row the plus signs decode to blanks, which
  // gives a set that is opened and not closed.
  for (const auto& c : std::vector<Case>{
           {"/k8s/pods", 400, "agentID is required"},
           {"/k8s/pods?agentID=a1&workloadKind=Deployment", 400, "both workloadKind and workloadName must be provided"},
           {"/k8s/pods?agentID=a1&workloadName=db", 400, "both workloadKind and workloadName must be provided"},
           {"/k8s/pods?agentID=a1&workloadKind=Deployment&workloadName=db", 400,
            "namespace is required when filtering by workload"},
           {"/k8s/pods?agentID=a1&labelSelector=a+in+(", 400, ""},
           {"/k8s/secrets/cloud", 400, "missing required query parameter: cloudType"},
           {"/k8s/secrets/cloud?cloudType=", 400, "missing required query parameter: cloudType"},
       }) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    auto body = ParseJson(r.body);
    ASSERT_TRUE(body) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ((*body)["error"], c.error) << c.target;
    } else {
      EXPECT_EQ((*body)["error"].get<std::string>().rfind("invalid labelSelector: ", 0), 0u) << r.body;
    }
  }
}

}  // namespace
}  // namespace velka::http::handlers::k8s
