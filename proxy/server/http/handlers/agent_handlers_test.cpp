/*
 * Drives the agent endpoints over HTTP and then looks at the stored state through manager_, so
 * both the answer and its effect are checked. Do signs a token from the given claims for each
 * request, with admin claims by default, and Parse reads an answer back as JSON. Several tests
 * compare whole bodies as text, which also fixes the key order and the wording of errors.
 */
#include "proxy/server/http/handlers/agent_handlers.h"

#include <gtest/gtest.h>

#include <regex>

#include "proxy/manager/manager.h"
#include "proxy/repository/repository.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server_fixture.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers {
namespace {

using models::AgentCredentials;
using models::AgentInfo;
using velka::testing::HttpDo;
using velka::testing::HttpHeaders;
using velka::testing::HttpResponse;

constexpr const char* kSecret = "agents-test-secret";

// The REST server with a real agent manager over a real nats-server record store.
class AgentHandlersTest : public velka::testing::RestServerTest {
 protected:
  AgentHandlersTest() : RestServerTest(kSecret) {}

  // A request that gets no answer is recorded as a failure and gives a default HttpResponse, so
  // the calling test goes on to its own checks. ASSERT_TRUE cannot be used here because it needs a
  // function returning void.
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const Json& claims = velka::testing::RestServer::AdminClaims()) {
    HttpHeaders headers = {{"Authorization", rest_->Bearer(claims)}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = HttpDo(rest_->Port(), method, target, headers, body);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }

  static Json Parse(const HttpResponse& r) {
    auto j = ParseJson(r.body);
    // A body that is not JSON fails the test with its text shown, and the caller gets a null
    // value.
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }
};

TEST_F(AgentHandlersTest, ListAgentsAnswersEveryStoredAgentInIdOrder) {
  auto empty = Do("GET", "/agents");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json; charset=utf-8");

  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  // b-agent is saved before a-agent, so the expected order below cannot come from the order of
  // saving.
  AgentInfo b;
  b.AgentID = "b-agent";
  b.Name = "second";
  b.IPAddress = "10.0.0.2";
  b.Status = "Active";
  b.Version = "1.1.2";
  // 1700000000 seconds and 120000000 nanoseconds come out as 2023-11-14T22:13:20.12Z, with the
  // trailing zeros of the fraction dropped.
  b.LastHeartbeat = Time::FromUnix(1700000000, 120000000);
  b.Type = "k8s";
  b.Registered = true;
  b.SessionSignature = "sig";
  b.Cid = "c1";
  b.Credentials = std::make_shared<AgentCredentials>(AgentCredentials{
      "", crypto::EncodePublicKeyToPEM(pair->public_key), crypto::EncodePrivateKeyToPEM(pair->private_key), ""});
  ASSERT_TRUE(manager_->SaveAgent(b));
  // Only two fields are set, to show what an unset one looks like: name and version are written as
  // "", the heartbeat as a year 1 date, while credentialsId, sessionSignature and cid are left
  // out.
  AgentInfo a;
  a.AgentID = "a-agent";
  a.Status = "Pending";
  ASSERT_TRUE(manager_->SaveAgent(a));

  auto r = Do("GET", "/agents");
  EXPECT_EQ(r.status, 200);
  // b.CredentialsID was not set above; SaveAgent filled it in on the caller's record.
  EXPECT_EQ(r.body,
            R"([{"agentId":"a-agent","name":"","ipAddress":"","status":"Pending","version":"",)"
            R"("lastHeartbeat":"0001-01-01T00:00:00Z","type":"","registered":false},)"
            R"({"agentId":"b-agent","name":"second","ipAddress":"10.0.0.2","status":"Active","version":"1.1.2",)"
            R"("lastHeartbeat":"2023-11-14T22:13:20.12Z","type":"k8s","registered":true,"credentialsId":")" +
                b.CredentialsID + R"(","sessionSignature":"sig","cid":"c1"}])");
  // The first letter is left off so that the search finds the word with either a capital or a
  // small one.
  EXPECT_EQ(r.body.find("ublicKey"), std::string::npos);
  EXPECT_EQ(r.body.find("rivateKey"), std::string::npos);
}

TEST_F(AgentHandlersTest, EveryRouteNeedsAToken) {
  // The first element is spelled as std::pair because the list's element type is deduced from it;
  // the bare braces after it could not supply one.
  for (auto [method, path] : {std::pair{"GET", "/agents"}, {"POST", "/agents/create"}, {"POST", "/agents/update"},
                              {"POST", "/agents/delete"}, {"GET", "/agent-config"}}) {
    auto r = HttpDo(rest_->Port(), method, path, {}, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, R"({"error":"Missing Authorization header"})") << path;
  }
  // Create accepts "{}" and would have stored an agent, so an empty list shows that the refusal
  // came before the handler ran.
  EXPECT_TRUE(manager_->GetAllAgents().empty());
}

TEST_F(AgentHandlersTest, CreateStoresAPendingAgentWithItsOwnKeyPair) {
  // "NAME" has to bind to the name without regard to case, while the status and registered values
  // sent here have to be overridden.
  auto r = Do("POST", "/agents/create", R"({"NAME":"db-1","status":"Active","registered":true,"type":"k8s"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Parse(r);
  EXPECT_EQ(got["message"], "Agent created successfully");
  const Json& agent = got["agent"];
  const std::string id = agent.value("agentId", "");
  // The request names no agentId, so this one was made on saving: a version 4 UUID, with the 4
  // opening its third group.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << id;
  EXPECT_TRUE(std::regex_match(agent.value("credentialsId", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(agent["name"], "db-1");
  EXPECT_EQ(agent["status"], "Pending");
  EXPECT_EQ(agent["registered"], false);
  EXPECT_EQ(agent["type"], "k8s");
  EXPECT_EQ(r.body.find("ublicKey"), std::string::npos);

  auto stored = manager_->GetAgent(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "Pending");
  ASSERT_TRUE(stored->Credentials);
  // Without a credentialsId in the request, the credentials are filed under the id computed from
  // their public key.
  EXPECT_EQ(*crypto::GenerateKeyIDFromPEM(stored->Credentials->PublicKey), stored->CredentialsID);
  EXPECT_FALSE(stored->Credentials->PrivateKey.empty());

  // The same id again replaces the record whole.
  auto again = Do("POST", "/agents/create", R"({"agentId":")" + id + R"("})");
  ASSERT_EQ(again.status, 200);
  auto all = manager_->GetAllAgents();
  ASSERT_EQ(all.size(), 1u);
  // The second body carried only the id, so "db-1" would still be here had the two records been
  // merged.
  EXPECT_EQ(all[0].Name, "");

  // A given credentialsId is kept and the new pair is stored under it.
  auto named = Do("POST", "/agents/create", R"({"agentId":"x-1","credentialsId":"custom-creds"})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(Parse(named)["agent"]["credentialsId"], "custom-creds");
  auto creds = manager_->GetAgentCredentials("custom-creds");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->ID, "custom-creds");
  EXPECT_FALSE(creds->PublicKey.empty());
}

TEST_F(AgentHandlersTest, UpdateChangesTheNameAlone) {
  AgentInfo a;
  a.AgentID = "agent-1";
  a.Name = "old";
  a.IPAddress = "10.1.1.1";
  a.Status = "Connected";
  ASSERT_TRUE(manager_->SaveAgent(a));

  // The status and address sent along differ from the stored ones, so the answer would show it if
  // either were copied.
  auto r = Do("POST", "/agents/update", R"({"agentId":"agent-1","name":"new","status":"Active","ipAddress":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Agent name updated successfully","agent":{"agentId":"agent-1","name":"new",)"
                    R"("ipAddress":"10.1.1.1","status":"Connected","version":"","lastHeartbeat":"0001-01-01T00:00:00Z",)"
                    R"("type":"","registered":false}})");
  auto stored = manager_->GetAgent("agent-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Name, "new");
  EXPECT_EQ(stored->Status, "Connected");

  auto missing = Do("POST", "/agents/update", R"({"agentId":"ghost","name":"n"})");
  EXPECT_EQ(missing.status, 404);
  // The text "agent not found" appears twice because the handler puts its own prefix before the
  // manager's error, which already begins that way.
  EXPECT_EQ(missing.body, R"({"error":"agent not found: agent not found: record not found: ghost"})");
}

TEST_F(AgentHandlersTest, DeleteAnswersAndBindingFailures) {
  AgentInfo a;
  a.AgentID = "agent-1";
  ASSERT_TRUE(manager_->SaveAgent(a));

  struct Case {
    std::string name, path, body;
    int status;
    std::string answer;  // exact body, or a prefix when it ends with '*'
  } cases[] = {
      {"delete without agentId", "/agents/delete", "{}", 400,
       R"({"error":"Key: 'AgentDeleteRequest.AgentID' Error:Field validation for 'AgentID' failed on the 'required' tag"})"},
      {"delete with empty agentId", "/agents/delete", R"({"agentId":""})", 400,
       R"({"error":"Key: 'AgentDeleteRequest.AgentID' Error:Field validation for 'AgentID' failed on the 'required' tag"})"},
      {"delete with an empty body", "/agents/delete", "", 400, R"({"error":"EOF"})"},
      {"create with an empty body", "/agents/create", "", 400, R"({"error":"EOF"})"},
      {"update with bad JSON", "/agents/update", "{", 400, R"({"error":*)"},
      {"create with a wrong type", "/agents/create", R"({"name":5})", 400, R"({"error":*)"},
      {"delete with a wrong type", "/agents/delete", R"({"agentId":5})", 400, R"({"error":*)"},
      {"delete of an unknown agent", "/agents/delete", R"({"agentId":"ghost"})", 500,
       R"({"error":"Failed to delete agent from storage"})"},
      {"delete", "/agents/delete", R"({"AgentID":"agent-1"})", 200, R"({"message":"Agent deleted successfully"})"},
  };
  // The cases share one stored agent and run in table order. The failing ones must leave agent-1
  // in place, or the successful delete at the end would answer 500 as it does for "ghost".
  for (const auto& tc : cases) {
    auto r = Do("POST", tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    // back() needs a non-empty answer, so a new case must give one. The '*' form leaves the rest
    // of the error text open.
    if (tc.answer.back() == '*') {
      // rfind with position 0 can match only at the start of the body, which makes it a prefix
      // test once the '*' is cut off.
      EXPECT_EQ(r.body.rfind(tc.answer.substr(0, tc.answer.size() - 1), 0), 0u) << tc.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, tc.answer) << tc.name;
    }
  }
  // Besides the delete, this shows that the refused create requests stored nothing.
  EXPECT_TRUE(manager_->GetAllAgents().empty());
}

TEST_F(AgentHandlersTest, AgentConfigHandsOutOnePendingKeyPerUser) {
  auto first = Do("GET", "/agent-config");
  ASSERT_EQ(first.status, 200) << first.body;
  Json one = Parse(first);
  // The keys are collected by iteration, so the comparison covers their order as well as their
  // names.
  ASSERT_EQ(std::vector<std::string>({"publicKey", "cid", "agentVersion", "gitBranch"}),
            [&] {
              std::vector<std::string> keys;
              for (auto it = one.begin(); it != one.end(); ++it) keys.push_back(it.key());
              return keys;
            }());
  EXPECT_EQ(one["agentVersion"], "1.1.2");
  EXPECT_EQ(one["gitBranch"], "release-2.5.0");
  EXPECT_EQ(*crypto::GenerateKeyIDFromPEM(one["publicKey"].get<std::string>()), one["cid"]);
  // The cid handed to the user is also the id under which the whole pair was stored.
  auto creds = manager_->GetAgentCredentials(one["cid"].get<std::string>());
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->PublicKey, one["publicKey"]);

  auto second = Do("GET", "/agent-config");
  // The same body again means the pending key was reused; the count below confirms that no second
  // pair was made.
  EXPECT_EQ(second.body, first.body);
  auto all_creds = manager_->GetCollection(repository::AgentCredentialsRecords)->GetAll();
  ASSERT_TRUE(all_creds);
  EXPECT_EQ(all_creds->size(), 1u);

  // Once the pending key is used up, the next call makes a new pair.
  auto users = manager_->GetCollection(repository::UserDataRecords);
  storage::Record used;
  // The default claims sign in as alice, so this overwrites the very record the next call reads.
  // Its empty key makes the handler generate a new pair.
  used.ID = "alice";
  used.ListKey = std::string(repository::UserDataRecords);
  used.Type = std::string(storage::RecordTypeUserData);
  used.Data = storage::RecordData::Of(models::UserData{"alice", ""});
  ASSERT_TRUE(users->Set(used));
  Json three = Parse(Do("GET", "/agent-config"));
  EXPECT_NE(three["cid"], one["cid"]);

  // Another user gets a key of its own.
  Json bob = Parse(Do("GET", "/agent-config", "", Json{{"username", "bob"}, {"roles", {"admins"}}}));
  EXPECT_NE(bob["cid"], three["cid"]);
}

TEST_F(AgentHandlersTest, AgentConfigFailures) {
  // Each set of claims keeps the admin role, so the request passes the token check and the failure
  // comes from the handler itself.
  struct Case {
    std::string name;
    Json claims;
    std::string answer;
  } cases[] = {
      {"no username claim", Json{{"roles", {"admins"}}}, R"({"error":"username not found in context"})"},
      {"username not text", Json{{"username", 7}, {"roles", {"admins"}}}, R"({"error":"username not found in context"})"},
      {"empty username", Json{{"username", ""}, {"roles", {"admins"}}}, R"({"error":"failed to save user data"})"},
  };
  // The first two cases stop at the context look-up. An empty name is still a string, so it gets
  // further and fails only when the user record is saved under an empty ID.
  for (const auto& tc : cases) {
    auto r = Do("GET", "/agent-config", "", tc.claims);
    EXPECT_EQ(r.status, 500) << tc.name;
    EXPECT_EQ(r.body, tc.answer) << tc.name;
  }
}

}  // namespace
}  // namespace velka::http::handlers
