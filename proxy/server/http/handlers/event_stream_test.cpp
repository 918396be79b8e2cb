/*
 * Exercises EventStream without a server: the request context writes into an in-memory sink, and
 * events come from a broker held by the fixture. Tests build a stream over a subscription, make
 * something happen by publishing, cancelling, unsubscribing or letting time pass, then check what
 * Wait reports and what Send left in the sink. Heartbeats of an hour keep ticks out of the tests
 * that are not about them.
 */
#include "proxy/server/http/handlers/event_stream.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velka::http::handlers {
namespace {

// Keeps what a stream writes; writes fail once `broken` is set.
class RecordingSink : public ResponseSink {
 public:
  void SendResponse(int status, const Header&, std::string body) override {
    std::lock_guard lk(mu);
    responses.emplace_back(status, std::move(body));
  }
  // Returning false is how a lost client is simulated: the stream's Send takes it as a failed
  // write. Status and content type are kept from the first chunk, the one the head travels with.
  bool SendChunk(int status, const Header& header, std::string data) override {
    std::lock_guard lk(mu);
    if (broken) return false;
    if (chunks.empty()) {
      first_status = status;
      content_type = header.Get("Content-Type");
    }
    chunks.push_back(std::move(data));
    return true;
  }
  void EndStream() override { ended = true; }
  void MarkEventStream() override { marked = true; }

  std::mutex mu;
  std::vector<std::pair<int, std::string>> responses;
  std::vector<std::string> chunks;
  int first_status = 0;
  std::string content_type;
  bool broken = false;
  bool ended = false;
  bool marked = false;
};

class EventStreamLoopTest : public ::testing::Test {
 protected:
  EventStreamLoopTest() : c_(Request{}, ctx_, &sink_) {}

  events::Event Event(std::string type) {
    events::Event e;
    e.Type = std::move(type);
    return e;
  }

  events::EventBroker broker_;
  // Holds the context and the function that cancels it. The order of these members matters: ctx_
  // refers into this pair, and c_ is built from ctx_ and sink_, so c_ has to come last.
  std::pair<Context, Context::CancelFunc> cancellable_ = Context::WithCancel(Context::Background());
  Context& ctx_ = cancellable_.first;
  RecordingSink sink_;
  RequestContext c_;
};

TEST_F(EventStreamLoopTest, QueuedEventsComeBeforeTheChannelsEnd) {
  auto sub = broker_.Subscribe({});
  // The broker is a member of the fixture, so the shared_ptr gets a deleter that does nothing; the
  // default one would try to delete a member.
  EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), sub, std::chrono::hours(1));
  EXPECT_TRUE(sink_.marked);
  broker_.Publish(Event("a"));
  broker_.Publish(Event("b"));
  // Closes the queue with two events still in it. Wait pops before it asks whether the queue is
  // closed, so both come out first. The stream's destructor unsubscribes the same subscription
  // again.
  broker_.Unsubscribe(sub);
  auto first = stream.Wait();
  ASSERT_EQ(first.wake, EventStream::Wake::kEvent);
  EXPECT_EQ(first.event->Type, "a");
  EXPECT_EQ(stream.Wait().event->Type, "b");
  EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kChannelClosed);
}

TEST_F(EventStreamLoopTest, AnEventWakesAWaitingStream) {
  auto sub = broker_.Subscribe({"x"});
  EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), sub, std::chrono::hours(1));
  std::thread publisher([&] {
    // The filter is "x", so this event must not end the wait. The outcome is the same whether the
    // thread publishes before or during Wait.
    broker_.Publish(Event("y"));
    broker_.Publish(Event("x"));
  });
  auto next = stream.Wait();
  // Joined before the ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the process.
  publisher.join();
  ASSERT_EQ(next.wake, EventStream::Wake::kEvent);
  EXPECT_EQ(next.event->Type, "x");
}

TEST_F(EventStreamLoopTest, CancelledRequestEndsTheWaitAndUnsubscribes) {
  {
    EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), broker_.Subscribe({}),
                       std::chrono::hours(1));
    std::thread canceller([&] { cancellable_.second(); });
    EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kClientGone);
    canceller.join();
    // Wait reporting the client gone does not unsubscribe; the subscription lasts until the stream
    // is destroyed at the end of this block.
    EXPECT_EQ(broker_.GetSubscriptionCount(), 1u);
  }
  EXPECT_EQ(broker_.GetSubscriptionCount(), 0u);
  EXPECT_TRUE(sink_.chunks.empty());
}

TEST_F(EventStreamLoopTest, TicksAndMessagesOnTheWire) {
  EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), broker_.Subscribe({}),
                     std::chrono::milliseconds(5));
  // Setting the headers after the stream is built is early enough, because they go out with the
  // first Send.
  SetEventStreamHeaders(c_);
  EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kTick);
  stream.Send("heartbeat", "ping");
  EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kTick);
  stream.Send("message", R"({"a":1})");
  ASSERT_EQ(sink_.chunks.size(), 2u);
  EXPECT_EQ(sink_.chunks[0], "event:heartbeat\ndata:ping\n\n");
  EXPECT_EQ(sink_.chunks[1], "event:message\ndata:{\"a\":1}\n\n");
  EXPECT_EQ(sink_.first_status, 200);
  EXPECT_EQ(sink_.content_type, "text/event-stream");
}

TEST_F(EventStreamLoopTest, ADueTickGoesBeforeQueuedEvents) {
  auto sub = broker_.Subscribe({});
  EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), sub,
                     std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the first tick fall due
  broker_.Publish(Event("a"));
  EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kTick);
  // The event still comes, between whatever ticks fall due meanwhile.
  EventStream::Next next;
  do {
    next = stream.Wait();
  } while (next.wake == EventStream::Wake::kTick);
  ASSERT_EQ(next.wake, EventStream::Wake::kEvent);
  EXPECT_EQ(next.event->Type, "a");
}

TEST_F(EventStreamLoopTest, AFailedWriteMeansTheClientHasGone) {
  EventStream stream(c_, std::shared_ptr<events::EventBroker>(&broker_, [](auto*) {}), broker_.Subscribe({}),
                     std::chrono::hours(1));
  sink_.broken = true;
  // Leaves an event queued, so the test also shows that the failed write is reported ahead of
  // pending events.
  broker_.Publish(Event("a"));
  stream.Send("heartbeat", "ping");
  EXPECT_EQ(stream.Wait().wake, EventStream::Wake::kClientGone);
}

}  // namespace
}  // namespace velka::http::handlers
