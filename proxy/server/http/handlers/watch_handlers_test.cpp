/*
 * Runs the watch endpoint against a live broker and reads the server-sent events chunk by chunk,
 * along with the log entries it leaves. Each streaming test that publishes opens its stream, waits
 * until the broker counts the subscription, publishes and then reads. That order matters, because
 * an event published before the subscription exists would reach nobody. Events that must not
 * arrive are published ahead of one that must, so a wrong delivery shows up as a wrong next chunk
 * rather than as a wait for silence.
 */
#include "proxy/server/http/handlers/watch_handlers.h"

#include <gtest/gtest.h>

#include <regex>

#include "proxy/server/http/handlers/event_stream_test_util.h"

namespace velka::http::handlers {
namespace {

using WatchHandlersTest = EventStreamTest;

TEST(DefaultWatchEventTypes, EachResourceTypeAloneAndWithItsThreeEndings) {
  auto types = DefaultWatchEventTypes();
  // Four names for each resource type, so 60 stands for 15 types; a new type adds four.
  ASSERT_EQ(types.size(), 60u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 8),
            (std::vector<std::string>{"operator", "operator_created", "operator_updated", "operator_deleted", "cluster",
                                      "cluster_created", "cluster_updated", "cluster_deleted"}));
  EXPECT_EQ(types.back(), "rolebinding_deleted");
  // No default name may contain "namespace", so a client that wants such events has to name them
  // in the query.
  for (const auto& t : types) EXPECT_EQ(t.find("namespace"), std::string::npos) << t;
}

TEST_F(WatchHandlersTest, DefaultTypesLeaveOutRegistrations) {
  StartServer(kQuiet);
  // A missing parameter and an empty one must both select the default types.
  for (const char* target : {"/k8s/watch", "/k8s/watch?events="}) {
    SCOPED_TRACE(target);
    auto stream = Open(target);
    ASSERT_TRUE(WaitSubscriptions(1));
    auto created = MakeEvent("cluster_created", "created", Json{{"name", "db"}});
    // Published first on purpose: if registrations were among the defaults, this one would be the
    // first chunk instead of cluster_created.
    Broker().Publish(Registration("agent-1"));
    Broker().Publish(created);
    auto head = stream->ReadHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->Header("Cache-Control"), "no-cache");
    EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
    // One server-sent event is an event line, a data line with the JSON, and a blank line that
    // ends it.
    EXPECT_EQ(stream->ReadChunk().value_or(""),
              "event:message\n"
              R"(data:{"type":"cluster_created","action":"created","timestamp":"2023-11-14T22:13:20.12Z",)"
              R"("data":{"name":"db"}})"
              "\n\n");
    stream->Close();
    // Waits for the old subscription to go, or the next round's wait for one subscription could be
    // met by this one.
    ASSERT_TRUE(WaitSubscriptions(0));
  }
  auto subscribed = Entries("Subscribing to events");
  ASSERT_EQ(subscribed.size(), 2u);
  // The default list is logged in full and in its own order, although the client named nothing.
  EXPECT_EQ(subscribed[0]["eventTypes"], Json(DefaultWatchEventTypes()));
}

TEST_F(WatchHandlersTest, NamedTypesCarryRegistrationsWhateverTheNamespace) {
  StartServer(kQuiet);
  // Decoded, the second target holds one type between blanks, followed by empty pieces that are
  // dropped. The last two also set a namespace filter, which must not hold the registration back.
  for (const char* target : {"/k8s/watch?events=agent_registration",
                             "/k8s/watch?events=%20agent_registration%20,,%20&namespace=prod",
                             "/k8s/watch?namespace=other&events=pod_deleted,agent_registration"}) {
    SCOPED_TRACE(target);
    auto stream = Open(target);
    ASSERT_TRUE(WaitSubscriptions(1));
    auto registration = Registration("agent-2");
    // Not among the named types; it goes out first, so that reading the registration as the first
    // chunk proves it was left out.
    Broker().Publish(MakeEvent("cluster_created", "created", Json::object()));
    Broker().Publish(registration);
    ASSERT_TRUE(stream->ReadHead());
    EXPECT_EQ(stream->ReadChunk().value_or(""), MessageOf(registration));
    stream->Close();
    ASSERT_TRUE(WaitSubscriptions(0));
  }
}

TEST_F(WatchHandlersTest, EventsNamingNoTypeAnswer400) {
  StartServer(kQuiet);
  // After decoding, these values hold only commas, blanks and a tab (%09). They are not empty, so
  // the defaults do not apply, yet no type remains after trimming.
  for (const char* target : {"/k8s/watch?events=,", "/k8s/watch?events=%20,%20,%09", "/k8s/watch?events=%20"}) {
    SCOPED_TRACE(target);
    auto r = velka::testing::HttpDo(Port(), "GET", target, {{"Authorization", Authorization()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"No event types specified"})");
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  }
  // The refusal comes before the subscription, so neither its log entry nor a broker subscription
  // may exist.
  EXPECT_TRUE(Entries("Subscribing to events").empty());
  auto warned = Entries("No event types specified in watch request");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["logger"], "watch_handler");
  EXPECT_TRUE(warned[0]["subscriptionId"].is_string());
  EXPECT_EQ(Broker().GetSubscriptionCount(), 0u);
}

TEST_F(WatchHandlersTest, NamespaceFilterHoldsBackOnlyOtherNamespaces) {
  StartServer(kQuiet);
  auto stream = Open("/k8s/watch?events=t&namespace=prod");
  ASSERT_TRUE(WaitSubscriptions(1));
  // Only text under the exact key "namespace" is compared. The empty text differs from "prod" and
  // is held back, while a number, a null, data that is no object and the key "Namespace" count as
  // naming none and pass.
  struct Case {
    Json data;
    bool sent;
  } cases[] = {
      {Json{{"namespace", "dev"}, {"name", "a"}}, false},
      {Json{{"namespace", "prod"}, {"name", "b"}}, true},
      {Json{{"namespace", ""}}, false},
      {Json{{"namespace", 5}}, true},
      {Json{{"namespace", nullptr}}, true},
      {Json{{"name", "no namespace"}}, true},
      {Json::array({"namespace", "dev"}), true},
      {Json("dev"), true},
      {Json(nullptr), true},
      {Json{{"Namespace", "dev"}}, true},
  };
  // All ten events go out before any is read. They arrive in order, so a held-back event that
  // slipped through would shift every later comparison.
  for (const auto& tc : cases) Broker().Publish(MakeEvent("t", "updated", tc.data));
  ASSERT_TRUE(stream->ReadHead());
  for (const auto& tc : cases) {
    if (tc.sent) {
      EXPECT_EQ(stream->ReadChunk().value_or(""), MessageOf(MakeEvent("t", "updated", tc.data)));
    }
  }

  auto skipped = Entries("Skipping event due to namespace filter");
  // The "dev" event and the one with the empty namespace, in publishing order.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["level"], "DEBUG");
  EXPECT_EQ(skipped[0]["eventNamespace"], "dev");
  EXPECT_EQ(skipped[0]["filterNamespace"], "prod");
  EXPECT_EQ(skipped[0]["eventType"], "t");
  EXPECT_EQ(skipped[1]["eventNamespace"], "");
  auto sent = Entries("Sending event to client");
  // Ten events less the two held back. The entry is written before the chunk is sent, so having
  // read the last chunk means that all eight are there.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0]["level"], "INFO");
  EXPECT_EQ(sent[0]["eventType"], "t");
  EXPECT_EQ(sent[0]["action"], "updated");
}

TEST_F(WatchHandlersTest, LogsEachStepOfTheStreamsLife) {
  // A short heartbeat interval, so that a tick comes soon without any event being published.
  StartServer(std::chrono::milliseconds(20));
  // The names "a" and "b" belong to no resource type; the endpoint takes any name and passes it to
  // the broker.
  auto stream = Open("/k8s/watch?events=a,b&namespace=ns1");
  ASSERT_TRUE(stream->ReadHead());
  EXPECT_EQ(stream->ReadChunk().value_or(""), kHeartbeat);
  stream->Close();
  ASSERT_TRUE(WaitSubscriptions(0));
  ASSERT_TRUE(WaitEntries("Client disconnected from watch"));

  auto subscribing = Entries("Subscribing to events");
  ASSERT_EQ(subscribing.size(), 1u);
  const std::string id = subscribing[0].value("subscriptionId", "");
  // The shape of a random UUID: the third group starts with the version 4, the fourth with one of
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(subscribing[0]["eventTypes"], Json::array({"a", "b"}));
  struct Want {
    const char* msg;
    const char* level;
  } wants[] = {{"Subscribing to events", "INFO"},
               {"Client started watching", "INFO"},
               {"Applying watch filters", "DEBUG"},
               {"Sending heartbeat", "DEBUG"},
               {"Client disconnected from watch", "INFO"}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.msg);
    auto entries = Entries(w.msg);
    // Heartbeats can repeat before the client closes, so the first entry of each message is
    // checked and not their number.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0]["level"], w.level);
    EXPECT_EQ(entries[0]["logger"], "watch_handler");
    EXPECT_EQ(entries[0]["subscriptionId"], id);
    // The request id comes from the request's context, which shows that the handler logs through
    // the context's logger and not the bare one.
    EXPECT_EQ(entries[0]["request_id"], "req-/k8s/watch?events=a,b&namespace=ns1");
  }
  EXPECT_EQ(Entries("Client started watching")[0]["eventTypes"], Json::array({"a", "b"}));
  EXPECT_EQ(Entries("Applying watch filters")[0]["namespace"], "ns1");

  // A second stream gets an id of its own.
  auto again = Open("/k8s/watch");
  ASSERT_TRUE(WaitSubscriptions(1));
  again->Close();
  ASSERT_TRUE(WaitSubscriptions(0));
  ASSERT_EQ(Entries("Subscribing to events").size(), 2u);
  EXPECT_NE(Entries("Subscribing to events")[1]["subscriptionId"], id);
}

TEST_F(WatchHandlersTest, TwoStreamsEachReceiveEveryMatchingEvent) {
  StartServer(kQuiet);
  auto first = Open("/k8s/watch?events=agent_registration");
  auto second = Open("/k8s/watch?events=agent_registration,pod_created&namespace=x");
  // Both streams must be subscribed before the first event, or the later one could miss it.
  ASSERT_TRUE(WaitSubscriptions(2));
  auto a = Registration("agent-a");
  auto b = Registration("agent-b");
  auto pod = MakeEvent("pod_created", "created", Json{{"namespace", "x"}});
  Broker().Publish(a);
  Broker().Publish(pod);
  Broker().Publish(b);
  ASSERT_TRUE(first->ReadHead());
  ASSERT_TRUE(second->ReadHead());
  EXPECT_EQ(first->ReadChunk().value_or(""), MessageOf(a));
  // The first stream goes straight from a to b, because it did not name pod_created.
  EXPECT_EQ(first->ReadChunk().value_or(""), MessageOf(b));
  // The second stream gets all three in publishing order; its namespace filter "x" matches the pod
  // and lets the registrations through.
  EXPECT_EQ(second->ReadChunk().value_or(""), MessageOf(a));
  EXPECT_EQ(second->ReadChunk().value_or(""), MessageOf(pod));
  EXPECT_EQ(second->ReadChunk().value_or(""), MessageOf(b));
}

}  // namespace
}  // namespace velka::http::handlers
