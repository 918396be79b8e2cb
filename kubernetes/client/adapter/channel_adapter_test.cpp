/*
 * Runs the channel adapter against fake agents, first with recording handlers and then beneath a
 * tunnel transport. A test pushes messages into an agent's stream and looks at what the handler or
 * watcher received, or sends through the adapter and reads what the stream wrote. Delivery happens
 * apart from the test's own thread, so a test waits on a condition, a marker message or an ended
 * context before it checks results. Replacing, closing or removing the channel midway shows which
 * contexts end, which handlers carry over and which error a sender gets.
 */
#include "kubernetes/client/adapter/channel_adapter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "kubernetes/testing/fake_agent.h"
#include "kubernetes/client/transport/kube_transport.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::kclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::NewFakeAgent;

// A transport handler that records the types of the messages it sees.
class RecordingHandler : public transport::MessageHandler {
 public:
  explicit RecordingHandler(std::string name) : name_(std::move(name)) {}

  // Called from the channel's delivery while the test thread may sit in WaitSeen. The inner block
  // releases the mutex before the notify, so a woken waiter can take it at once.
  bool HandleMessage(const transport::Message& msg) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(msg.Type);
    }
    cv_.notify_all();
    return true;
  }
  // The adapter registers handlers under this name, so two recorders built with the same name
  // compete for one registration.
  std::string Name() const override { return name_; }

  // Blocks without a time limit until at least `n` messages have arrived. The returned copy can
  // hold more than `n`, so an exact comparison also needs the test to have pushed no more than
  // that.
  std::vector<std::string> WaitSeen(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Opens a typed watch of all pods through the transport.
Result<std::unique_ptr<kube::Watcher>> OpenPodWatch(transport::KubeTransport& transport,
                                                    Context ctx = Context::Background()) {
  kube::HttpRequest req;
  req.url = *kube::Url::Parse("http://localhost:00000/api/v1/pods?watch=true");
  req.ctx = ctx;
  return transport.OpenWatch(req, {&kube::kinds::Pod(), kube::DecodeMode::kTyped});
}

// Polls every millisecond and has no time limit: a condition that never comes true hangs the test
// instead of failing it. The predicate runs on the calling thread and has to do its own locking.
template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

// Sends a marker through the agent's channel and waits until `h` saw it; every message the agent
// sent before the marker has then been dispatched too.
void Sync(FakeAgent& agent, RecordingHandler& h, const std::string& marker) {
  // The search starts behind what `h` had already seen, so an older message of the same type is
  // not taken for this marker. With {"m1"} seen, `before` is 1 and the search begins at index 1.
  size_t before = h.Seen().size();
  agent.stream->Push(marker, "{}");
  WaitUntil([&] {
    auto seen = h.Seen();
    return std::find(seen.begin() + static_cast<long>(before), seen.end(), marker) != seen.end();
  });
}

// Dereferences the result unchecked, so the text must be valid JSON.
Json Parse(const std::string& s) { return *ParseJson(s); }

kube::HttpRequest MakeRequest(const std::string& url, Context ctx = Context::Background()) {
  kube::HttpRequest req;
  req.url = *kube::Url::Parse(url);
  req.ctx = ctx;
  return req;
}

// Answers every "k8s_api_request" with a 200 whose body names the agent.
void AnswerRequests(FakeAgent& agent, const std::string& body) {
  // Two ids tie a reply to its request. The envelope's request_id goes back as Push's last
  // argument, for the channel; the correlation_id inside the content is copied into the reply's
  // content, for the transport. Other message types, such as a watch start, get no answer.
  agent.stream->SetResponder([body](testing::FakeAgentStream& stream, const testing::WireMessage& w) {
    if (w.type != "k8s_api_request") return;
    Json req = Parse(w.content);
    Json reply = {{"status_code", 200},
                  {"status", "200 OK"},
                  {"headers", {{"content-type", "application/json"}}},
                  {"body", Base64Encode(body)},
                  {"body_encoding", "base64"},
                  {"correlation_id", req["correlation_id"]}};
    stream.Push("k8s_api_response", DumpJson(reply), w.request_id);
  });
}

// `id` has to be the stream_id that the transport put in its watch start message, which is why the
// tests read that message before pushing events.
std::string EventContent(const std::string& id, const std::string& name) {
  return DumpJson(Json{{"stream_id", id},
                       {"type", "ADDED"},
                       {"object", {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}}}}}});
}

class ChannelAdapterTest : public ::testing::Test {
 protected:
  // Keeps the adapter's info and warning lines out of the test output; several tests end
  // subscriptions on purpose.
  void SetUp() override { logger::SetLogLevel("error"); }
};

TEST_F(ChannelAdapterTest, NoChannelThenSetChannelSubscribesRegisteredHandler) {
  auto adapter = NewChannelAdapter(nullptr);
  auto h = std::make_shared<RecordingHandler>("client.KubeTransport");
  Context ctx = adapter->Subscribe(h);
  // With no channel ever set, Subscribe returns the already ended context that the adapter was
  // constructed with. The handler is registered all the same.
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(adapter->RegisteredHandlers(), std::vector<std::string>{"client.KubeTransport"});

  auto sent = adapter->SendRequest(Context::Background(), {"k8s_api_request", "{}"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "agent channel is not set");
  auto st = adapter->SendMessage(Context::Background(), {"k8s_watch_stop", "{}"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "agent channel is not set");

  FakeAgent agent = NewFakeAgent("a1");
  // No second Subscribe is needed: SetChannel goes through the registered handlers and subscribes
  // each one still alive to the new channel.
  adapter->SetChannel(agent.channel);
  agent.stream->Push("k8s_watch_event", "{}");
  EXPECT_EQ(h->WaitSeen(1), std::vector<std::string>{"k8s_watch_event"});
  // The handler's context from before the channel stays ended; a new Subscribe hands out the live one.
  EXPECT_TRUE(ctx.Done());
}

TEST_F(ChannelAdapterTest, FirstHandlerPerNameStaysRegistered) {
  FakeAgent a1 = NewFakeAgent("a1");
  FakeAgent a2 = NewFakeAgent("a2");
  auto adapter = NewChannelAdapter(a1.channel);
  auto first = std::make_shared<RecordingHandler>("same");
  auto second = std::make_shared<RecordingHandler>("same");
  Context c1 = adapter->Subscribe(first);
  // Each Subscribe call puts its own wrapper on the current channel, so both handlers hear "m1".
  // The name is already taken, though, so `second` is not registered and will not follow the
  // adapter to another channel.
  Context c2 = adapter->Subscribe(second);
  EXPECT_FALSE(c1.Done());
  a1.stream->Push("m1", "{}");
  first->WaitSeen(1);
  second->WaitSeen(1);

  adapter->SetChannel(a2.channel);
  // Checked without waiting, because SetChannel cancels the old setting before it returns. Both
  // contexts are that one setting's managed context.
  EXPECT_TRUE(c1.Done());
  EXPECT_TRUE(c2.Done());
  // The old channel holds no subscription of the adapter any more.
  a1.stream->Push("old", "{}");
  Sync(a2, *first, "sync");
  EXPECT_EQ(first->Seen(), (std::vector<std::string>{"m1", "sync"}));
  EXPECT_EQ(second->Seen(), std::vector<std::string>{"m1"});
}

TEST_F(ChannelAdapterTest, SettingTheSameChannelAgainSubscribesOnce) {
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  auto h = std::make_shared<RecordingHandler>("h");
  (void)adapter->Subscribe(h);
  adapter->SetChannel(a1.channel);
  adapter->SetChannel(a1.channel);
  a1.stream->Push("m", "{}");
  Sync(a1, *h, "sync");
  // Subscribe and two SetChannel calls made three subscriptions on the same channel, but each
  // SetChannel removes the previous wrapper first. Wrappers left behind would deliver "m" more
  // than once.
  EXPECT_EQ(h->Seen(), (std::vector<std::string>{"m", "sync"}));
}

// Hearing of a subscription's end takes no thread: handlers subscribe, the process starts no
// thread (one left by an earlier test may still end meanwhile), and the channel's end still ends
// the setting.
TEST_F(ChannelAdapterTest, SubscriptionsStartNoThread) {
  // On Linux this directory has one entry per thread of the process.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  handlers.push_back(std::make_shared<RecordingHandler>("h0"));
  Context ctx = adapter->Subscribe(handlers.back());
  // Taken after the first subscription, so threads that the agent, the adapter or that
  // subscription started belong to the baseline. The seven further subscriptions must add none.
  const size_t before = threads();
  for (int i = 1; i < 8; ++i) {
    handlers.push_back(std::make_shared<RecordingHandler>("h" + std::to_string(i)));
    ASSERT_FALSE(adapter->Subscribe(handlers.back()).Done());
  }
  EXPECT_LE(threads(), before);
  a1.stream->End("stream gone");
  // The channel ends the subscription's context, whose callback cancels the setting; that ends the
  // managed context handed out by Subscribe.
  EXPECT_TRUE(ctx.WaitDone());
}

TEST_F(ChannelAdapterTest, ChannelClosingUnderTheAdapterEndsTheSetting) {
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  auto h = std::make_shared<RecordingHandler>("h");
  Context ctx = adapter->Subscribe(h);
  ASSERT_FALSE(ctx.Done());
  a1.stream->End("stream gone");
  EXPECT_TRUE(ctx.WaitDone());
  // Sends go to the closed channel and fail with its own errors.
  auto sent = adapter->SendRequest(Context::Background(), {"k8s_api_request", "{}"});
  ASSERT_FALSE(sent.has_value());
  // The end of the stream cancels the setting but leaves the channel in place, so the request
  // still reaches it and the error is not the adapter's own.
  EXPECT_NE(sent.error().Message(), "agent channel is not set");
  // Subscribing again does not revive the setting. Its managed context stays ended until
  // SetChannel installs another one.
  EXPECT_TRUE(adapter->Subscribe(h).Done());

  // Only now does the adapter drop the channel, and its own error comes back.
  adapter->SetChannel(nullptr);
  sent = adapter->SendRequest(Context::Background(), {"k8s_api_request", "{}"});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "agent channel is not set");
}

TEST_F(ChannelAdapterTest, SendRequestAndSendMessageEnvelopes) {
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  a1.stream->SetResponder([](testing::FakeAgentStream& stream, const testing::WireMessage& w) {
    // SendMessage leaves request_id empty, so just the requests are answered here.
    if (!w.request_id.empty()) stream.Push("reply_type", R"({"ok":true})", w.request_id);
  });

  // The request id carried by the context comes out as the envelope's correlation_id, on both the
  // request and the plain message path.
  Context rctx = logger::WithRequestID(Context::Background(), "http-7");
  auto reply = adapter->SendRequest(rctx, {"k8s_api_request", "{ \"a\" : 1 }"});
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->Type, "reply_type");
  EXPECT_EQ(reply->Content, R"({"ok":true})");
  auto w = a1.stream->Written();
  ASSERT_EQ(w.size(), 1u);
  // Request content goes through NewMessage as raw JSON and is written without its spaces.
  // SendMessage fills the envelope itself and passes the content on unchanged, as the check on
  // w[1] shows.
  EXPECT_EQ(w[0].content, R"({"a":1})");
  EXPECT_EQ(w[0].correlation_id, "http-7");
  EXPECT_EQ(w[0].request_id.size(), 36u);

  ASSERT_TRUE(adapter->SendMessage(rctx, {"k8s_watch_stop", "{ \"stream_id\" : \"x\" }"}).has_value());
  w = a1.stream->WaitWritten(2);
  EXPECT_EQ(w[1].type, "k8s_watch_stop");
  EXPECT_EQ(w[1].content, "{ \"stream_id\" : \"x\" }");
  EXPECT_EQ(w[1].correlation_id, "http-7");
  EXPECT_EQ(w[1].request_id, "");

  // An ended context sends nothing.
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto failed = adapter->SendRequest(cctx, {"k8s_api_request", "{}"});
  ASSERT_FALSE(failed.has_value());
  // The first part is the adapter's prefix, the second the context's own error text, hence the two
  // spellings. PrepareRequest checks the context before it looks at the channel or builds an
  // envelope.
  EXPECT_EQ(failed.error().Message(), "context cancelled: context canceled");
  EXPECT_EQ(a1.stream->Written().size(), 2u);

  // Content that is no JSON cannot become an envelope.
  auto bad = adapter->SendRequest(Context::Background(), {"k8s_api_request", "not json"});
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is compared, since the rest is the JSON error's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("failed to create internal message: ")) << bad.error().Message();

  a1.stream->End("bye");
  a1.channel->Close();
  auto st = adapter->SendMessage(Context::Background(), {"k8s_watch_stop", "{}"});
  ASSERT_FALSE(st.has_value());
  // The channel is still set, so the failure comes from its Send and carries the adapter's prefix.
  EXPECT_TRUE(st.error().Message().starts_with("SendMessage failed: ")) << st.error().Message();
}

// ---- the tunnel transport over the adapter and a real stream channel ----

TEST_F(ChannelAdapterTest, TransportRequestOverRealChannel) {
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  auto transport = transport::NewKubeTransport(adapter);
  AnswerRequests(a1, R"({"kind":"PodList","apiVersion":"v1","items":[]})");

  auto resp = transport->RoundTrip(
      MakeRequest("http://localhost:00000/api/v1/pods?limit=1", logger::WithRequestID(Context::Background(), "rid-1")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(*kube::ReadAll(*resp->body), R"({"kind":"PodList","apiVersion":"v1","items":[]})");
  auto w = a1.stream->Written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].type, "k8s_api_request");
  EXPECT_EQ(w[0].correlation_id, "rid-1");
  std::string content_cid = Parse(w[0].content)["correlation_id"].get<std::string>();
  EXPECT_EQ(content_cid.size(), 36u);
  // Three ids travel with one request: "rid-1" from the caller's context, the channel's
  // request_id, and the transport's own correlation_id inside the content. The last two must not
  // be confused, as each matches replies at its own level.
  EXPECT_NE(content_cid, w[0].request_id);

  // An agent that never answers: the stream channel's own time-out text comes through.
  FakeAgent a2 = NewFakeAgent("a2", {.request_timeout = 50ms});
  transport = transport::NewKubeTransport(NewChannelAdapter(a2.channel));
  resp = transport->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods"));
  ASSERT_FALSE(resp.has_value());
  // The transport supplies the prefix; the 50ms is the channel's limit, not one taken from the
  // request's context.
  EXPECT_EQ(resp.error().Message(), "failed to send request via channel: request timeout after 50ms");
}

TEST_F(ChannelAdapterTest, AReplyAfterTheRequestDeadlineStillCompletes) {
  FakeAgent a1 = NewFakeAgent("a1");
  auto adapter = NewChannelAdapter(a1.channel);
  auto transport = transport::NewKubeTransport(adapter, {.request_timeout = 10ms});
  // A failure to start with, so the check below passes only if RoundTrip stored a response.
  Result<kube::HttpResponse> resp = Fail("not run");
  // RoundTrip blocks until the reply comes, so it runs on a second thread while this one plays the
  // agent. `resp` may be read only after the join.
  std::thread caller([&] { resp = transport->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods")); });
  auto w = a1.stream->WaitWritten(1);
  // Answer only once the request's own deadline has certainly passed.
  auto [late, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // These 20ms start after the request was written, so the 10ms limit set on the transport has run
  // out before the reply is pushed.
  late.WaitDone();
  cancel();
  Json req = Parse(w[0].content);
  // Without a body_encoding the body is plain text, unlike the base64 replies of AnswerRequests.
  Json reply = {{"status_code", 200}, {"status", "200 OK"}, {"body", "{}"}, {"correlation_id", req["correlation_id"]}};
  a1.stream->Push("k8s_api_response", DumpJson(reply), w[0].request_id);
  caller.join();
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status_code, 200);
}

TEST_F(ChannelAdapterTest, TransportKeepsWorkingAcrossSetChannel) {
  FakeAgent a1 = NewFakeAgent("a1");
  FakeAgent a2 = NewFakeAgent("a2");
  auto adapter = NewChannelAdapter(a1.channel);
  auto transport = transport::NewKubeTransport(adapter);

  auto w1 = OpenPodWatch(*transport);
  ASSERT_TRUE(w1.has_value()) << w1.error().Message();
  // The first message on the link is the watch start, and events must carry the stream_id found in
  // it.
  auto starts = a1.stream->WaitWritten(1);
  std::string id = Parse(starts[0].content)["stream_id"].get<std::string>();
  a1.stream->Push("k8s_watch_event", EventContent(id, "p1"));
  auto ev = (*w1)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "p1");

  // The agent reconnects: the old watch ends locally, with no stop on either link.
  adapter->SetChannel(a2.channel);
  EXPECT_FALSE((*w1)->Next().has_value());
  (*w1)->Stop();
  EXPECT_TRUE(a1.stream->WrittenOfType("k8s_watch_stop").empty());
  EXPECT_TRUE(a2.stream->WrittenOfType("k8s_watch_stop").empty());
  // The transport may notice the ended context only after SetChannel has returned, so wait for it
  // to give up the old subscription before opening the next watch.
  WaitUntil([&] { return !transport->Subscribed(); });

  // The same transport watches and requests over the new channel.
  AnswerRequests(a2, R"({"kind":"PodList","apiVersion":"v1","items":[]})");
  auto w2 = OpenPodWatch(*transport);
  ASSERT_TRUE(w2.has_value()) << w2.error().Message();
  auto starts2 = a2.stream->WrittenOfType("k8s_watch_start");
  ASSERT_EQ(starts2.size(), 1u);
  std::string id2 = Parse(starts2[0].content)["stream_id"].get<std::string>();
  EXPECT_NE(id2, id);
  a2.stream->Push("k8s_watch_event", EventContent(id2, "p2"));
  ev = (*w2)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "p2");
  auto list = transport->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(a2.stream->WrittenOfType("k8s_api_request").size(), 1u);

  // Stopping the live watch stops it on the new link, once.
  (*w2)->Stop();
  (*w2)->Stop();
  auto stops = a2.stream->WrittenOfType("k8s_watch_stop");
  // Two Stop calls yield one message, and it names the second watch: nothing about the first is
  // ever sent to the new agent.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].content, R"({"stream_id":")" + id2 + R"("})");
}

// A watch whose reader is far behind never holds the agent's receive loop: a new setting and
// the link's end both go through, and the reader still gets what had arrived.
TEST_F(ChannelAdapterTest, AWatchReaderBehindHoldsNoLinkChange) {
  // Both ways to lose a link run the same checks: the adapter moving to another channel, and the
  // channel closing while it is still set.
  for (bool close_link : {false, true}) {
    SCOPED_TRACE(close_link ? "link closes" : "channel replaced");
    FakeAgent a1 = NewFakeAgent("a1");
    FakeAgent a2 = NewFakeAgent("a2");
    auto adapter = NewChannelAdapter(a1.channel);
    auto transport = transport::NewKubeTransport(adapter);
    auto w = OpenPodWatch(*transport);
    ASSERT_TRUE(w.has_value());
    std::string id = Parse(a1.stream->WaitWritten(1)[0].content)["stream_id"].get<std::string>();

    // Nobody reads: every event is still taken off the receive loop.
    constexpr int kEvents = 150;
    for (int i = 0; i < kEvents; ++i) a1.stream->Push("k8s_watch_event", EventContent(id, "p" + std::to_string(i)));
    // The count reaches 150 only when the transport has taken in every event, so none is still
    // waiting in the link when it goes away.
    WaitUntil([&] { return transport->QueuedEvents() == kEvents; });

    if (close_link) {
      a1.channel->Close();
    } else {
      adapter->SetChannel(a2.channel);
    }
    WaitUntil([&] { return !transport->Subscribed(); });
    // The ended watch first hands out what was queued, in order from p0 to p149; the call after
    // the last one reports the end.
    for (int i = 0; i < kEvents; ++i) {
      auto ev = (*w)->Next();
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->object->Name(), "p" + std::to_string(i));
    }
    EXPECT_FALSE((*w)->Next().has_value());
    (*w)->Stop();
    EXPECT_TRUE(a1.stream->WrittenOfType("k8s_watch_stop").empty());
    EXPECT_TRUE(a2.stream->WrittenOfType("k8s_watch_stop").empty());

    if (!close_link) {
      // The adapter delivers on the new channel.
      auto h = std::make_shared<RecordingHandler>("probe");
      (void)adapter->Subscribe(h);
      // Seeing the marker proves that the new link's delivery is running and not held up by the
      // old watch.
      Sync(a2, *h, "sync");
    }
  }
}

// Counts the messages a channel hands to its subscribers.
class CountingSubscriber : public channel::MessageSubscriber {
 public:
  // The notify runs for other messages too, but the waiter's predicate looks at the marker count
  // alone, so those wake-ups change nothing.
  bool HandleMessage(const channel::Message& msg) override {
    std::lock_guard lk(mu_);
    if (msg.Type == "marker") ++markers_;
    cv_.notify_all();
    return true;
  }
  void WaitMarker() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return markers_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int markers_ = 0;
};

// A watcher may outlive its transport and adapter: both go away with their last owners, the
// receive loop goes on, and stopping the watcher afterwards sends nothing.
TEST_F(ChannelAdapterTest, AWatcherOutlivesItsTransport) {
  FakeAgent a1 = NewFakeAgent("a1");
  // Subscribed to the channel directly, not through the adapter, so it keeps hearing messages
  // after the adapter is gone.
  auto probe = std::make_shared<CountingSubscriber>();
  (void)a1.channel->Subscribe(probe);
  auto adapter = NewChannelAdapter(a1.channel);
  auto transport = transport::NewKubeTransport(adapter);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto w = OpenPodWatch(*transport, ctx);
  ASSERT_TRUE(w.has_value());
  std::string id = Parse(a1.stream->WaitWritten(1)[0].content)["stream_id"].get<std::string>();
  // The bound is inclusive: p0 to p100 make 101 events, the number awaited below.
  for (int i = 0; i <= 100; ++i) a1.stream->Push("k8s_watch_event", EventContent(id, "p" + std::to_string(i)));
  WaitUntil([&] { return transport->QueuedEvents() == 101; });

  std::weak_ptr<transport::KubeTransport> weak = transport;
  // Drops only the test's own references. If delivery still holds the transport, the last owner
  // goes away there, a case for which the adapter's destructor cancels its setting without calling
  // Unsubscribe.
  adapter.reset();
  transport.reset();
  // The receive loop holds the transport while it hands over an event, the last one included.
  WaitUntil([&] { return weak.expired(); });
  // The watch's context ends when its transport no longer exists, so the watcher has to cope with
  // the cancellation alone.
  cancel();
  a1.stream->Push("marker", "{}");
  // The marker was pushed after all the events, so its arrival shows that delivery went on past
  // the destroyed transport.
  probe->WaitMarker();
  (*w)->Stop();
  EXPECT_TRUE(a1.stream->WrittenOfType("k8s_watch_stop").empty());
}

TEST_F(ChannelAdapterTest, WatchWithoutChannelFails) {
  auto adapter = NewChannelAdapter(nullptr);
  auto transport = transport::NewKubeTransport(adapter);
  auto w = OpenPodWatch(*transport);
  ASSERT_FALSE(w.has_value());
  // The transport's prefix is followed by the adapter's error, so the caller can tell a missing
  // channel from a failure on the link.
  EXPECT_EQ(w.error().Message(), "failed to send watch start message: agent channel is not set");
}

}  // namespace
}  // namespace velka::kclient
