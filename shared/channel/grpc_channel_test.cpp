/*
 * Drives a GRPCChannel through in-memory streams and checks where every message, error and
 * cancellation ends up. The fixture tests use a stream that is attached to the channel, so what a
 * test pushes comes back through the channel to a waiting request, the subscribers or Receive. The
 * queue and async tests mostly use a stream that keeps queued writes until the test completes
 * them, which puts the order of write, reply and close in the test's hands. Tests wait on recorded
 * messages or written requests before the next step, because requests and deliveries may run on
 * other threads. Error texts are compared literally.
 */
#include "shared/channel/grpc_channel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "proto/agent.pb.h"
#include "shared/base/json.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"
#include "shared/testing/fake_agent_stream.h"

namespace velka::channel {
namespace {

using namespace std::chrono_literals;
using velka::testing::FakeAgentStream;
using velka::testing::WireMessage;

// Records what it sees; optionally blocks in HandleMessage until its context ends.
class RecordingSubscriber : public MessageSubscriber {
 public:
  // The log is shared between subscribers so that one vector shows the order across them; seen_
  // belongs to this subscriber alone.
  RecordingSubscriber(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  // Each subscriber locks its own mutex, so mu_ does not protect the shared log from another
  // subscriber. That works because the channel is handed one message at a time and calls its
  // subscribers one after the other.
  bool HandleMessage(const Message& msg) override {
    {
      std::lock_guard lk(mu_);
      // Entries join name and type, so "first" seeing a heartbeat gives "first:heartbeat".
      log_->push_back(name_ + ":" + msg.Type);
      seen_.push_back(msg);
    }
    cv_.notify_all();
    return true;
  }

  // Blocks with no time limit until n messages have arrived in total, counted from construction
  // and not from the previous call. The result is a copy, so the caller can read it while more
  // messages come in.
  std::vector<Message> WaitSeen(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> seen_;
};

// The agent's answer to a written request: same request id.
void Reply(FakeAgentStream& stream, const WireMessage& request, std::string type, std::string content) {
  // The request id alone pairs the answer with its request; type and content are free for the test
  // to choose.
  stream.Push(std::move(type), std::move(content), request.request_id);
}

// GoogleTest builds a new fixture object for each test, so no written message or responder carries
// over from one test to the next.
class GRPCChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAgentStream> stream_ = std::make_shared<FakeAgentStream>();

  std::shared_ptr<GRPCChannel> Make(Duration timeout = 60s) {
    auto ch = NewGRPCChannel("agent-1", stream_, GRPCChannelOptions{.request_timeout = timeout});
    // The channel needs its stream at construction, so the link back can only be made afterwards.
    // It has to be in place before a test pushes anything, or the message would have no channel to
    // go to.
    stream_->Attach(ch);
    return ch;
  }
};

TEST_F(GRPCChannelTest, RequestAnswered) {
  auto ch = Make();
  // Set before the request goes out, because SendRequest then blocks this thread until the answer
  // arrives.
  stream_->SetResponder([](FakeAgentStream& s, const WireMessage& req) { Reply(s, req, "apply_config_response", "[1]"); });

  auto msg = NewMessage("apply_config", Json{{"x", 1}});
  ASSERT_TRUE(msg.has_value());
  auto reply = ch->SendRequest(Context::Background(), *msg);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->Type, "apply_config_response");
  EXPECT_EQ(reply->Content, "[1]");

  auto written = stream_->WaitWritten(1);
  ASSERT_EQ(written.size(), 1u);
  const auto& wire = written[0];
  EXPECT_EQ(wire.agent_id, "agent-1");
  EXPECT_EQ(wire.type, "apply_config");
  EXPECT_EQ(wire.content, R"({"x":1})");
  EXPECT_EQ(wire.content_type, "");
  EXPECT_EQ(wire.session_signature, "");
  EXPECT_EQ(wire.request_id, reply->RequestID);
  // The id has the UUID text form: 32 hex digits and 4 hyphens make 36 characters. The version
  // digit follows 8 digits, a hyphen, 4 digits and another hyphen, 8 + 1 + 4 + 1 = 14, so index 14
  // must hold '4' for a random UUID.
  ASSERT_EQ(wire.request_id.size(), 36u);
  EXPECT_EQ(wire.request_id[14], '4');
  for (char c : wire.request_id) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << c;

  // A reply is never queued for Receive.
  ch->Close();
  // Receive gives out what is still queued before it reports the close, so failing on the first
  // call shows that the queue was empty.
  EXPECT_FALSE(ch->Receive().has_value());
}

TEST_F(GRPCChannelTest, CorrelationIdIsTheCallersRequestId) {
  Context ctx = logger::WithRequestID(Context::Background(), "http-req-7");
  if (logger::RequestIDFromContext(ctx) != "http-req-7") GTEST_SKIP() << "logger keeps no request id";
  auto ch = Make();
  stream_->SetResponder([](FakeAgentStream& s, const WireMessage& req) { Reply(s, req, "ok", "{}"); });
  ASSERT_TRUE(ch->SendRequest(ctx, Message{.Type = "list_resources", .Content = "{}"}).has_value());
  // The correlation id carries the id from the caller's context. It is separate from request_id,
  // which the channel uses to match the reply.
  EXPECT_EQ(stream_->WaitWritten(1)[0].correlation_id, "http-req-7");
}

TEST_F(GRPCChannelTest, CallerDeadlineAndCancellationDoNotEndTheWait) {
  auto ch = Make();
  // A negative timeout makes a context whose deadline has passed before the request starts.
  auto [expired, cancel_expired] = Context::WithTimeout(Context::Background(), -1s);
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  stream_->SetResponder([](FakeAgentStream& s, const WireMessage& req) { Reply(s, req, "r", "{}"); });
  // Both contexts are finished before SendRequest is called, yet the reply must still come back:
  // only the channel's own request_timeout limits the wait.
  for (const Context& ctx : {expired, cancelled}) {
    auto reply = ch->SendRequest(ctx, Message{.Type = "q", .Content = "{}"});
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->Type, "r");
  }
}

TEST_F(GRPCChannelTest, RequestTimesOutAndLateReplyIsUnsolicited) {
  // No responder is set, so the request can only end by running out its 20ms.
  auto ch = Make(20ms);
  auto log = std::make_shared<std::vector<std::string>>();
  auto sub = std::make_shared<RecordingSubscriber>("s", log);
  ch->Subscribe(sub);

  auto reply = ch->SendRequest(Context::Background(), Message{.Type = "list_resources", .Content = "{}"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "request timeout after 20ms");

  auto request = stream_->WaitWritten(1)[0];
  // The timed-out request no longer waits under this id, so the same reply that would have
  // completed it now takes the path of an unsolicited message: subscribers first, then the queue.
  Reply(*stream_, request, "list_resources_response", "[]");
  auto seen = sub->WaitSeen(1);
  EXPECT_EQ(seen[0].Type, "list_resources_response");
  EXPECT_EQ(seen[0].RequestID, request.request_id);
  auto queued = ch->Receive();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->Type, "list_resources_response");
}

TEST_F(GRPCChannelTest, DefaultTimeoutText) {
  // The wording is matched by callers; the default wait is one minute.
  EXPECT_EQ(GRPCChannelOptions{}.request_timeout, std::chrono::seconds(60));
  // 60 seconds is written as minutes and seconds, "1m0s", whereas 20ms stays "20ms" in the timeout
  // test.
  EXPECT_EQ("request timeout after " + FormatDuration(GRPCChannelOptions{}.request_timeout),
            "request timeout after 1m0s");
}

TEST_F(GRPCChannelTest, ConcurrentRequestsGetTheirOwnReplies) {
  auto ch = Make();
  constexpr int kRequests = 8;
  // Filled to full size up front so that each thread assigns only its own element and the vector
  // never reallocates; no lock is needed. An element no thread assigned would still say "not run".
  std::vector<Result<Message>> results(kRequests, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes i while the threads are running.
    threads.emplace_back([&, i] {
      results[i] = ch->SendRequest(Context::Background(),
                                   Message{.Type = "q", .Content = fmt::format("{{\"n\":{}}}", i)});
    });
  }
  // The agent answers in the reverse order, echoing each request's content.
  auto written = stream_->WaitWritten(kRequests);
  // Replying last to first means that matching by arrival order would hand out the wrong contents;
  // only matching by request id lets each caller find its own number.
  for (auto it = written.rbegin(); it != written.rend(); ++it) Reply(*stream_, *it, "a", it->content);
  // The joins make the threads' writes to results visible here before they are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().Message();
    EXPECT_EQ(results[i]->Content, fmt::format("{{\"n\":{}}}", i));
  }
}

TEST_F(GRPCChannelTest, CloseWakesEveryWaiter) {
  auto ch = Make();
  constexpr int kRequests = 3;
  std::vector<Result<Message>> results(kRequests, Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { results[i] = ch->SendRequest(Context::Background(), Message{.Type = "q"}); });
  }
  // All three requests must be out before Close, so that the test covers waiters being woken and
  // not just requests refused by a closed channel.
  auto written = stream_->WaitWritten(kRequests);
  // A reply racing Close is either delivered or dropped, never a fault.
  std::thread racer([&] { Reply(*stream_, written[0], "late", "{}"); });
  ch->Close();
  racer.join();
  for (auto& t : threads) t.join();
  int closed = 0;
  for (const auto& r : results) {
    if (!r.has_value()) {
      EXPECT_EQ(r.error().Message(), "channel closed while waiting for response");
      ++closed;
    } else {
      EXPECT_EQ(r->Type, "late");
    }
  }
  // The racing reply carries one request id, so it can complete at most one of the three requests;
  // at least 3 - 1 = 2 must report the close.
  EXPECT_GE(closed, kRequests - 1);

  // A request on a closed channel can never be answered: it fails at once.
  auto after = ch->SendRequest(Context::Background(), Message{.Type = "q"});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "channel closed while waiting for response");
}

TEST_F(GRPCChannelTest, SubscribersSeeUnsolicitedMessagesInOrderThenTheQueue) {
  auto ch = Make();
  auto log = std::make_shared<std::vector<std::string>>();
  auto first = std::make_shared<RecordingSubscriber>("first", log);
  auto second = std::make_shared<RecordingSubscriber>("second", log);
  ch->Subscribe(first);
  ch->Subscribe(second);

  stream_->Push("heartbeat", "Heartbeat:healthy");
  // A request id that no request waits under does not make a message a reply; it is handled like
  // one without an id, and the id is kept.
  stream_->Push("k8s_watch_event", "{}", "no-such-request");
  // The second subscriber is called after the first, so once it has seen both messages all four
  // log entries exist and the log can be read.
  second->WaitSeen(2);
  EXPECT_EQ(*log, (std::vector<std::string>{"first:heartbeat", "second:heartbeat", "first:k8s_watch_event",
                                            "second:k8s_watch_event"}));
  auto a = ch->Receive();
  auto b = ch->Receive();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Type, "heartbeat");
  EXPECT_EQ(b->Type, "k8s_watch_event");
  EXPECT_EQ(b->RequestID, "no-such-request");
}

TEST_F(GRPCChannelTest, UnsubscribeRemovesOnlyTheFirstRegistration) {
  auto ch = Make();
  auto log = std::make_shared<std::vector<std::string>>();
  auto sub = std::make_shared<RecordingSubscriber>("s", log);
  auto stranger = std::make_shared<RecordingSubscriber>("x", log);
  // The same subscriber is registered twice, and each registration gets a context of its own.
  Context c1 = ch->Subscribe(sub);
  Context c2 = ch->Subscribe(sub);

  ch->Unsubscribe(stranger);  // never subscribed: nothing changes
  EXPECT_FALSE(c1.Done());
  // One call removes one registration, the oldest: c1 ends while c2 stays live.
  ch->Unsubscribe(sub);
  EXPECT_TRUE(c1.Done());
  EXPECT_FALSE(c2.Done());

  stream_->Push("heartbeat", "");
  stream_->Push("marker", "");
  sub->WaitSeen(2);
  // One entry for each message shows that exactly one registration is left. With two, the
  // heartbeat would have been logged twice and would have satisfied the wait before the marker.
  EXPECT_EQ(*log, (std::vector<std::string>{"s:heartbeat", "s:marker"}));

  ch->Close();
  EXPECT_TRUE(c2.Done());
  // After Close a subscription ends at once.
  EXPECT_TRUE(ch->Subscribe(sub).Done());
}

TEST_F(GRPCChannelTest, FullQueueDropsAndQueuedMessagesSurviveClose) {
  auto ch = Make();
  // One more than the queue holds: 101 messages with contents "0" to "100" against a capacity of
  // 100.
  constexpr int kTotal = GRPCChannel::kMessageQueueCapacity + 1;
  for (int i = 0; i < kTotal; ++i) stream_->Push("event", fmt::format("{}", i));
  // The loop handles messages in order, so the answered request marks that all were handled.
  stream_->SetResponder([](FakeAgentStream& s, const WireMessage& req) { Reply(s, req, "r", "{}"); });
  // Needed before Close: without it, messages still on their way could be cut off by the close and
  // the count below would vary.
  ASSERT_TRUE(ch->SendRequest(Context::Background(), Message{.Type = "sync"}).has_value());

  ch->Close();
  // Contents "0" to "99" come out in order, so the newest message, "100", was the one dropped, and
  // closing discarded nothing already queued.
  for (int i = 0; i < static_cast<int>(GRPCChannel::kMessageQueueCapacity); ++i) {
    auto msg = ch->Receive();
    ASSERT_TRUE(msg.has_value()) << i;
    EXPECT_EQ(msg->Content, fmt::format("{}", i));
  }
  // Only with the queue drained does Receive report the close.
  auto end = ch->Receive();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "channel closed");
}

TEST_F(GRPCChannelTest, CloseTwiceActsOnce) {
  auto ch = Make();
  auto log = std::make_shared<std::vector<std::string>>();
  Context ctx = ch->Subscribe(std::make_shared<RecordingSubscriber>("s", log));
  ch->Close();
  ch->Close();
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(ch->Receive().has_value());
  // Close does not end the stream: sends still go out while it is alive.
  EXPECT_TRUE(ch->Send(Message{.Type = "k8s_watch_stop", .Content = "{}"}).has_value());
}

// A subscriber that holds the receive loop until its subscription is cancelled, as a tunnel watch
// waiting for room does.
class BlockingSubscriber : public MessageSubscriber {
 public:
  bool HandleMessage(const Message&) override {
    entered_.count_down();
    // Keeps the delivery inside the handler, with the channel's subscriber lock read-held, until
    // the subscription's context ends.
    ctx_.WaitDone();
    return true;
  }
  // Must be called before the first message arrives: ctx_ has no lock, and the background context
  // it starts with never ends, so the handler would block for good.
  void Attach(Context ctx) { ctx_ = std::move(ctx); }
  void WaitEntered() { entered_.wait(); }

 private:
  Context ctx_ = Context::Background();
  // A count of one allows a single HandleMessage call for each instance, as a latch must not be
  // counted below zero.
  std::latch entered_{1};
};

TEST_F(GRPCChannelTest, CloseReleasesASubscriberThatHoldsTheDelivery) {
  auto ch = Make();
  auto sub = std::make_shared<BlockingSubscriber>();
  sub->Attach(ch->Subscribe(sub));
  stream_->Push("k8s_watch_event", "{}");
  // Makes sure the handler is already blocking when Close is called; otherwise Close could finish
  // first and the test would prove nothing.
  sub->WaitEntered();
  ch->Close();  // would wait forever if it took the subscriber lock before cancelling
  SUCCEED();
}

TEST_F(GRPCChannelTest, EndedStreamFailsSendsAndClosesTheChannel) {
  auto ch = Make();
  auto log = std::make_shared<std::vector<std::string>>();
  Context ctx = ch->Subscribe(std::make_shared<RecordingSubscriber>("s", log));
  stream_->End("rpc cancelled");

  // Blocks until the close arrives, so the checks after it need no other wait for the stream's end
  // to take effect.
  auto received = ch->Receive();  // the stream's end closes the channel
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().Message(), "channel closed");
  EXPECT_TRUE(ctx.WaitDone());  // the subscriptions end right after the queue closes

  auto sent = ch->Send(Message{.Type = "k8s_watch_stop"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "GRPCChannel.Send: failed to send message: rpc cancelled");
  auto req = ch->SendRequest(Context::Background(), Message{.Type = "q"});
  ASSERT_FALSE(req.has_value());
}

// The stream is gone for writes while the agent side still looks open.
class WriteFailsStream : public FakeAgentStream {
 public:
  Status Write(const agent::Message&) override { return Fail("transport is closing"); }
};

TEST(GRPCChannelSendTest, SendErrorIsReturnedUnchangedBySendRequest) {
  // The stream is not attached, since the test expects nothing from the agent: the failed write
  // alone has to end the request.
  auto ch = NewGRPCChannel("agent-2", std::make_shared<WriteFailsStream>());
  auto req = ch->SendRequest(Context::Background(), Message{.Type = "q"});
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().Message(), "GRPCChannel.Send: failed to send message: transport is closing");
}

// The agent's answer to `request`.
agent::Message ReplyTo(const agent::Message& request, std::string type, std::string content) {
  agent::Message reply;
  reply.set_type(std::move(type));
  reply.set_content(std::move(content));
  reply.set_request_id(request.request_id());
  return reply;
}

// A stream whose writes go out only when the test says so, as a real stream's writes complete
// on a thread of their own.
class HeldWritesStream : public FakeAgentStream {
 public:
  // Stores the completion without calling it, so a request stays unconfirmed until Complete runs
  // and a test can place a reply, a close or a timeout before that.
  void Queue(agent::Message msg, std::function<void(Status)> written) override {
    {
      std::lock_guard lk(mu_);
      queued_.push_back(std::move(msg));
      held_.push_back(std::move(written));
    }
    cv_.notify_all();
  }

  // Waits for the n-th queued write (from 1) and returns it.
  agent::Message WaitQueued(size_t n) {
    // Queued messages are never removed, so n counts over the stream's whole life: the second
    // request on one stream is number 2 even after the first has completed.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queued_.size() >= n; });
    return queued_[n - 1];
  }

  // Completes every held write with this outcome.
  void Complete(const Status& outcome) {
    // The callbacks are moved out under the lock and run after it is released, since one that
    // queued another write would otherwise lock mu_ again and deadlock. The swap also leaves held_
    // empty, so a later Complete cannot run the same callback twice.
    std::vector<std::function<void(Status)>> held;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
    }
    for (auto& w : held) w(outcome);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<agent::Message> queued_;
  std::vector<std::function<void(Status)>> held_;
};

// The request waits for its reply only: the write's completion is not waited for, and a reply
// read before it completes the request.
TEST(GRPCChannelQueueTest, RequestWaitsForItsReplyNotForItsWrite) {
  auto stream = std::make_shared<HeldWritesStream>();
  auto ch = NewGRPCChannel("agent-3", stream);
  stream->Attach(ch);
  // SendRequest blocks, so it needs a thread of its own. With a deferred launch it would not start
  // before get(), and WaitQueued below would wait forever.
  auto reply = std::async(std::launch::async, [&] {
    return ch->SendRequest(Context::Background(), Message{.Type = "k8s_api_request", .Content = R"({"a":1})"});
  });
  const agent::Message request = stream->WaitQueued(1);
  EXPECT_EQ(request.type(), "k8s_api_request");
  EXPECT_EQ(request.content(), R"({"a":1})");
  EXPECT_EQ(request.agent_id(), "agent-3");
  stream->Push("k8s_api_response", "{}", request.request_id());
  // Returns while the write is still held, which shows that the request did not wait for its
  // completion.
  auto got = reply.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Type, "k8s_api_response");
  stream->Complete(Ok());  // completing afterwards changes nothing
}

TEST(GRPCChannelQueueTest, FailedWriteEndsTheWaitWithTheWriteError) {
  auto stream = std::make_shared<HeldWritesStream>();
  auto ch = NewGRPCChannel("agent-3", stream);
  auto reply = std::async(std::launch::async,
                          [&] { return ch->SendRequest(Context::Background(), Message{.Type = "q", .Content = "{}"}); });
  // Complete only reaches writes already held; called earlier, it would find none and the request
  // would wait out its full timeout.
  stream->WaitQueued(1);
  stream->Complete(Fail("stream closed"));
  auto got = reply.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "GRPCChannel.Send: failed to send message: stream closed");
}

// A reply handed over where its read completes reaches its request; its content is moved, not
// copied. Anything that is no reply to a waiting request is left as it is, for Deliver.
TEST(GRPCChannelQueueTest, CompleteRequestTakesOnlyRepliesToWaitingRequests) {
  auto stream = std::make_shared<HeldWritesStream>();
  auto ch = NewGRPCChannel("agent-3", stream);
  auto reply = std::async(std::launch::async,
                          [&] { return ch->SendRequest(Context::Background(), Message{.Type = "q", .Content = "{}"}); });
  const agent::Message request = stream->WaitQueued(1);

  agent::Message unsolicited;
  unsolicited.set_type("heartbeat");
  unsolicited.set_content("Heartbeat:healthy");
  EXPECT_FALSE(ch->CompleteRequest(unsolicited));
  agent::Message stranger = ReplyTo(request, "r", "[2]");
  stranger.set_request_id("no-such-request");
  EXPECT_FALSE(ch->CompleteRequest(stranger));
  // A false return must leave the message whole, because the caller still has to pass it to
  // Deliver.
  EXPECT_EQ(unsolicited.content(), "Heartbeat:healthy");
  EXPECT_EQ(stranger.content(), "[2]");

  // Long enough to live on the heap rather than in the string's own small buffer, so moving the
  // string keeps the address of its bytes. An equal pointer on the received content then proves a
  // move.
  const std::string big(4096, 'x');
  agent::Message answer = ReplyTo(request, "q_response", big);
  const char* bytes = answer.content().data();
  ASSERT_TRUE(ch->CompleteRequest(answer));
  auto got = reply.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Type, "q_response");
  EXPECT_EQ(got->Content, big);
  EXPECT_EQ(got->Content.data(), bytes);
  EXPECT_EQ(got->RequestID, request.request_id());

  // Once closed, the channel takes no reply.
  ch->Close();
  EXPECT_FALSE(ch->CompleteRequest(answer));
}

// A request sent without a waiting thread completes where its end happens: the reply's read, the
// failed write, the channel's close or the timer, each with the text SendRequest gives.
TEST(GRPCChannelAsyncTest, RequestCompletesWhereItEnds) {
  enum class End { kReply, kWriteFails, kClose, kTimeout, kAlreadyClosed };
  struct Case {
    End end;
    std::string want;  // the reply's type, or the error's text
    bool ok;
  };
  const std::vector<Case> cases = {
      {End::kReply, "q_response", true},
      {End::kWriteFails, "GRPCChannel.Send: failed to send message: stream closed", false},
      {End::kClose, "channel closed while waiting for response", false},
      {End::kTimeout, "request timeout after 20ms", false},
      {End::kAlreadyClosed, "channel closed while waiting for response", false},
  };
  exec::Executor executor(1);
  // The options hold the strand weakly, so this variable keeps it alive through all cases. If it
  // were gone, SendRequestAsync would block like SendRequest.
  auto timers = executor.MakeStrand();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto stream = std::make_shared<HeldWritesStream>();
    // Only the timeout case gets a short limit; 60s in the others keeps the timer from ending the
    // request before the event under test does.
    GRPCChannelOptions opts{.request_timeout = tc.end == End::kTimeout ? Duration(20ms) : Duration(60s)};
    opts.timers = timers;
    auto ch = NewGRPCChannel("agent-4", stream, std::move(opts));
    if (tc.end == End::kAlreadyClosed) ch->Close();

    std::promise<Result<Message>> completed;
    auto outcome = completed.get_future();
    std::atomic<int> calls{0};
    const auto caller = std::this_thread::get_id();
    std::thread::id completer;
    ch->SendRequestAsync(Context::Background(), Message{.Type = "q", .Content = "{}"},
                         [&](Result<Message> reply) {
                           // Recorded before the promise is set, so the test thread can read it
                           // once outcome.get() has returned.
                           completer = std::this_thread::get_id();
                           // fetch_add returns the earlier count, so only the first call sees 0
                           // and sets the promise. A repeated call would make set_value throw;
                           // here it is merely counted and caught by the check at the end.
                           if (calls.fetch_add(1) == 0) completed.set_value(std::move(reply));
                         });
    if (tc.end != End::kAlreadyClosed) {
      // Nothing waits: the call has returned with the request still out.
      EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
      const agent::Message request = stream->WaitQueued(1);
      switch (tc.end) {
        case End::kReply: {
          agent::Message answer = ReplyTo(request, "q_response", "[1]");
          // The reply is handed over on a separate thread so that the continuation's thread can be
          // told apart from the caller's.
          std::thread reader([&] { EXPECT_TRUE(ch->CompleteRequest(answer)); });
          reader.join();
          break;
        }
        case End::kWriteFails:
          stream->Complete(Fail("stream closed"));
          break;
        case End::kClose:
          ch->Close();
          break;
        // The timeout case needs no action: the sweep on the timers strand ends the request.
        default:
          break;
      }
    }
    auto got = outcome.get();
    if (tc.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Type, tc.want);
      EXPECT_NE(completer, caller);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), tc.want);
    }
    // One completion only.
    ch->Close();
    EXPECT_EQ(calls.load(), 1);
  }
}

// The thread that reads the stream decodes a small reply itself and hands a large one to the
// offload, content intact.
TEST(GRPCChannelAsyncTest, ALargeReplyIsHandedToTheOffload) {
  exec::Executor executor(1);
  auto timers = executor.MakeStrand();
  std::vector<std::function<void()>> offloaded;
  auto stream = std::make_shared<HeldWritesStream>();
  GRPCChannelOptions opts;
  opts.timers = timers;
  opts.offload = [&](std::function<void()> fn) { offloaded.push_back(std::move(fn)); };
  auto ch = NewGRPCChannel("agent-5", stream, std::move(opts));
  // The two sizes sit on either side of the limit: 65536 bytes is still handled in place, 65537
  // goes to the offload.
  for (const size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    offloaded.clear();
    std::optional<Result<Message>> got;
    ch->SendRequestAsync(Context::Background(), Message{.Type = "q", .Content = "{}"},
                         [&](Result<Message> reply) { got = std::move(reply); });
    // Both rounds share one stream, so the second round's request is the second queued write.
    const agent::Message request = stream->WaitQueued(size == 64 * 1024 ? 1 : 2);
    agent::Message answer = ReplyTo(request, "q_response", std::string(size, 'x'));
    ASSERT_TRUE(ch->CompleteRequest(answer));
    const bool large = size > 64 * 1024;
    // A small reply has run its continuation by the time CompleteRequest returns; for a large one
    // nothing has been delivered until the stored function is run below.
    EXPECT_EQ(got.has_value(), !large);
    ASSERT_EQ(offloaded.size(), large ? 1u : 0u);
    if (large) offloaded.front()();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().Message();
    EXPECT_EQ((*got)->Content.size(), size);
  }
}

TEST_F(GRPCChannelTest, EndStreamStopsWritesWithoutTouchingTheStream) {
  auto ch = Make();
  int finished = 0;
  ch->EndStream(Error("stream finished"), [&] { ++finished; });
  ch->EndStream(Error("again"), [&] { ++finished; });
  // The second call neither runs its finish function nor replaces the reason, so the send below
  // still fails with "stream finished" and not "again".
  EXPECT_EQ(finished, 1);
  auto sent = ch->Send(Message{.Type = "k8s_watch_stop"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "GRPCChannel.Send: failed to send message: stream finished");
  // The refused send never reached the stream, which matters because the stream may no longer be
  // usable after finish has run.
  EXPECT_EQ(stream_->Written().size(), 0u);
}

TEST_F(GRPCChannelTest, DroppingTheChannelReleasesIt) {
  auto ch = Make();
  std::weak_ptr<GRPCChannel> weak = ch;
  ch.reset();  // nothing but the caller holds it
  // Expiry right after the reset shows that neither the attached stream nor the channel itself
  // keeps a strong reference to the channel.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velka::channel
