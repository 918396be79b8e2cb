/*
 * Checks the shared client at three depths: construction failures, the stop signal over a canned
 * transport, and the whole stack down to an agent played by the test. In the last case a typed
 * call passes through the tunnel transport and the channel adapter, and comes out as a wire
 * message on the fake agent's stream. The test inspects those messages and pushes replies and
 * events back the same way.
 */
#include "kubernetes/client/shared/shared_client.h"

#include <gtest/gtest.h>

#include "kubernetes/client/adapter/channel_adapter.h"
#include "kubernetes/client/transport/kube_transport.h"
#include "kubernetes/testing/fake_agent.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::kclient {
namespace {

class SharedClientTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetLogLevel("error"); }
};

TEST_F(SharedClientTest, ConstructionErrors) {
  auto none = NewClient(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "RestConfig cannot be nil");

  // Only the transport is left out, so the first construction step fails and its prefix stands
  // before the cause.
  kube::RestConfig no_transport;
  no_transport.host = "http://localhost:00000";
  auto bad = NewClient(&no_transport);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "failed to create kubernetes client: a transport is required");
}

TEST_F(SharedClientTest, ShutdownRaisesTheStopSignalOnce) {
  kube::RestConfig config;
  config.host = "http://localhost:00000";
  // Answers each request with 200 and an empty JSON object, which is enough for the Get at the end
  // to succeed without a server.
  config.transport = std::make_shared<kube::testing::FakeTransport>(
      [](const kube::HttpRequest&) -> Result<kube::HttpResponse> { return kube::testing::MakeResponse(200, "{}"); });
  auto client = NewClient(&config);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  int raised = 0;
  // Registered before Shutdown, so it runs inside the first call on this thread and the count can
  // be read without waiting.
  std::stop_callback count((*client)->StopSignal(), [&] { ++raised; });
  EXPECT_EQ(raised, 0);
  (*client)->Shutdown();
  (*client)->Shutdown();
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE((*client)->StopSignal().stop_requested());
  // The sub-clients stay usable.
  EXPECT_TRUE((*client)->CoreV1().Pods("shop").Get(Context::Background(), "p").has_value());
}

// The whole stack: clients over the tunnel transport, the channel adapter and a real stream
// channel to an agent played by the test.
TEST_F(SharedClientTest, ClientsTravelOverTheTunnel) {
  testing::FakeAgent agent = testing::NewFakeAgent("a1");
  agent.stream->SetResponder([](testing::FakeAgentStream& stream, const testing::WireMessage& w) {
    // Watch messages get no answer here; the test pushes their event by hand further down.
    if (w.type != "k8s_api_request") return;
    Json req = *ParseJson(w.content);
    Json list = {{"kind", "PodList"},
                 {"apiVersion", "v1"},
                 {"metadata", {{"resourceVersion", "12"}}},
                 {"items", Json::array({{{"metadata", {{"name", "web-0"}, {"namespace", "shop"}}}}})}};
    // The pod list travels as base64 inside the JSON reply, and body_encoding says so. Both ids
    // are echoed from the request: correlation_id within the payload, request_id on the message
    // around it.
    Json reply = {{"status_code", 200},
                  {"status", "200 OK"},
                  {"headers", {{"Content-Type", "application/json"}}},
                  {"body", Base64Encode(DumpJson(list))},
                  {"body_encoding", "base64"},
                  {"correlation_id", req["correlation_id"]}};
    stream.Push("k8s_api_response", DumpJson(reply), w.request_id);
  });
  auto adapter = NewChannelAdapter(agent.channel);
  auto tunnel = transport::NewKubeTransport(adapter);
  kube::RestConfig config;
  config.host = "http://localhost:00000";
  config.transport = tunnel;
  auto client = NewClient(&config);
  ASSERT_TRUE(client.has_value()) << client.error().Message();

  auto pods = (*client)->CoreV1().Pods("shop").List(Context::Background(), {.label_selector = "app=web"});
  ASSERT_TRUE(pods.has_value()) << pods.error().Message();
  ASSERT_EQ(pods->items.size(), 1u);
  // The item in the reply carries no kind of its own, so "Pod" has to be filled in on the client
  // side.
  EXPECT_EQ(pods->items[0]->Kind(), "Pod");
  EXPECT_EQ(pods->items[0]->Name(), "web-0");
  auto sent = agent.stream->WrittenOfType("k8s_api_request");
  ASSERT_EQ(sent.size(), 1u);
  // The core group lives under /api/v1, and the "=" of the selector is escaped: app=web becomes
  // app%3Dweb.
  EXPECT_EQ((*ParseJson(sent[0].content))["url"],
            "http://localhost:00000/api/v1/namespaces/shop/pods?labelSelector=app%3Dweb");

  // A typed watch of a custom kind.
  auto watcher =
      (*client)->AgentClientset()->AgentV1alpha1().DatabaseClusters("db").Watch(Context::Background(), {});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();
  auto starts = agent.stream->WrittenOfType("k8s_watch_start");
  ASSERT_EQ(starts.size(), 1u);
  Json start = *ParseJson(starts[0].content);
  EXPECT_EQ(start["url"], "http://localhost:00000/apis/agent.quillmesh/v1alpha1/namespaces/db/databaseclusters?watch=true");
  // The stream_id is copied from the start message, which ties the event to this watch.
  Json event = {{"stream_id", start["stream_id"]},
                {"type", "ADDED"},
                {"object",
                 {{"apiVersion", "agent.quillmesh/v1alpha1"},
                  {"kind", "DatabaseCluster"},
                  {"metadata", {{"name", "c1"}, {"namespace", "db"}}}}}};
  agent.stream->Push("k8s_watch_event", DumpJson(event));
  auto ev = (*watcher)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kube::EventType::kAdded);
  // Compares addresses: the object must refer to the DatabaseCluster kind itself, not to an equal
  // copy.
  EXPECT_EQ(ev->object->Typed(), &crd::client::kinds::DatabaseCluster());
  EXPECT_EQ(ev->object->Name(), "c1");
  (*watcher)->Stop();
  // Read with no wait, so Stop must have written its message before returning, with the id the
  // watch started under.
  auto stops = agent.stream->WrittenOfType("k8s_watch_stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ((*ParseJson(stops[0].content))["stream_id"], start["stream_id"]);
}

}  // namespace
}  // namespace velka::kclient
