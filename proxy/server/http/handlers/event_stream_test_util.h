// A fixture for the event stream handlers: the REST server with its whole chain on a free
// loopback port, the two stream routes bound to records over a real agent manager (and so the
// real event broker) on a real nats-server, and the log entries written meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/events/broker.h"
#include "proxy/manager/manager.h"
#include "proxy/server/http/handlers/event_handlers.h"
#include "proxy/server/http/handlers/watch_handlers.h"
#include "proxy/server/http/http_server.h"
#include "proxy/testing/agent_gateway.h"
#include "proxy/testing/rest_server.h"
#include "shared/base/json.h"
#include "shared/http/router.h"
#include "shared/logger/logger.h"
#include "shared/testing/http_client.h"
#include "shared/testing/log_capture.h"

namespace velka::http::handlers {

class EventStreamTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "event-streams-test-secret";
  // Long enough that no heartbeat comes while a test reads its events.
  static constexpr std::chrono::steady_clock::duration kQuiet = std::chrono::hours(1);

  void SetUp() override {
    ASSERT_TRUE(log_.Ok());
    ASSERT_TRUE(store_.Ok());
    manager_ = manager::NewManager(store_.Storage(), config::ProxyConfig{}, nullptr);
  }

  void TearDown() override {
    StopServer();
    if (manager_) manager_->Stop(Context::Background());
  }

  // The server behind the whole chain; no API rows but the two streams.
  void StartServer(std::chrono::steady_clock::duration heartbeat) {
    auto events = std::make_shared<const EventHandlers>(manager_.get(), heartbeat);
    auto watch = std::make_shared<const WatchHandlers>(manager_.get(), logger::GetLogger("watch_handler"), heartbeat);
    rest_ = std::make_unique<velka::testing::RestServer>(nullptr, kSecret);
    rest_->Server().SetExtraRoutesForTesting([events, watch](RouterGroup& api) {
      api.GET("/events", [events](RequestContext& c) { events->HandleEventStream(c); });
      auto k8s = api.Group("/k8s");
      k8s.GET("/watch", [watch](RequestContext& c) { watch->HandleWatch(c); });
    });
    ASSERT_TRUE(rest_->Start());
  }

  // Shuts the server down with the 5-second deadline of the process's stop; its result.
  Status StopServer() { return rest_ ? rest_->Stop() : Ok(); }

  // The server's port; 0 when it does not serve.
  int Port() const { return rest_ ? rest_->Port() : 0; }

  std::string Authorization() const { return rest_->Bearer(); }

  // A request on a connection of its own, left open for reading the stream.
  std::unique_ptr<velka::testing::HttpConnection> Open(
      const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto conn = std::make_unique<velka::testing::HttpConnection>(Port(), timeout);
    EXPECT_TRUE(conn->Send("GET", target, {{"Authorization", Authorization()}, {"X-Request-Id", "req-" + target}}));
    return conn;
  }

  events::EventBroker& Broker() { return *manager_->GetBroker(); }

  // Waits until the broker holds exactly `n` subscriptions.
  bool WaitSubscriptions(size_t n) {
    return velka::testing::WaitUntil([&] { return Broker().GetSubscriptionCount() == n; });
  }

  static events::Event MakeEvent(std::string type, std::string action, Json data) {
    events::Event e;
    e.Type = std::move(type);
    e.Action = std::move(action);
    e.Timestamp = Time::FromUnix(1700000000, 120000000);
    e.Data = std::make_shared<const Json>(std::move(data));
    return e;
  }

  // The event the registration publishes.
  static events::Event Registration(const std::string& agent_id) {
    return MakeEvent(std::string(events::kAgentRegistration), "updated",
                     events::AgentRegistrationDataToJson({"", "cid-1", agent_id}));
  }

  static std::string MessageOf(const events::Event& e) {
    return "event:message\ndata:" + DumpJson(events::EventToJson(e)) + "\n\n";
  }
  static constexpr std::string_view kHeartbeat = "event:heartbeat\ndata:ping\n\n";

  // The log entries with this message, in the order written.
  std::vector<Json> Entries(std::string_view msg) const { return log_.Entries(msg); }

  // Waits until at least `n` entries with this message were written.
  bool WaitEntries(std::string_view msg, size_t n = 1) const {
    return velka::testing::WaitUntil([&] { return Entries(msg).size() >= n; });
  }

  velka::testing::LogCapture log_;
  velka::testing::TestRecordStore store_;
  std::shared_ptr<manager::Manager> manager_;
  std::unique_ptr<velka::testing::RestServer> rest_;
};

}  // namespace velka::http::handlers
