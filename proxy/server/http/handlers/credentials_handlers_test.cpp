/*
 * Runs the cloud-credentials route through a REST server and a manager whose agent channel is a
 * scripted fake, so both the message an agent is sent and the HTTP answer made from its reply can
 * be checked. A test registers a channel for agent-1 with SetAgentChannel, calls Get, then
 * compares status and body. The query test registers no channel, which lets its last case get past
 * the parameter checks and end at the agent lookup.
 */
#include "proxy/server/http/handlers/credentials_handlers.h"

#include <gtest/gtest.h>

#include <mutex>

#include "proxy/manager/manager.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server_fixture.h"
#include "shared/base/json.h"
#include "shared/channel/channel.h"
#include "shared/logger/logger.h"
#include "shared/testing/fake_channel.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers {
namespace {

using velka::testing::HttpDo;
using velka::testing::Reply;
using velka::testing::FakeChannelReplying;

constexpr const char* kSecret = "credentials-test-secret";

class CredentialsHandlersTest : public velka::testing::RestServerTest {
 protected:
  CredentialsHandlersTest() : RestServerTest(kSecret) {}

  // Goes through rest_->Do, whose requests pass the authorisation, unlike the bare HttpDo used
  // further down. A request that fails outright records a test failure and yields {0, ""}, so
  // callers can compare the pair without looking into an empty result.
  std::pair<int, std::string> Get(const std::string& target, const std::string& request_id = "") {
    velka::testing::HttpHeaders h;
    if (!request_id.empty()) h.emplace_back("X-Request-Id", request_id);
    auto r = rest_->Do("GET", target, h);
    EXPECT_TRUE(r);
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
};

constexpr const char* kFull = "/cloud-credentials?agentId=agent-1&operator=pg&namespace=db&clusterName=main";

TEST_F(CredentialsHandlersTest, QueryChecksComeFirstInOrder) {
  // When several parameters are missing, the error names the first in the order agentId, operator,
  // namespace, clusterName: "?agentId=agent-1&namespace=db" lacks both operator and clusterName
  // and reports operator. Keys are case-sensitive, so agentID counts as absent, and an empty value
  // counts as missing.
  struct Case {
    std::string query, error;
  } cases[] = {
      {"", "agentId is required"},
      {"?agentID=agent-1&operator=pg&namespace=db&clusterName=main", "agentId is required"},
      {"?agentId=&operator=pg&namespace=db&clusterName=main", "agentId is required"},
      {"?agentId=agent-1&namespace=db", "operator is required"},
      {"?agentId=agent-1&operator=pg", "namespace is required"},
      {"?agentId=agent-1&operator=pg&namespace=db&clusterName=", "clusterName is required"},
      {"?agentId=agent-1&operator=pg&namespace=db&clusterName=main", "Agent not connected"},
  };
  for (const auto& tc : cases) {
    auto [status, body] = Get("/cloud-credentials" + tc.query);
    EXPECT_EQ(status, 400) << tc.query;
    EXPECT_EQ(body, DumpJson(Json{{"error", tc.error}})) << tc.query;
  }
  // The query is complete but carries no Authorization header. With no agent connected an
  // authorised request would get 400, so 401 shows that the authorisation runs ahead of the
  // handler.
  auto r = HttpDo(rest_->Port(), "GET", kFull);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(CredentialsHandlersTest, SendsOneRequestWithTheRequestsId) {
  auto ch = FakeChannelReplying(Reply("get_cloud_credentials_response", R"({"type":"s3"})"));
  manager_->SetAgentChannel("agent-1", ch);
  // agentId is given twice and the first value must win: a channel exists under agent-1 alone, so
  // picking "other" would end in a 400.
  auto [status, body] = Get("/cloud-credentials?agentId=agent-1&agentId=other&operator=pg&namespace=db&clusterName=main",
                            "req-42");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"type":"s3"})");
  auto sent = ch->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Type, "get_cloud_credentials");
  // Compared as text, so the key order and the empty options object are part of the expected
  // message.
  EXPECT_EQ(sent[0].Content, R"({"clusterName":"main","namespace":"db","operator":"pg","options":{}})");
  EXPECT_EQ(ch->RequestIDs(), std::vector<std::string>{"req-42"});
}

// A successful reply is rebuilt from the known records instead of being passed through. The
// unknown key "other" and a null s3 disappear, "TYPE" and "Azure" match whatever their case, and
// the output order is type, s3, gcs, azure, additionalProps, with the keys of the last sorted.
// Optional s3 fields are left out when empty or false, as with region "" and usePathStyle false,
// while useSSL is written even when false.
TEST_F(CredentialsHandlersTest, RepliesBecomeAnswers) {
  struct Case {
    std::string name;
    // A Fail makes the send itself fail, whereas a Reply of type "error" is a delivered message
    // that reports a failure. Both give 500, but the body is built differently.
    Result<channel::Message> reply;
    int status;
    std::string body;  // exact, or a prefix when it ends with '*'
  } cases[] = {
      {"send fails", Fail("request timeout after 1m0s"), 500,
       R"({"error":"Failed to get cloud credentials from agent: request timeout after 1m0s"})"},
      {"error reply keeps its quotes", Reply("error", R"("no such cluster")"), 500,
       R"({"error":"\"no such cluster\""})"},
      {"unexpected type", Reply("apply_config_response", "{}"), 500,
       R"({"error":"Unexpected response type from agent: apply_config_response"})"},
      {"empty content", Reply("get_cloud_credentials_response", ""), 500,
       R"({"error":"Failed to parse agent response: unexpected end of JSON input"})"},
      {"broken content", Reply("get_cloud_credentials_response", "{\"type\":"), 500,
       R"({"error":"Failed to parse agent response: *)"},
      {"wrong type in a record", Reply("get_cloud_credentials_response", R"({"type":"s3","s3":{"useSSL":"yes"}})"), 500,
       R"({"error":"Failed to parse agent response: *)"},
      {"type alone", Reply("get_cloud_credentials_response", R"({"type":"none","s3":null,"other":1})"), 200,
       R"({"type":"none"})"},
      {"s3 without optional keys", Reply("get_cloud_credentials_response",
                                         R"({"type":"s3","s3":{"accessKeyId":"a","secretAccessKey":"b","useSSL":true,"usePathStyle":false,"region":""}})"),
       200, R"({"type":"s3","s3":{"accessKeyId":"a","secretAccessKey":"b","useSSL":true}})"},
      {"every record", Reply("get_cloud_credentials_response",
                             R"({"additionalProps":{"z":1,"a":{"y":true,"b":null}},"Azure":{"accountName":"n","accountKey":"k","container":"c"},)"
                             R"("gcs":{"serviceAccountJson":"{}","bucket":"g"},"TYPE":"multi",)"
                             R"("s3":{"usePathStyle":true,"bucket":"bk","endpoint":"e","region":"r","useSSL":false,"secretAccessKey":"s","accessKeyId":"i"}})"),
       200,
       R"({"type":"multi","s3":{"accessKeyId":"i","secretAccessKey":"s","region":"r","endpoint":"e","useSSL":false,"bucket":"bk","usePathStyle":true},)"
       R"("gcs":{"serviceAccountJson":"{}","bucket":"g"},"azure":{"accountName":"n","accountKey":"k","container":"c"},)"
       R"("additionalProps":{"a":{"b":null,"y":true},"z":1}})"},
      {"empty additionalProps", Reply("get_cloud_credentials_response", R"({"type":"t","additionalProps":{}})"), 200,
       R"({"type":"t"})"},
  };
  for (auto& tc : cases) {
    // Each case puts a new channel under the same id, so the request sees this case's reply and
    // not the one before.
    manager_->SetAgentChannel("agent-1", FakeChannelReplying(tc.reply));
    auto [status, body] = Get(kFull);
    EXPECT_EQ(status, tc.status) << tc.name;
    // A trailing '*' is cut off and the rest must sit at position 0 of the body, which leaves the
    // parser's own wording open. back() needs a non-empty string, so a new case must give some
    // body.
    if (tc.body.back() == '*') {
      EXPECT_EQ(body.rfind(tc.body.substr(0, tc.body.size() - 1), 0), 0u) << tc.name << ": " << body;
    } else {
      EXPECT_EQ(body, tc.body) << tc.name;
    }
  }
}

}  // namespace
}  // namespace velka::http::handlers
