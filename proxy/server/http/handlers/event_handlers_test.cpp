/*
 * Drives the event stream handler over loopback connections against a real broker, with
 * EventStreamTest supplying the server, the broker and the captured log. A test opens a stream,
 * waits for its subscription, publishes, then reads the head and one chunk per message. The order
 * matters: an event published before the handler has subscribed would miss the stream, and on a
 * quiet server the head arrives only with the first message.
 */
#include "proxy/server/http/handlers/event_handlers.h"

#include <gtest/gtest.h>

#include "proxy/server/http/handlers/event_stream_test_util.h"

namespace velka::http::handlers {
namespace {

using velka::testing::HttpDo;

using EventHandlersTest = EventStreamTest;

TEST_F(EventHandlersTest, StreamsEveryEventWithoutAFilter) {
  StartServer(kQuiet);
  for (const char* target : {"/events", "/events?types="}) {
    SCOPED_TRACE(target);
    auto stream = Open(target);
    ASSERT_TRUE(WaitSubscriptions(1));
    Broker().Publish(Registration("agent-1"));
    // "namespace" before "n" is not alphabetical, so the text expected below also shows that the
    // encoder keeps the order of insertion.
    Broker().Publish(MakeEvent("something_else", "created", Json{{"namespace", "ns"}, {"n", 1}}));

    auto head = stream->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("Connection"), "keep-alive");
    EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(head->Header("X-Request-Id"), std::string("req-") + target);
    // MakeEvent's timestamp has 120000000 nanoseconds, which is written as .12 with the trailing
    // zeros dropped.
    EXPECT_EQ(stream->ReadChunk().value_or(""),
              "event:message\n"
              R"(data:{"type":"agent_registration","action":"updated","timestamp":"2023-11-14T22:13:20.12Z",)"
              R"("data":{"publicKey":"","cid":"cid-1","agentId":"agent-1"}})"
              "\n\n");
    EXPECT_EQ(stream->ReadChunk().value_or(""),
              "event:message\n"
              R"(data:{"type":"something_else","action":"created","timestamp":"2023-11-14T22:13:20.12Z",)"
              R"("data":{"namespace":"ns","n":1}})"
              "\n\n");
    stream->Close();
    // Without this wait the next round's WaitSubscriptions(1) could be satisfied by the
    // subscription that is still going away.
    ASSERT_TRUE(WaitSubscriptions(0));
  }
}

TEST_F(EventHandlersTest, TypesNameTheEventsReceived) {
  StartServer(kQuiet);
  struct Case {
    const char* target;
    // The types published in turn; the stream must show exactly those in `want`.
    std::vector<std::string> publish;
    // Listed in the order of publishing, not that of the filter. Each case publishes an unwanted
    // type ahead of a wanted one, so a type that slipped through the filter would turn up in the
    // first chunk read and fail the comparison.
    std::vector<std::string> want;
  } cases[] = {
      {"/events?types=agent_registration", {"other", "agent_registration"}, {"agent_registration"}},
      // The trailing comma adds an empty type, which matches nothing but itself.
      {"/events?types=agent_registration,", {"other", "agent_registration"}, {"agent_registration"}},
      {"/events?types=%20other%20,%09agent_registration", {"x", "agent_registration", "other"},
       {"agent_registration", "other"}},
      {"/events?types=Agent_Registration,other", {"agent_registration", "other"}, {"other"}},
      // One comma: only the empty type, which nothing in the system publishes.
      {"/events?types=,", {"agent_registration", "other", ""}, {""}},
      {"/events?types=a&types=b", {"b", "a"}, {"a"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto stream = Open(tc.target);
    ASSERT_TRUE(WaitSubscriptions(1));
    for (const auto& type : tc.publish) Broker().Publish(MakeEvent(type, "updated", Json::object()));
    auto head = stream->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    for (const auto& type : tc.want) {
      EXPECT_EQ(stream->ReadChunk().value_or(""), MessageOf(MakeEvent(type, "updated", Json::object())));
    }
    stream->Close();
    ASSERT_TRUE(WaitSubscriptions(0));
  }
}

TEST_F(EventHandlersTest, HeartbeatsKeepAQuietStreamAlive) {
  StartServer(std::chrono::milliseconds(20));
  auto stream = Open("/events");
  auto head = stream->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  // No event has been published, so the head read above came with the first heartbeat.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stream->ReadChunk().value_or(""), kHeartbeat);

  // Events go between the heartbeats.
  auto event = Registration("agent-2");
  Broker().Publish(event);
  bool seen = false;
  // Heartbeats written before the event may still be waiting to be read, so a few are skipped. The
  // bound of ten makes a lost event fail the test instead of looping on heartbeats.
  for (int i = 0; i < 10 && !seen; ++i) {
    auto chunk = stream->ReadChunk();
    ASSERT_TRUE(chunk);
    if (*chunk != kHeartbeat) {
      EXPECT_EQ(*chunk, MessageOf(event));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(stream->ReadChunk().value_or(""), kHeartbeat);
}

TEST_F(EventHandlersTest, NothingIsSentBeforeTheFirstMessage) {
  StartServer(kQuiet);
  // The short timeout lets the ReadHead that is expected to find nothing give up after 300 ms
  // instead of Open's default 20 seconds.
  auto probe = Open("/events", std::chrono::milliseconds(300));
  auto stream = Open("/events");
  ASSERT_TRUE(WaitSubscriptions(2));
  // Subscribed, and yet not even the status line has been written.
  EXPECT_FALSE(probe->ReadHead().has_value());

  // Both open streams get the event, which carries the status line and header with it.
  auto event = Registration("agent-3");
  Broker().Publish(event);
  auto head = stream->ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(stream->ReadChunk().value_or(""), MessageOf(event));
  probe->Close();
  ASSERT_TRUE(WaitSubscriptions(1));
  // A stream opened later gets a head of its own with its first message, while the older one just
  // goes on with its next chunk.
  auto second = Open("/events");
  ASSERT_TRUE(WaitSubscriptions(2));
  Broker().Publish(event);
  ASSERT_TRUE(second->ReadHead());
  EXPECT_EQ(second->ReadChunk().value_or(""), MessageOf(event));
  EXPECT_EQ(stream->ReadChunk().value_or(""), MessageOf(event));
}

TEST_F(EventHandlersTest, ClientLeavingEndsTheStream) {
  StartServer(kQuiet);
  for (bool after_a_message : {false, true}) {
    SCOPED_TRACE(after_a_message);
    // The captured log keeps growing over both rounds, so the count is taken first and the new
    // line is awaited as entry logged + 1.
    size_t logged = Entries("http request").size();
    auto stream = Open("/events");
    ASSERT_TRUE(WaitSubscriptions(1));
    if (after_a_message) {
      Broker().Publish(Registration("agent-4"));
      ASSERT_TRUE(stream->ReadHead());
      ASSERT_TRUE(stream->ReadChunk());
    }
    stream->Close();
    // The subscription goes, and the access-log line is written once the stream has ended.
    ASSERT_TRUE(WaitSubscriptions(0));
    ASSERT_TRUE(WaitEntries("http request", logged + 1));
    auto line = Entries("http request").back();
    EXPECT_EQ(line["method"], "GET");
    EXPECT_EQ(line["path"], "/events");
    // In the first round the client leaves before anything was written, and the line still says
    // 200.
    EXPECT_EQ(line["status"], 200);
    EXPECT_EQ(line["request_id"], "req-/events");
    EXPECT_TRUE(line["duration_ms"].is_number_integer());
  }
  // Publishing to nobody is fine.
  Broker().Publish(Registration("agent-5"));
}

TEST_F(EventHandlersTest, SentEventsAreLoggedWithTheirSize) {
  StartServer(kQuiet);
  auto stream = Open("/events");
  ASSERT_TRUE(WaitSubscriptions(1));
  auto event = Registration("agent-6");
  Broker().Publish(event);
  ASSERT_TRUE(stream->ReadHead());
  ASSERT_TRUE(stream->ReadChunk());
  ASSERT_TRUE(WaitEntries("Sending event to client"));
  auto entry = Entries("Sending event to client").front();
  EXPECT_EQ(entry["level"], "DEBUG");
  // The size is that of the JSON alone. The framing, "event:message\ndata:" and the two closing
  // newlines, adds 21 bytes on the wire that are not counted.
  EXPECT_EQ(entry["bytes"], DumpJson(events::EventToJson(event)).size());
  EXPECT_EQ(entry["request_id"], "req-/events");
}

TEST_F(EventHandlersTest, ShutdownEndsOpenStreamsPromptly) {
  StartServer(kQuiet);
  auto quiet = Open("/events");
  // Uses the watch route, so the shutdown is tried on both stream handlers: this one after it has
  // sent a message, the quiet one while its head is still unsent.
  auto busy = Open("/k8s/watch?events=agent_registration");
  ASSERT_TRUE(WaitSubscriptions(2));
  Broker().Publish(Registration("agent-7"));
  ASSERT_TRUE(busy->ReadHead());
  ASSERT_TRUE(busy->ReadChunk());

  // Open streams do not hold the shutdown up to its deadline, and leave nothing subscribed.
  auto st = StopServer();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  EXPECT_EQ(Broker().GetSubscriptionCount(), 0u);
  // The busy stream has had its head and chunk, so its end shows as a missing next chunk. The
  // quiet one has received nothing and is checked for closing instead.
  EXPECT_FALSE(busy->ReadChunk().has_value());
  EXPECT_TRUE(quiet->WaitClosed());
}

TEST_F(EventHandlersTest, StreamsSitBehindTheAuthorisation) {
  StartServer(kQuiet);
  for (const char* path : {"/events", "/k8s/watch"}) {
    SCOPED_TRACE(path);
    auto r = HttpDo(Port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"Missing Authorization header"})");
    // No route answers OPTIONS.
    r = HttpDo(Port(), "OPTIONS", path);
    // Without credentials even an unrouted method gets 401. The 404 appears once the request is
    // authorised, so the authorisation also covers requests that match no route.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    r = HttpDo(Port(), "OPTIONS", path, {{"Authorization", Authorization()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found");
  }
  // None of the rejected requests may have got as far as subscribing.
  EXPECT_EQ(Broker().GetSubscriptionCount(), 0u);
}

}  // namespace
}  // namespace velka::http::handlers
