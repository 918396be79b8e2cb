/*
 * Drives the deletion endpoint over POST against a scripted agent and checks both sides: the HTTP
 * answer and the commands written to the agent. The three tests cover replies that arrive,
 * requests refused before a command is written, and an agent that stays silent. Each test connects
 * under an agent id of its own, and Written uses that id to pick out the commands to count.
 */
#include "proxy/server/http/handlers/k8s/sops_secret_delete_handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "proxy/server/http/handlers/k8s/agent_command_test_util.h"

namespace velka::http::handlers::k8s {
namespace {

using testing::AgentCommandTest;
using testing::Reply;
using testing::ScriptedAgent;

constexpr const char* kPath = "/k8s/secrets/sops-delete";

// Adds nothing to the base fixture; it gives these tests their own suite name.
class SopsSecretDeleteEndpointTest : public AgentCommandTest {};

TEST_F(SopsSecretDeleteEndpointTest, RepliesOfTheAgent) {
  const std::string id = NewAgentID("sops");
  ScriptedAgent& agent = Connect(id);
  struct Case {
    std::string name;
    std::optional<Reply> reply;
    int status;
    Json answer;
  };
  const std::string ok = "sops_delete_secret_response";
  // The first reply names shop-agent and db-creds-agent while the request names shop and db-creds,
  // so an answer that echoed the request would fail. Its extra key must not reach the client. The
  // {} reply shows that prNumber and prUrl vanish when unset while the other strings stay as "".
  // The error replies show that the code picks the status: not_found gives 404, install_managed
  // 422, and denied 500.
  const std::vector<Case> cases = {
      {"pull request known",
       Reply{ok,
             R"({"namespace":"shop-agent","name":"db-creds-agent","ccrName":"delete-db-creds","ccrNamespace":"agent",)"
             R"("state":"pending","prNumber":31,"prUrl":"https://git/pr/31","extra":true})"},
       200,
       Json{{"agentId", id},
            {"namespace", "shop-agent"},
            {"name", "db-creds-agent"},
            {"ccrName", "delete-db-creds"},
            {"ccrNamespace", "agent"},
            {"state", "pending"},
            {"prNumber", 31},
            {"prUrl", "https://git/pr/31"}}},
      {"nothing known yet", Reply{ok, "{}"}, 200,
       Json{{"agentId", id}, {"namespace", ""}, {"name", ""}, {"ccrName", ""}, {"ccrNamespace", ""}, {"state", ""}}},
      {"reply that does not decode", Reply{ok, R"({"prNumber":"31"})"}, 500,
       Json{{"error",
             "Failed to parse agent response: json: cannot unmarshal string into Go struct field "
             "SopsSecretDeleteResponse.prNumber of type int64"}}},
      {"not found as a plain error", Reply{"error", R"({"code":"not_found","error":"no such secret"})"}, 404,
       Json{{"error", "no such secret"}}},
      {"managed by the installer", Reply{"sops_delete_secret_error", R"({"code":"install_managed","error":"m"})"},
       422, Json{{"error", "m"}}},
      {"any other code", Reply{"sops_delete_secret_error", R"({"code":"denied","error":"no"})"}, 500,
       Json{{"error", "no"}}},
      {"an error that is no typed error", Reply{"error", "[1]"}, 500, Json{{"error", "[1]"}}},
      {"the reply to another command", Reply{"revoke_namespace_grant_response", "{}"}, 500,
       Json{{"error", "Unexpected response type from agent: revoke_namespace_grant_response"}}},
  };
  for (const auto& c : cases) {
    // The script holds c by reference, which is sound because Post finishes within the same
    // iteration and the next one installs a new script.
    agent.SetScript([&](const testing::WireMessage&) { return c.reply; });
    auto r = Post(kPath, DumpJson(Json{{"agentId", id}, {"namespace", " shop "}, {"name", "\tdb-creds "}}));
    EXPECT_EQ(r.status, c.status) << c.name;
    // The whole body is compared as text, so an unexpected key fails the case just as a wrong
    // value does.
    EXPECT_EQ(r.body, DumpJson(c.answer)) << c.name;
  }
  // The agent got the trimmed values, name first.
  auto sent = Written(id, "sops_delete_secret");
  // One command per case, including those that end in an error: a failed reply is not retried. The
  // assertion stops the test here, since the loop below would pass on an empty list.
  ASSERT_EQ(sent.size(), cases.size());
  for (const auto& w : sent) EXPECT_EQ(w.content, R"({"name":"db-creds","namespace":"shop"})");
}

TEST_F(SopsSecretDeleteEndpointTest, RefusedBeforeTheAgent) {
  const std::string id = NewAgentID("sops-refused");
  // The agent is connected, so a refusal comes from the body itself, except in the case that names
  // the agent elsewhere.
  Connect(id);
  // Builds the validator's message for one field. It takes the record's field name, such as
  // AgentID, not the JSON key agentId.
  auto line = [](const char* field) {
    return fmt::format(
        "Key: 'SopsSecretDeleteRequest.{0}' Error:Field validation for '{0}' failed on the 'required' tag", field);
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // An empty body fails in binding with EOF, while {} binds and then reports all three missing
  // fields, one per line. The blank cases get past the required check and are caught after
  // trimming. A wrong type is reported under the JSON key, here name.
  for (const auto& c : std::vector<Case>{
           {"", "EOF"},
           {"{}", line("AgentID") + "\n" + line("Namespace") + "\n" + line("Name")},
           {DumpJson(Json{{"agentId", id}, {"namespace", "shop"}}), line("Name")},
           {DumpJson(Json{{"agentId", id}, {"namespace", "shop"}, {"name", "   "}}),
            "namespace and name must not be blank"},
           {DumpJson(Json{{"agentId", id}, {"namespace", "\n"}, {"name", "db"}}),
            "namespace and name must not be blank"},
           {R"({"agentId":"elsewhere","namespace":"shop","name":"db"})", "Agent not connected"},
           {DumpJson(Json{{"agentId", id}, {"namespace", "shop"}, {"name", false}}),
            "json: cannot unmarshal bool into Go struct field SopsSecretDeleteRequest.name of type string"},
       }) {
    auto r = Post(kPath, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Body(r)["error"], c.error) << c.body;
  }
  EXPECT_TRUE(Written(id, "sops_delete_secret").empty());
}

TEST_F(SopsSecretDeleteEndpointTest, NoReplyInTime) {
  const std::string id = NewAgentID("sops-timeout");
  // No script is set for this agent, so the request can only end by timeout. The short limit keeps
  // the test fast, and its value returns in the error text as 50ms.
  channel::GRPCChannelOptions quick;
  quick.request_timeout = std::chrono::milliseconds(50);
  Connect(id, quick);
  auto r = Post(kPath, DumpJson(Json{{"agentId", id}, {"namespace", "shop"}, {"name", "db"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"], "Failed to request GitOps secret deletion: request timeout after 50ms");
}

}  // namespace
}  // namespace velka::http::handlers::k8s
