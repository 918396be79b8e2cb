/*
 * Runs the transport against a channel played in memory and checks the exact text it sends, the
 * replies and events it accepts, and what ends a watch. Ordinary requests go through a handler
 * that the test installs, which builds the reply from the recorded message. For watches, the test
 * reads the stream id out of the recorded start message, feeds events for that id into
 * HandleMessage on its own thread, and takes them from the watcher with Next. Cancelling the
 * context that Subscribe returned plays the end of the link. Expected message counts hold because
 * each test gets a fresh channel and transport.
 */
#include "kubernetes/client/transport/kube_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::transport {
namespace {

using namespace std::chrono_literals;

// A transport channel played by the test: records what is sent, answers requests through a
// handler and lets the test end the subscription.
class ScriptedChannel : public Channel {
 public:
  // One outgoing message with what its context carried at the time of the call. The request id and
  // deadline are read out at once, so a test can check them after the context has ended. A context
  // without a request id gives an empty string, which is how the tests recognise a stop sent under
  // a context of its own.
  struct Sent {
    Message msg;
    std::string request_id;
    std::optional<Context::Clock::time_point> deadline;
  };
  using RequestHandler = std::function<Result<Message>(const Message&)>;

  // A send that is set to fail leaves no record and wakes nobody, so Messages() counts only the
  // sends that succeeded.
  Status SendMessage(const Context& ctx, const Message& msg) override {
    std::lock_guard lk(mu_);
    if (send_error_) return Fail(*send_error_);
    messages_.push_back({msg, logger::RequestIDFromContext(ctx), ctx.Deadline()});
    cv_.notify_all();
    return Ok();
  }

  // The request is recorded before it is answered, so it shows up in Requests() even when no
  // handler is set and the call fails. The handler is copied under the lock and run after it is
  // released, which lets a handler use the channel's other methods without deadlocking on the
  // mutex.
  Result<Message> SendRequest(const Context& ctx, const Message& msg) override {
    RequestHandler h;
    {
      std::lock_guard lk(mu_);
      requests_.push_back({msg, logger::RequestIDFromContext(ctx), ctx.Deadline()});
      h = on_request_;
    }
    if (!h) return Fail("no agent");
    return h(msg);
  }

  // The returned context stands for the life of the link: whoever holds it sees the link end when
  // the stored cancel function runs. With ended_subscriptions_ set it is cancelled before it is
  // returned, so the subscriber gets a context that is already over. Each new subscription
  // replaces the cancel function of the one before.
  Context Subscribe(std::shared_ptr<MessageHandler> handler) override {
    std::lock_guard lk(mu_);
    ++subscribes_;
    handler_ = handler;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    if (ended_subscriptions_) cancel();
    cancel_ = cancel;
    return ctx;
  }

  // Replaces the handler before it. Several tests install handlers that capture locals by
  // reference, so a new one has to be set before a request is made once those locals are gone.
  void OnRequest(RequestHandler h) {
    std::lock_guard lk(mu_);
    on_request_ = std::move(h);
  }
  void FailSends(std::string err) {
    std::lock_guard lk(mu_);
    send_error_ = std::move(err);
  }
  // Subscriptions made from now on come back ended (no link).
  void EndSubscriptions() {
    std::lock_guard lk(mu_);
    ended_subscriptions_ = true;
  }
  // The link of the current subscription ends.
  void EndLink() {
    // The cancel function is copied out and called without the lock. Cancelling can run callbacks
    // registered on the context, and one that came back into this channel while mu_ was held would
    // deadlock, as the mutex is not recursive.
    Context::CancelFunc c;
    {
      std::lock_guard lk(mu_);
      c = cancel_;
    }
    if (c) c();
  }

  // Blocks until at least n messages have been sent and returns a copy of the whole record, which
  // may hold more than n. There is no time limit, so a message that never comes hangs the test
  // instead of failing it. Use it where a send may come from another thread, such as a timer's.
  std::vector<Sent> WaitMessages(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<Sent> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::vector<Sent> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int Subscribes() {
    std::lock_guard lk(mu_);
    return subscribes_;
  }

 private:
  // Guards all the fields below, since sends may come from an executor thread while the test reads
  // the record.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> messages_;
  std::vector<Sent> requests_;
  RequestHandler on_request_;
  std::optional<std::string> send_error_;
  std::weak_ptr<MessageHandler> handler_;
  Context::CancelFunc cancel_;
  bool ended_subscriptions_ = false;
  int subscribes_ = 0;
};

// The URL must parse, because the result is dereferenced unchecked. The method keeps its default,
// which the wire content expected below shows to be GET.
kube::HttpRequest MakeRequest(const std::string& url) {
  kube::HttpRequest req;
  req.url = *kube::Url::Parse(url);
  return req;
}

// Waits until `pred` holds, checking between short pauses (for states no signal reports).
template <typename Pred>
void WaitUntil(Pred pred) {
  while (!pred()) std::this_thread::sleep_for(1ms);
}

Json Parse(const std::string& text) { return *ParseJson(text); }

// The object member is written in every case, so tests that need an event without an object, or
// one with an error, spell out the JSON themselves.
std::string EventContent(const std::string& stream_id, const std::string& type, const Json& object) {
  Json c = Json::object();
  c["stream_id"] = stream_id;
  c["type"] = type;
  c["object"] = object;
  return DumpJson(c);
}

// With with_kind false the object names neither apiVersion nor kind, so the receiver has to learn
// the type from elsewhere, such as the watch's URL.
Json PodJson(const std::string& name, bool with_kind = true) {
  Json p = Json::object();
  if (with_kind) {
    p["apiVersion"] = "v1";
    p["kind"] = "Pod";
  }
  p["metadata"] = {{"name", name}, {"namespace", "shop"}, {"resourceVersion", "7"}};
  return p;
}

class KubeTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetLogLevel("error"); }

  // Opens a watch and returns the watcher and its stream id.
  std::pair<std::unique_ptr<kube::Watcher>, std::string> OpenWatch(
      const std::string& url, Context ctx = Context::Background(),
      kube::WatchDecoding decoding = {&kube::kinds::Pod(), kube::DecodeMode::kTyped}) {
    auto req = MakeRequest(url);
    req.ctx = ctx;
    // The count taken before opening is the index of this watch's start message. With 2 messages
    // recorded so far, the new start is sent[2], even if a stop follows it at once because the
    // request was already cancelled.
    size_t before = channel_->Messages().size();
    auto w = transport_->OpenWatch(req, decoding);
    EXPECT_TRUE(w.has_value()) << w.error().Message();
    auto sent = channel_->WaitMessages(before + 1);
    EXPECT_EQ(sent[before].msg.Type, "k8s_watch_start");
    return {std::move(*w), Parse(sent[before].msg.Content)["stream_id"].get<std::string>()};
  }

  // Calls the handler directly on the test's thread, so once it returns the event has been queued
  // or dropped and QueuedEvents() can be checked without waiting. It also expects the message to
  // be taken, which holds for streams that have already ended too.
  void Deliver(const std::string& id, const std::string& type, const Json& obj) {
    EXPECT_TRUE(transport_->HandleMessage(Message{"k8s_watch_event", EventContent(id, type, obj)}));
  }

  // Must be declared before transport_: members are initialised in declaration order, and the
  // transport is built from this pointer.
  std::shared_ptr<ScriptedChannel> channel_ = std::make_shared<ScriptedChannel>();
  std::shared_ptr<KubeTransport> transport_ = NewKubeTransport(channel_);
};

// ---- ordinary requests ----

TEST_F(KubeTransportTest, ListRequestWireContentAndReply) {
  // Filled by the handler at each request, because the id is made inside RoundTrip and can only be
  // learned from the content that was sent. A later request overwrites it, so the test copies it
  // before the second call.
  std::string sent_cid;
  channel_->OnRequest([&](const Message& m) -> Result<Message> {
    sent_cid = Parse(m.Content)["correlation_id"].get<std::string>();
    Json reply = Json::object();
    reply["status_code"] = 200;
    reply["status"] = "200 OK";
    // The reply spells header names in lower case while the checks below ask for Content-Type and
    // X-Trace, so this also shows that names are matched whatever case the agent uses.
    reply["headers"] = {{"content-type", "application/json"}, {"x-trace", "abc"}};
    reply["body"] = Base64Encode(R"({"kind":"ServiceList","items":[]})");
    reply["body_encoding"] = "base64";
    reply["correlation_id"] = sent_cid;
    return Message{"k8s_api_response", DumpJson(reply)};
  });

  auto req = MakeRequest("http://localhost:00000/api/v1/namespaces/shop/services?labelSelector=app%3Dweb&limit=50");
  // Three things change between these headers and the content: "accept" goes out as "Accept",
  // X-Multi keeps just its first value, and names appear in the fixed order of the expected
  // string.
  req.headers.Add("accept", "application/json");
  req.headers.Add("User-Agent", "velka-test");
  req.headers.Add("X-Multi", "first");
  req.headers.Add("X-Multi", "second");
  req.ctx = logger::WithRequestID(Context::Background(), "req-42");
  auto resp = transport_->RoundTrip(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();

  auto reqs = channel_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].msg.Type, "k8s_api_request");
  // The shape of a random (version 4) UUID: the third group begins with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(sent_cid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Compared as text and not as parsed JSON, so the order of the members is part of what is
  // checked.
  EXPECT_EQ(reqs[0].msg.Content,
            R"({"method":"GET","url":"http://localhost:00000/api/v1/namespaces/shop/services?labelSelector=app%3Dweb&limit=50",)"
            R"("headers":{"Accept":"application/json","User-Agent":"velka-test","X-Multi":"first"},"correlation_id":")" +
                sent_cid + R"("})");
  // The request's own id travels to the channel; the content carries a fresh one.
  EXPECT_EQ(reqs[0].request_id, "req-42");
  ASSERT_TRUE(reqs[0].deadline.has_value());
  // The upper bound cannot fail through slowness, as the clock is read here later than when the
  // deadline was set. The lower bound leaves ten seconds for a slow machine before the default of
  // 30 seconds would look too short.
  EXPECT_LE(*reqs[0].deadline, Context::Clock::now() + 30s);
  EXPECT_GT(*reqs[0].deadline, Context::Clock::now() + 20s);

  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  ASSERT_NE(resp->headers.Values("X-Trace"), nullptr);
  EXPECT_EQ(*kube::ReadAll(*resp->body), R"({"kind":"ServiceList","items":[]})");

  // Every call gets its own correlation id.
  std::string first = sent_cid;
  ASSERT_TRUE(transport_->RoundTrip(req).has_value());
  EXPECT_NE(sent_cid, first);
}

TEST_F(KubeTransportTest, RequestBodyAndEmptyHeaders) {
  auto req = MakeRequest("http://localhost:00000/api/v1/namespaces/a/configmaps");
  req.method = "POST";
  req.body = "{\"a\":1}";
  // The body travels as base64: its seven bytes become twelve characters, the last two of them
  // padding. Headers are written as an empty object when there are none, whereas the body members
  // appear in this content and not in that of the bodiless GET above.
  auto data = serializeRequest(req, "cid");
  EXPECT_EQ(DumpJson(data.ToJson()),
            R"({"method":"POST","url":"http://localhost:00000/api/v1/namespaces/a/configmaps","headers":{},)"
            R"("body":"eyJhIjoxfQ==","body_encoding":"base64","correlation_id":"cid"})");
  // The request stays readable.
  EXPECT_EQ(req.body, "{\"a\":1}");
}

TEST_F(KubeTransportTest, ReplyDecoding) {
  struct Case {
    std::string name;
    // A function and not a fixed value, since the reply has to echo a correlation id that exists
    // only once the request has been sent.
    std::function<Json(const std::string& cid)> reply;
    std::string reply_type = "k8s_api_response";
    std::string want_error;  // empty: success
    std::string want_body;
    int want_code = 0;
    std::string want_status;
  };
  std::vector<Case> cases = {
      {"raw body without encoding",
       [](const std::string& cid) {
         return Json{{"status_code", 404}, {"status", "404 Not Found"}, {"body", "plain text"}, {"correlation_id", cid}};
       },
       "k8s_api_response", "", "plain text", 404, "404 Not Found"},
      {"encoding in another case is literal text",
       [](const std::string& cid) {
         // The encoding name is matched exactly, so "BASE64" leaves the body as the four
         // characters aGk=. The later case with "base64" and the same text yields the two
         // characters hi.
         return Json{{"status_code", 200}, {"body", "aGk="}, {"body_encoding", "BASE64"}, {"correlation_id", cid}};
       },
       "k8s_api_response", "", "aGk=", 200, ""},
      {"absent body",
       [](const std::string& cid) { return Json{{"status_code", 204}, {"status", "204 No Content"}, {"correlation_id", cid}}; },
       "k8s_api_response", "", "", 204, "204 No Content"},
      {"reply of type error is still taken",
       [](const std::string& cid) {
         // Success depends on the content alone: the message type "error" is not looked at as long
         // as the content parses and the correlation id matches.
         return Json{{"status_code", 200}, {"body", "aGk="}, {"body_encoding", "base64"}, {"correlation_id", cid}};
       },
       "error", "", "hi", 200, ""},
      {"absent correlation id",
       [](const std::string&) { return Json{{"status_code", 200}}; }, "k8s_api_response",
       "failed to deserialize response: correlation ID mismatch (expected {cid}, got )"},
      {"wrong correlation id",
       [](const std::string&) { return Json{{"status_code", 200}, {"correlation_id", "other"}}; }, "k8s_api_response",
       "failed to deserialize response: correlation ID mismatch (expected {cid}, got other)"},
      {"bad base64",
       [](const std::string& cid) {
         return Json{{"status_code", 200}, {"body", "!!"}, {"body_encoding", "base64"}, {"correlation_id", cid}};
       },
       "k8s_api_response", "failed to build http response: failed to decode base64 response body: "},
      {"status code of the wrong type",
       [](const std::string& cid) { return Json{{"status_code", "200"}, {"correlation_id", cid}}; }, "k8s_api_response",
       "failed to deserialize response: failed to unmarshal response data: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cid;
    // The lambda holds references to this round's case and cid, so it is installed anew in every
    // round before the request that uses it.
    channel_->OnRequest([&](const Message& m) -> Result<Message> {
      cid = Parse(m.Content)["correlation_id"].get<std::string>();
      return Message{c.reply_type, DumpJson(c.reply(cid))};
    });
    auto resp = transport_->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status_code, c.want_code);
      EXPECT_EQ(resp->status, c.want_status);
      EXPECT_EQ(*kube::ReadAll(*resp->body), c.want_body);
    } else {
      ASSERT_FALSE(resp.has_value());
      std::string want = c.want_error;
      // Puts the id of this very request in place of the five characters {cid}, since the expected
      // text could not know it beforehand.
      if (auto p = want.find("{cid}"); p != std::string::npos) want.replace(p, 5, cid);
      // Only the beginning is compared, so the expected text may stop where the wording of the
      // JSON parser or the base64 decoder begins.
      EXPECT_EQ(resp.error().Message().substr(0, want.size()), want) << resp.error().Message();
    }
  }
}

TEST_F(KubeTransportTest, NonJsonReplyAndChannelFailure) {
  channel_->OnRequest([](const Message&) -> Result<Message> { return Message{"x", "not json"}; });
  auto resp = transport_->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Message().starts_with("failed to deserialize response: failed to unmarshal response data: "))
      << resp.error().Message();

  // An error of the channel is passed on with its own text behind a fixed prefix, which keeps the
  // cause readable to the caller.
  channel_->OnRequest([](const Message&) -> Result<Message> { return Fail("request timeout after 1m0s"); });
  resp = transport_->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "failed to send request via channel: request timeout after 1m0s");
}

TEST(IsWatchRequest, OnlyExactTrue) {
  struct Case {
    std::string query;
    // When the parameter is repeated the first value decides, so watch=false&watch=true opens no
    // watch.
    bool watch;
  } cases[] = {{"watch=true", true},         {"resourceVersion=1&watch=true", true}, {"watch=True", false},
               {"watch=1", false},           {"watch=", false},                      {"", false},
               {"watch=false&watch=true", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isWatchRequest(MakeRequest("http://localhost:00000/api/v1/pods?" + c.query)), c.watch) << c.query;
  }
}

TEST(ExpectedType, ByResourceInURL) {
  struct Case {
    std::string path;
    // Compared by address: each kind is described by one shared object, so equal pointers mean the
    // same kind. A null result is no error but means that the URL alone does not tell the type.
    const kube::KindInfo* want;
  } cases[] = {
      {"/api/v1/pods", &kube::kinds::Pod()},
      {"/api/v1/namespaces/shop/pods", &kube::kinds::Pod()},
      {"/api/v1/namespaces", &kube::kinds::Namespace()},
      {"/api/v1/namespaces/shop/secrets", &kube::kinds::Secret()},
      {"/api/v1/nodes", &kube::kinds::Node()},
      {"/apis/agent.quillmesh/v1alpha1/namespaces/db/databaseclusters", &crd::client::kinds::DatabaseCluster()},
      {"/apis/agent.quillmesh/v1alpha1/databasebackupschedules", &crd::client::kinds::DatabaseBackupSchedule()},
      {"/apis/batch/v1/namespaces/shop/jobs", nullptr},
      {"/apis/agent.quillmesh/v1alpha1/appbundles", nullptr},
      {"/apis/storage.k8s.io/v1/storageclasses", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getExpectedTypeFromURL("http://localhost:00000" + c.path + "?watch=true"), c.want) << c.path;
  }
}

// ---- watches ----

TEST_F(KubeTransportTest, WatchStartEventsAndStop) {
  auto req = MakeRequest("http://localhost:00000/api/v1/namespaces/shop/pods?resourceVersion=100&watch=true");
  req.headers.Add("Accept", "application/json");
  EXPECT_TRUE(transport_->PushesWatches());
  auto watcher = transport_->OpenWatch(req, {&kube::kinds::Pod(), kube::DecodeMode::kTyped});
  ASSERT_TRUE(watcher.has_value()) << watcher.error().Message();
  EXPECT_EQ(channel_->Subscribes(), 1);

  auto sent = channel_->Messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.Type, "k8s_watch_start");
  // The id is made inside the transport, so the start message is the one place where the test can
  // learn it.
  const std::string id = Parse(sent[0].msg.Content)["stream_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("watch-[0-9]+")));
  EXPECT_EQ(sent[0].msg.Content,
            R"({"stream_id":")" + id +
                R"(","url":"http://localhost:00000/api/v1/namespaces/shop/pods?resourceVersion=100&watch=true",)"
                R"("method":"GET","headers":{"Accept":"application/json"}})");
  EXPECT_EQ(transport_->ActiveWatchCount(), 1u);

  // An object without kind is typed by the URL and carries apiVersion and kind.
  Deliver(id, "ADDED", PodJson("p1", false));
  auto ev = (*watcher)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kube::EventType::kAdded);
  EXPECT_EQ(ev->object->Kind(), "Pod");
  EXPECT_EQ(ev->object->APIVersion(), "v1");
  EXPECT_EQ(ev->object->Name(), "p1");
  EXPECT_EQ(ev->object->Typed(), &kube::kinds::Pod());

  // A second watch subscribes no more and gets a greater id.
  auto [w2, id2] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true");
  EXPECT_EQ(channel_->Subscribes(), 1);
  // substr(6) skips the six characters of "watch-", leaving the number, so "watch-25" compares as
  // 25. Comparing the ids as text would go wrong between numbers of different length.
  EXPECT_GT(std::stoll(id2.substr(6)), std::stoll(id.substr(6)));

  // Stopping the watcher stops the stream, once.
  (*watcher)->Stop();
  (*watcher)->Stop();
  // The three messages are the two starts and one stop. The count that follows proves that the
  // second Stop() sent nothing.
  auto all = channel_->WaitMessages(3);
  ASSERT_EQ(channel_->Messages().size(), 3u);
  EXPECT_EQ(all[2].msg.Type, "k8s_watch_stop");
  EXPECT_EQ(all[2].msg.Content, R"({"stream_id":")" + id + R"("})");
  // Without a request id and with a deadline of at most ten seconds, the stop shows that it runs
  // under a context of its own, so it can still go out when the request's context has ended.
  EXPECT_EQ(all[2].request_id, "");
  ASSERT_TRUE(all[2].deadline.has_value());
  EXPECT_LE(*all[2].deadline, Context::Clock::now() + 10s);
  // The watch that remains is w2; stopping one stream leaves the others on the same subscription
  // alone.
  EXPECT_EQ(transport_->ActiveWatchCount(), 1u);
  EXPECT_FALSE((*watcher)->Next().has_value());
  // An event for the stopped stream is taken and dropped.
  EXPECT_TRUE(transport_->HandleMessage(Message{"k8s_watch_event", EventContent(id, "ADDED", PodJson("late"))}));
  EXPECT_EQ(transport_->QueuedEvents(), 0u);
  // Dropping a watcher stops its stream too.
  w2.reset();
  EXPECT_EQ(channel_->WaitMessages(4)[3].msg.Type, "k8s_watch_stop");
  EXPECT_EQ(transport_->ActiveWatchCount(), 0u);
}

TEST_F(KubeTransportTest, WatchRequestsGoThroughOpenWatchOnly) {
  auto resp = transport_->RoundTrip(MakeRequest("http://localhost:00000/api/v1/pods?watch=true"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "a watch through the agent is opened with OpenWatch, not as a request");
  EXPECT_TRUE(channel_->Messages().empty());
}

TEST_F(KubeTransportTest, StopIsSentOnceWhateverEndsTheWatch) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [w, id] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true", logger::WithRequestID(ctx, "rq-1"));
  EXPECT_EQ(channel_->Messages()[0].request_id, "rq-1");
  cancel();
  auto sent = channel_->WaitMessages(2);
  EXPECT_EQ(sent[1].msg.Type, "k8s_watch_stop");
  // The stop goes out under a fresh context, not the request's.
  EXPECT_EQ(sent[1].request_id, "");
  // The watch ends, and stopping it sends nothing more.
  EXPECT_FALSE(w->Next().has_value());
  w->Stop();
  EXPECT_EQ(channel_->Messages().size(), 2u);

  // The other order: the watcher stops first, then the request context ends.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto [w2, id2] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true", ctx2);
  w2->Stop();
  // Four in total: a start and a stop for each of the two watches. The cancel that comes next must
  // leave the number unchanged.
  EXPECT_EQ(channel_->Messages().size(), 4u);
  cancel2();
  EXPECT_EQ(channel_->Messages().size(), 4u);

  // A request cancelled before its watch opens ends the watch as soon as it has started.
  auto [ctx3, cancel3] = Context::WithCancel(Context::Background());
  cancel3();
  auto [w3, id3] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true", ctx3);
  // Read without waiting: the stop has been sent by the time OpenWatch returns. The start still
  // comes first, at index 4, so the agent never sees a stop for a stream it was not told of.
  sent = channel_->Messages();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[4].msg.Type, "k8s_watch_start");
  EXPECT_EQ(sent[5].msg.Type, "k8s_watch_stop");
  EXPECT_FALSE(w3->Next().has_value());
  EXPECT_EQ(transport_->ActiveWatchCount(), 0u);
}

TEST_F(KubeTransportTest, RequestDeadlineStopsTheWatch) {
  auto executor = std::make_shared<exec::Executor>(1);
  // The first transport has no executor and so cannot act on a deadline. The options hold the
  // executor weakly, which is why the test keeps its own pointer until the end.
  transport_ = NewKubeTransport(channel_, {.executor = executor});
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  auto [w, id] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true", ctx);
  // Nothing cancels the request before this point, so the stop can only come from the timer at 20
  // ms.
  auto sent = channel_->WaitMessages(2);
  EXPECT_EQ(sent[1].msg.Type, "k8s_watch_stop");
  EXPECT_FALSE(w->Next().has_value());
  cancel();
  // The transport goes first and the executor is stopped after it, so the executor is still
  // running while the transport is torn down.
  transport_.reset();
  executor->Stop();
}

TEST_F(KubeTransportTest, LinkEndClosesStreamsWithoutStopAndResubscribes) {
  auto [w1, id1] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true");
  auto [w2, id2] = OpenWatch("http://localhost:00000/api/v1/nodes?watch=true");
  ASSERT_TRUE(transport_->Subscribed());
  // What arrived before the link ended is still handed out, then the watch ends.
  Deliver(id1, "ADDED", PodJson("before"));
  channel_->EndLink();
  EXPECT_FALSE(transport_->Subscribed());
  EXPECT_EQ(transport_->ActiveWatchCount(), 0u);
  auto ev = w1->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "before");
  EXPECT_FALSE(w1->Next().has_value());
  EXPECT_FALSE(w2->Next().has_value());
  w1->Stop();
  w2->Stop();
  // With the link gone there is nobody to tell, so neither the end of the link nor the later
  // Stop() calls may send a stop message.
  for (const auto& m : channel_->Messages()) EXPECT_NE(m.msg.Type, "k8s_watch_stop");

  // The next watch subscribes anew.
  auto [w3, id3] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true");
  EXPECT_EQ(channel_->Subscribes(), 2);
  Deliver(id3, "ADDED", PodJson("p"));
  EXPECT_TRUE(w3->Next().has_value());
}

TEST_F(KubeTransportTest, WatchWithoutLinkFails) {
  // Both switches are needed to play a missing link: the subscription comes back already ended,
  // and the send fails. The error the caller sees is the one of the send, and the watch must not
  // remain in the map afterwards.
  channel_->EndSubscriptions();
  channel_->FailSends("agent channel is not set");
  auto w = transport_->OpenWatch(MakeRequest("http://localhost:00000/api/v1/pods?watch=true"), {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "failed to send watch start message: agent channel is not set");
  EXPECT_EQ(transport_->ActiveWatchCount(), 0u);
}

TEST_F(KubeTransportTest, EventHandling) {
  auto [pods, pod_id] = OpenWatch("http://localhost:00000/api/v1/namespaces/shop/pods?watch=true");
  auto [jobs, job_id] = OpenWatch("http://localhost:00000/apis/batch/v1/namespaces/shop/jobs?watch=true",
                                  Context::Background(), {&kube::kinds::Job(), kube::DecodeMode::kTyped});
  auto [dbs, db_id] = OpenWatch("http://localhost:00000/apis/agent.quillmesh/v1alpha1/databaseclusters?watch=true",
                                Context::Background(), {&crd::client::kinds::DatabaseCluster(), kube::DecodeMode::kTyped});

  // Messages that are no watch events are not taken; undecodable contents neither.
  EXPECT_FALSE(transport_->HandleMessage(Message{"k8s_api_response", "{}"}));
  // False leaves the message to others, true claims it. Content that cannot be parsed is not
  // claimed, whereas a readable event is claimed even when there is nothing to deliver.
  EXPECT_FALSE(transport_->HandleMessage(Message{"k8s_watch_event", "not json"}));
  // Unknown streams, missing objects and objects that are no JSON objects are taken and dropped.
  EXPECT_TRUE(transport_->HandleMessage(Message{"k8s_watch_event", EventContent("watch-1", "ADDED", PodJson("x"))}));
  EXPECT_TRUE(transport_->HandleMessage(
      Message{"k8s_watch_event", R"({"stream_id":")" + pod_id + R"(","type":"ADDED"})"}));
  EXPECT_TRUE(transport_->HandleMessage(Message{"k8s_watch_event", EventContent(pod_id, "ADDED", "a string")}));
  EXPECT_EQ(transport_->QueuedEvents(), 0u);

  // An agent-side failure becomes an ERROR Status; the stream stays open.
  EXPECT_TRUE(transport_->HandleMessage(
      Message{"k8s_watch_event", R"({"stream_id":")" + pod_id + R"(","type":"ADDED","error":"watch broke"})"}));
  Deliver(pod_id, "ADDED", PodJson("after"));
  auto ev = pods->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kube::EventType::kError);
  ASSERT_TRUE(ev->object->IsStatus());
  auto st = kube::ApiStatus::FromJson(ev->object->Doc());
  EXPECT_EQ(st.status, "Failure");
  EXPECT_EQ(st.reason, "InternalError");
  EXPECT_EQ(st.message, "watch broke");
  EXPECT_EQ(st.code, 0);
  ev = pods->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "after");
  EXPECT_EQ(ev->object->Typed(), &kube::kinds::Pod());

  // A Status in an ERROR event stays a Status with its code and reason.
  Json gone = {{"apiVersion", "v1"}, {"kind", "Status"}, {"status", "Failure"}, {"code", 410}, {"reason", "Expired"},
               {"message", "too old"}};
  Deliver(pod_id, "ERROR", gone);
  ev = pods->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kube::EventType::kError);
  // The code 410 and reason Expired have to survive the trip, because a reader uses them to tell
  // that its resource version is too old and that it must list again.
  EXPECT_TRUE(kube::IsResourceExpired(kube::FromObject(*ev->object)));

  // Jobs are not in the URL's table: an object naming its kind keeps it, one naming none is
  // taken as the watched kind.
  Deliver(job_id, "ADDED", {{"apiVersion", "batch/v1"}, {"kind", "Job"}, {"metadata", {{"name", "j"}}}});
  // Neither the object nor the URL names a type here, so Job and batch/v1 can only come from the
  // decoding given when the watch was opened.
  Deliver(job_id, "MODIFIED", {{"metadata", {{"name", "bare"}}}});
  for (const char* name : {"j", "bare"}) {
    ev = jobs->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->Kind(), "Job");
    EXPECT_EQ(ev->object->APIVersion(), "batch/v1");
    EXPECT_EQ(ev->object->Name(), name);
  }

  // Custom kinds are typed through their schema: unknown members are dropped.
  Deliver(db_id, "ADDED",
          {{"apiVersion", "agent.quillmesh/v1alpha1"},
           {"kind", "DatabaseCluster"},
           {"metadata", {{"name", "db1"}, {"namespace", "db"}}},
           {"unknownTop", 1}});
  ev = dbs->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Typed(), &crd::client::kinds::DatabaseCluster());
  Json obj = ev->object->Doc();
  EXPECT_EQ(obj["kind"], "DatabaseCluster");
  EXPECT_EQ(obj["apiVersion"], "agent.quillmesh/v1alpha1");
  EXPECT_FALSE(obj.contains("unknownTop"));
}

// An event that cannot be handed out as the reader asks ends its watch with one ERROR event;
// a dynamic reader gets the object as the agent sent it.
TEST_F(KubeTransportTest, UndecodableEventsEndTheWatch) {
  const std::string url = "http://localhost:00000/apis/agent.quillmesh/v1alpha1/databaseclusters?watch=true";
  // A value of the wrong type cannot be read as the custom kind.
  const Json bad_cluster = {{"apiVersion", "agent.quillmesh/v1alpha1"},
                            {"kind", "DatabaseCluster"},
                            {"metadata", {{"name", "db1"}, {"generation", "not a number"}}},
                            {"extra", true}};
  {
    // The same bad object is readable here because an unstructured reader asks for no conversion:
    // the result is untyped and keeps the extra member.
    auto [w, id] = OpenWatch(url, Context::Background(), {nullptr, kube::DecodeMode::kUnstructured});
    Deliver(id, "ADDED", bad_cluster);
    auto ev = w->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->Typed(), nullptr);
    EXPECT_EQ(ev->object->Doc()["extra"], true);
  }
  struct Case {
    std::string type;
    Json object;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"ADDED", bad_cluster, "unable to decode watch event: "},
      {"RENAMED", PodJson("p"), "got invalid watch event type: RENAMED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto [w, id] = OpenWatch(url, Context::Background(),
                             {&crd::client::kinds::DatabaseCluster(), kube::DecodeMode::kTyped});
    Deliver(id, c.type, c.object);
    // Sent after the event that ended the watch. It is still taken, but the reader must get the
    // one ERROR event and then the end, never this pod.
    Deliver(id, "ADDED", PodJson("after"));
    auto ev = w->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, kube::EventType::kError);
    auto st = kube::ApiStatus::FromJson(ev->object->Doc());
    EXPECT_EQ(st.code, 500);
    // The text is searched for and not compared whole, since it sits inside a longer message and
    // the decoder's own wording may follow the cause.
    EXPECT_NE(st.message.find("(\"unable to decode an event from the watch stream: " + c.cause), std::string::npos)
        << st.message;
    EXPECT_FALSE(w->Next().has_value());
  }
}

// A reader that does not keep up holds up no delivery: the agent's messages are taken at once,
// and the reader later gets every event, in order.
TEST_F(KubeTransportTest, SlowReaderHoldsUpNoDelivery) {
  auto [w, id] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true");
  constexpr int kEvents = 250;
  // All 250 events are delivered on this thread before anything is read, so a delivery that waited
  // for the reader would hang the test here.
  for (int i = 0; i < kEvents; ++i) Deliver(id, "ADDED", PodJson("p" + std::to_string(i)));
  EXPECT_EQ(transport_->QueuedEvents(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    auto ev = w->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->Name(), "p" + std::to_string(i));
  }
  EXPECT_EQ(transport_->QueuedEvents(), 0u);
}

// Stopping drops what waits for the reader and stops the stream.
TEST_F(KubeTransportTest, StoppingDropsQueuedEvents) {
  auto [w, id] = OpenWatch("http://localhost:00000/api/v1/pods?watch=true");
  for (int i = 0; i < 150; ++i) Deliver(id, "ADDED", PodJson("p" + std::to_string(i)));
  w->Stop();
  // The 150 events are discarded, not handed out, which differs from the end of the link, where
  // queued events can still be read.
  EXPECT_EQ(transport_->QueuedEvents(), 0u);
  EXPECT_FALSE(w->Next().has_value());
  auto sent = channel_->Messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].msg.Type, "k8s_watch_stop");
}

TEST(StreamIDs, StrictlyIncreasingAcrossThreads) {
  // Sized before the threads start, so the references they hold stay valid. Each thread appends to
  // its own vector, which needs no lock.
  std::vector<std::vector<int64_t>> per_thread(4);
  {
    // The inner block ends here on purpose before the results are read: a jthread joins in its
    // destructor, so all ids are written by then.
    std::vector<std::jthread> threads;
    for (auto& ids : per_thread) {
      threads.emplace_back([&ids] {
        for (int i = 0; i < 2000; ++i) ids.push_back(std::stoll(NewStreamID().substr(6)));
      });
    }
  }
  std::set<int64_t> all;
  for (const auto& ids : per_thread) {
    // Order can be checked only within a thread, as nothing records how calls of different threads
    // interleaved. Uniqueness across threads follows from the set, which would hold fewer than 4
    // times 2000 entries if two ids were equal.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 8000u);
  // Ids still follow the clock: close to the current Unix time in nanoseconds.
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Ids made faster than the clock moves may run slightly ahead of it, so one second is allowed
  // above the current time. Below it a minute is allowed, for slow runs.
  EXPECT_LE(*all.rbegin(), now + 1'000'000'000);
  EXPECT_GT(*all.rbegin(), now - 60'000'000'000);
}

}  // namespace
}  // namespace velka::transport
