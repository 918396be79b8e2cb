/*
 * Exercises the event hub and its JSON forms on a single thread. Most broker tests subscribe,
 * publish and then empty the queues without waiting, which works because Publish has already
 * queued the event when it returns. Each test, and each delivery case, makes its own broker, so no
 * subscriptions carry over.
 */
#include "proxy/events/broker.h"

#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::events {
namespace {

// The number n goes into both the nanoseconds and the data, so a test can tell which event it
// received.
Event MakeEvent(EventType type, int n = 0) {
  return Event{.Type = std::move(type),
               .Action = "updated",
               .Timestamp = Time::FromUnix(1700000000, n),
               .Data = std::make_shared<const Json>(Json{{"n", n}})};
}

// Takes what is queued now and stops at the first empty answer, so it does not block on an open
// queue.
std::vector<Event> Drain(Subscription& sub) {
  std::vector<Event> out;
  while (auto e = sub.Ch.TryPop()) out.push_back(std::move(*e));
  return out;
}

TEST(EventJsonTest, RegistrationEvent) {
  auto data = std::make_shared<const Json>(
      AgentRegistrationDataToJson(AgentRegistrationData{.PublicKey = "", .Cid = "c1", .AgentId = "a1"}));
  Event e{.Type = kAgentRegistration, .Action = "updated", .Timestamp = Time::FromUnix(1700000000, 120000000),
          .Data = data};
  // Compares the whole text, so key order counts too. 120000000 nanoseconds appear as .12 without
  // trailing zeros, and the empty public key is still written.
  EXPECT_EQ(DumpJson(EventToJson(e)),
            R"({"type":"agent_registration","action":"updated","timestamp":"2023-11-14T22:13:20.12Z",)"
            R"("data":{"publicKey":"","cid":"c1","agentId":"a1"}})");
}

TEST(EventJsonTest, TimestampFormsAndMissingData) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {Time::FromUnix(1700000000, 0), "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::FromUnix(1700000000, 500000000).In(2 * 3600), "2023-11-15T00:13:20.5+02:00"},
      {Time::FromUnix(1700000000, 0).In(-(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30"},
  };
  // The offset moves the shown clock, not the instant: 22:13:20 UTC at +02:00 is 00:13:20 on the
  // next day, and at -05:30 it is 16:43:20.
  for (const auto& c : cases) {
    Event e{.Type = "t", .Action = "a", .Timestamp = c.t};
    Json j = EventToJson(e);
    EXPECT_EQ(j["timestamp"], c.want);
    EXPECT_TRUE(j["data"].is_null());
  }
}

TEST(EventBrokerTest, DeliveryByType) {
  struct Case {
    std::vector<EventType> types;
    EventType published;
    size_t want;
  };
  const Case cases[] = {
      {{}, "agent_registration", 1},
      {{}, "anything", 1},
      {{"a", "agent_registration"}, "agent_registration", 1},
      {{"agent_registration", "agent_registration"}, "agent_registration", 1},
      {{"Agent_Registration"}, "agent_registration", 0},
      {{"pods"}, "pods_created", 0},
      {{""}, "", 1},
      {{""}, "x", 0},
  };
  // Types match whole and case-sensitively, so "pods" does not take "pods_created". A type listed
  // twice still delivers once, and a list holding the empty string is a real filter, unlike an
  // empty list.
  for (const auto& c : cases) {
    auto broker = NewEventBroker();
    auto sub = broker->Subscribe(c.types);
    broker->Publish(MakeEvent(c.published));
    EXPECT_EQ(Drain(*sub).size(), c.want) << c.published;
  }
}

TEST(EventBrokerTest, SlowSubscriberLosesOnlyItsOwnEvents) {
  auto broker = NewEventBroker();
  auto slow = broker->Subscribe({});
  auto fast = broker->Subscribe({});
  size_t fast_got = 0;
  // The fast queue is emptied after each event and loses nothing; the slow one fills up at 100
  // while 50 more are published.
  for (int i = 0; i < 150; ++i) {
    broker->Publish(MakeEvent("e", i));
    fast_got += Drain(*fast).size();
  }
  EXPECT_EQ(fast_got, 150u);
  auto kept = Drain(*slow);
  ASSERT_EQ(kept.size(), Subscription::kCapacity);
  // A full queue refuses the new event and keeps the old ones, so events 0 to 99 remain.
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ((*kept[i].Data)["n"], static_cast<int>(i));
}

TEST(EventBrokerTest, UnsubscribeClosesOnceAndOnlyTheGivenSubscription) {
  auto broker = NewEventBroker();
  auto a = broker->Subscribe({"x"});
  auto b = broker->Subscribe({"x"});
  broker->Publish(MakeEvent("x", 1));
  broker->Publish(MakeEvent("x", 2));
  EXPECT_EQ(broker->GetSubscriptionCount(), 2u);

  broker->Unsubscribe(a);
  // The second call finds no such subscription and must change nothing.
  broker->Unsubscribe(a);
  EXPECT_EQ(broker->GetSubscriptionCount(), 1u);
  EXPECT_TRUE(a->Ch.Closed());
  EXPECT_FALSE(b->Ch.Closed());

  // Published after a has left, so only b receives it: b ends with three events, a with two.
  broker->Publish(MakeEvent("x", 3));
  // The reader drains what was queued, then sees the end.
  auto first = a->Ch.Pop(Context::Background());
  auto second = a->Ch.Pop(Context::Background());
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first->Data)["n"], 1);
  EXPECT_EQ((*second->Data)["n"], 2);
  EXPECT_FALSE(a->Ch.Pop(Context::Background()).has_value());
  EXPECT_EQ(Drain(*b).size(), 3u);
}

// Unsubscribing at the wrong broker must neither close the queue nor change either count.
TEST(EventBrokerTest, UnsubscribeOfAStrangerLeavesItAlone) {
  auto broker = NewEventBroker();
  auto other = NewEventBroker();
  auto mine = broker->Subscribe({});
  auto foreign = other->Subscribe({});
  broker->Unsubscribe(foreign);
  EXPECT_FALSE(foreign->Ch.Closed());
  EXPECT_EQ(broker->GetSubscriptionCount(), 1u);
  EXPECT_EQ(other->GetSubscriptionCount(), 1u);
}

TEST(EventBrokerTest, EventsKeepPublicationOrderAndShareData) {
  auto broker = NewEventBroker();
  auto a = broker->Subscribe({});
  auto b = broker->Subscribe({"e"});
  auto e = MakeEvent("e", 7);
  broker->Publish(e);
  auto got_a = Drain(*a);
  auto got_b = Drain(*b);
  ASSERT_EQ(got_a.size(), 1u);
  ASSERT_EQ(got_b.size(), 1u);
  // Equal pointers show that the subscribers share one data object instead of holding copies.
  EXPECT_EQ(got_a[0].Data.get(), e.Data.get());
  EXPECT_EQ(got_b[0].Data.get(), e.Data.get());
  EXPECT_EQ(got_a[0].Timestamp, e.Timestamp);
}

}  // namespace
}  // namespace velka::events
