#pragma once

// Test support of the agent command endpoints under /k8s: the real REST server over a real
// agent manager whose per-agent client stacks keep their caches in a real nats-server, and
// agents played by the test on their channels, answering commands from a script and live
// ConfigMap lists from a table.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kubernetes/testing/fake_agent.h"
#include "proxy/agent/client/client_manager.h"
#include "proxy/agent/client/client_test_util.h"
#include "proxy/manager/manager.h"
#include "proxy/server/http/handlers/k8s/namespace_grants_handler.h"
#include "proxy/server/http/handlers/k8s/sops_secret_delete_handler.h"
#include "proxy/testing/rest_server_fixture.h"
#include "shared/base/json.h"
#include "shared/http/router.h"
#include "shared/testing/http_client.h"

namespace velka::http::handlers::k8s::testing {

using kclient::testing::FakeAgent;
using kclient::testing::FakeAgentStream;
using kclient::testing::WireMessage;
using velka::testing::HttpResponse;

// An agent's reply to a command: its type and content.
struct Reply {
  std::string type;
  std::string content;
};

// What one agent played by the test does.
class ScriptedAgent {
 public:
  // The answer to each command; nullopt sends none.
  using Script = std::function<std::optional<Reply>(const WireMessage&)>;

  void SetScript(Script script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
  }
  // The ConfigMaps that a live list of every namespace returns.
  void SetConfigMaps(std::vector<Json> config_maps) {
    std::lock_guard lk(mu_);
    config_maps_ = std::move(config_maps);
  }
  // Live lists answer 500 from now on.
  void FailLists() {
    std::lock_guard lk(mu_);
    fail_lists_ = true;
  }
  // The API paths (with their queries) the proxy asked for.
  std::vector<std::string> ListedURLs() const {
    std::lock_guard lk(mu_);
    return listed_;
  }

  // Answers on the stream every message the proxy writes to it.
  void Serve(FakeAgentStream& stream) {
    stream.SetResponder([this](FakeAgentStream& s, const WireMessage& w) {
      if (w.type == "k8s_api_request") return AnswerList(s, w);
      Script script;
      {
        std::lock_guard lk(mu_);
        script = script_;
      }
      if (!script) return;
      if (auto reply = script(w)) s.Push(reply->type, reply->content, w.request_id);
    });
  }

 private:
  void AnswerList(FakeAgentStream& s, const WireMessage& w) {
    auto req = kclient::testing::ReadAPIRequest(w);
    if (!req) return;
    int code = 200;
    Json body;
    {
      std::lock_guard lk(mu_);
      listed_.push_back(req->target);
      if (fail_lists_) {
        code = 500;
        body = Json{{"kind", "Status"}, {"apiVersion", "v1"},         {"status", "Failure"},
                    {"code", 500},      {"reason", "InternalError"}, {"message", "agent side failure"}};
      } else {
        Json items = Json::array();
        for (const auto& cm : config_maps_) items.push_back(cm);
        body = Json{{"apiVersion", "v1"}, {"kind", "ConfigMapList"}, {"metadata", {{"resourceVersion", "7"}}},
                    {"items", items}};
      }
    }
    kclient::testing::AnswerAPIRequest(s, w, *req, code, body);
  }

  mutable std::mutex mu_;
  Script script_;
  std::vector<Json> config_maps_;
  bool fail_lists_ = false;
  std::vector<std::string> listed_;
};

// A registry ConfigMap with this data.
inline Json RegistryConfigMap(const std::string& ns, const std::string& name, const Json& data) {
  return Json{{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata",
               {{"name", name},
                {"namespace", ns},
                {"resourceVersion", "3"},
                {"labels", {{"agent.quillmesh/namespace-grant-registry", "true"}}}}},
              {"data", data}};
}

class AgentCommandTest : public velka::testing::RestServerTest {
 protected:
  static constexpr const char* kSecret = "agent-commands-test-secret";

  AgentCommandTest() : RestServerTest(kSecret) {}

  // The manager with per-agent client stacks caching in the program's shared nats-server.
  std::shared_ptr<manager::Manager> MakeManager() override {
    agentclient::ClientManagerOptions opts;
    opts.informer.factory.shutdown_pause = std::chrono::milliseconds(0);
    return manager::NewManager(store_.Storage(), config::ProxyConfig{},
                               agentclient::testing::KvEnvironment::Get().Driver(),
                               agentclient::NewClientManagerFactory(store_.Storage(), opts));
  }

  void SetUp() override {
    ASSERT_TRUE(agentclient::testing::KvEnvironment::Get().Ok());
    RestServerTest::SetUp();
  }

  void TearDown() override {
    RestServerTest::TearDown();
    for (auto& [id, agent] : agents_) agent.channel->Close();
  }

  // A fresh agent id, so that the agents' cache buckets stay apart between tests.
  static std::string NewAgentID(const std::string& stem) {
    return agentclient::testing::KvEnvironment::NewAgentID(stem);
  }

  void AddAgent(const std::string& id) {
    models::AgentInfo agent;
    agent.AgentID = id;
    agent.Name = id;
    ASSERT_TRUE(manager_->SaveAgent(agent).has_value());
  }

  // Stores the agent and connects it on a channel of its own; the agent is played by the
  // returned script.
  ScriptedAgent& Connect(const std::string& id, channel::GRPCChannelOptions opts = {}) {
    AddAgent(id);
    ScriptedAgent& script = scripts_[id];
    agents_[id] = kclient::testing::NewFakeAgent(id, opts);
    script.Serve(*agents_[id].stream);
    manager_->SetAgentChannel(id, agents_[id].channel);
    manager_->GetClientManager()->SetAgentConnected(id);
    return script;
  }

  // What the proxy wrote to the agent, of one type.
  std::vector<WireMessage> Written(const std::string& id, const std::string& type) {
    return agents_.at(id).stream->WrittenOfType(type);
  }

  HttpResponse Get(const std::string& target) { return Do("GET", target, ""); }
  HttpResponse Post(const std::string& target, const std::string& body) { return Do("POST", target, body); }

  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body,
                  velka::testing::HttpHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    auto r = rest_->Do(method, target, headers, body);
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpResponse{});
  }

  // The answer's body as JSON (null when it is not JSON).
  static Json Body(const HttpResponse& r) {
    auto j = ParseJson(r.body);
    EXPECT_TRUE(j.has_value()) << r.body;
    return j.value_or(Json());
  }

  std::map<std::string, ScriptedAgent> scripts_;
  std::map<std::string, FakeAgent> agents_;
};

}  // namespace velka::http::handlers::k8s::testing
