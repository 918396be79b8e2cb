#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/http/context.h"
#include "shared/http/request.h"
#include "shared/http/router.h"
#include "shared/http/server.h"
#include "shared/http/worker_pool.h"
#include "shared/testing/http_client.h"

namespace velka::http {
namespace {

using testing::HttpConnection;
using testing::HttpDo;

TEST(RequestParsing, QueryKeepsOrderAndSkipsBadPairs) {
  auto q = ParseQuery("a=1&b=x+y&a=2&bad=%zz&semi=1;2&c=%2F&=empty&flag");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", "/"}, {"", "empty"}, {"flag", ""}};
  EXPECT_EQ(q, want);
}

TEST(RequestParsing, PathUnescape) {
  EXPECT_EQ(*PathUnescape("/a%20b/c+d"), "/a b/c+d");
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%g1").has_value());
}

TEST(RequestParsing, SplitHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {":9091", true, "", "9091"},          {"127.0.0.1:9092", true, "127.0.0.1", "9092"},
      {"[::1]:80", true, "::1", "80"},      {"localhost:http", true, "localhost", "http"},
      {"9091", false, "", ""},              {"::1", false, "", ""},
      {"a:b:c", false, "", ""},             {"[::1]80", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
}

// A whole JSON answer handed to the context reaches the connection as the very buffer it was
// built in; a body already begun is kept and the answer follows it.
TEST(RequestContextTest, HandedOverJSONTextIsMovedNotCopied) {
  struct Sink final : ResponseSink {
    int status = 0;
    std::string type;
    std::string body;
    void SendResponse(int s, const Header& h, std::string b) override {
      status = s;
      type = h.Get("Content-Type");
      body = std::move(b);
    }
    bool SendChunk(int, const Header&, std::string) override { return false; }
    void EndStream() override {}
    void MarkEventStream() override {}
  };
  struct Case {
    std::string begun;
    bool same_buffer;
  } cases[] = {{"", true}, {"x", false}};
  for (const auto& c : cases) {
    Sink sink;
    RequestContext ctx(Request{}, Context::Background(), &sink);
    if (!c.begun.empty()) ctx.Write(c.begun);
    std::string answer = "{\"items\":[" + std::string(4096, ' ') + "]}";
    const std::string want = c.begun + answer;
    const char* buffer = answer.data();
    ctx.JSONText(200, std::move(answer));
    ctx.Finish();
    EXPECT_EQ(sink.status, 200) << c.begun;
    EXPECT_EQ(sink.type, "application/json; charset=utf-8") << c.begun;
    EXPECT_EQ(sink.body, want) << c.begun;
    EXPECT_EQ(sink.body.data() == buffer, c.same_buffer) << c.begun;
  }
}

TEST(RequestContextTest, ClientIPRules) {
  struct Case {
    std::string xff, xri, peer, want;
  } cases[] = {
      {"", "", "10.1.2.3:5555", "10.1.2.3"},
      {"1.1.1.1, 2.2.2.2", "", "10.1.2.3:5555", "1.1.1.1"},
      {"1.1.1.1, bogus", "3.3.3.3", "10.1.2.3:5555", "3.3.3.3"},
      {"bogus", "not-ip", "[::1]:80", "::1"},
      {" 2001:db8::1 ", "", "10.0.0.1:1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Request r;
    if (!c.xff.empty()) r.header.Add("X-Forwarded-For", c.xff);
    if (!c.xri.empty()) r.header.Add("X-Real-Ip", c.xri);
    r.remote_addr = c.peer;
    RequestContext ctx(std::move(r), Context::Background(), nullptr);
    EXPECT_EQ(ctx.ClientIP(), c.want) << c.xff << " | " << c.xri;
  }
}

HandlerFunc Named(std::string name) {
  return [name](RequestContext& c) { c.String(200, name + " " + c.FullPath()); };
}

TEST(Router, MatchesStaticBeforeParamBeforeCatchAll) {
  Engine e;
  e.GET("/agents", Named("agents"));
  auto kv = e.Group("/kv");
  kv.GET("/:bucket", Named("bucket"));
  kv.GET("/:bucket/:key", Named("key"));
  e.GET("/k8s/namespaces", Named("ns"));
  e.GET("/k8s/namespaces/grants", Named("grants"));
  e.GET("/files/:name", Named("file"));
  e.GET("/files/special", Named("special"));
  e.GET("/swagger/*any", Named("swagger"));

  struct Case {
    std::string method, path;
    bool found;
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"GET", "/agents", true, "/agents", {}},
      {"POST", "/agents", false, "", {}},
      {"GET", "/agents/", false, "", {}},
      {"GET", "/kv/b1", true, "/kv/:bucket", {{"bucket", "b1"}}},
      {"GET", "/kv/b1/k1", true, "/kv/:bucket/:key", {{"bucket", "b1"}, {"key", "k1"}}},
      {"GET", "/kv//k1", false, "", {}},
      {"GET", "/kv/b1/k1/x", false, "", {}},
      {"GET", "/k8s/namespaces/grants", true, "/k8s/namespaces/grants", {}},
      {"GET", "/files/special", true, "/files/special", {}},
      {"GET", "/files/other", true, "/files/:name", {{"name", "other"}}},
      {"GET", "/swagger/index.html", true, "/swagger/*any", {{"any", "/index.html"}}},
      {"GET", "/swagger/a/b", true, "/swagger/*any", {{"any", "/a/b"}}},
      {"GET", "/swagger/", true, "/swagger/*any", {{"any", "/"}}},
      {"GET", "/swagger", false, "", {}},
  };
  for (const auto& c : cases) {
    auto m = e.Lookup(c.method, c.path);
    ASSERT_EQ(m.has_value(), c.found) << c.method << " " << c.path;
    if (!m) continue;
    EXPECT_EQ(m->full_path, c.pattern) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

// A served engine on a free loopback port.
struct Served {
  explicit Served(Engine* engine, ServerOptions options = {}) : server("127.0.0.1:0", engine, options) {
    auto st = server.Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    serving = std::async(std::launch::async, [this] { return server.Serve(); });
  }
  ~Served() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server.Shutdown(ctx);
    if (serving.valid()) serving.wait();
  }
  int Port() const { return server.Port(); }

  Server server;
  std::future<Status> serving;
};

TEST(Engine, ChainOrderAbortAndUnmatched) {
  Engine e;
  std::mutex mu;
  std::vector<std::string> trace;
  auto step = [&](std::string name) {
    return [&, name](RequestContext& c) {
      {
        std::lock_guard lk(mu);
        trace.push_back(name + ">");
      }
      c.Next();
      std::lock_guard lk(mu);
      trace.push_back("<" + name + ":" + std::to_string(c.StatusCode()));
    };
  };
  e.Use(step("a"));
  e.Use(step("b"));
  e.GET("/early", [&](RequestContext& c) { c.String(200, "early"); });  // registered before the guard
  e.Use([&](RequestContext& c) {
    if (c.GetHeader("X-Block") == "1") {
      c.AbortWithStatusJSON(401, nlohmann::ordered_json{{"error", "blocked"}});
    }
  });
  e.GET("/ok", [&](RequestContext& c) {
    std::lock_guard lk(mu);
    trace.push_back("handler");
    c.JSON(201, nlohmann::ordered_json{{"b", 1}, {"a", "x"}});
  });
  Served s(&e);

  auto take = [&] {
    std::lock_guard lk(mu);
    auto t = trace;
    trace.clear();
    return t;
  };

  auto r = HttpDo(s.Port(), "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"b":1,"a":"x"})");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(take(), (std::vector<std::string>{"a>", "b>", "handler", "<b:201", "<a:201"}));

  r = HttpDo(s.Port(), "GET", "/ok", {{"X-Block", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"blocked"})");
  EXPECT_EQ(take(), (std::vector<std::string>{"a>", "b>", "<b:401", "<a:401"}));

  // A route keeps the chain of the moment it was registered.
  r = HttpDo(s.Port(), "GET", "/early", {{"X-Block", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  take();

  // No route: the whole (latest) global chain, then the default 404.
  for (std::string method : {"GET", "OPTIONS", "DELETE"}) {
    r = HttpDo(s.Port(), method, "/nowhere?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << method;
    EXPECT_EQ(r->body, "404 page not found");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    EXPECT_EQ(take(), (std::vector<std::string>{"a>", "b>", "<b:404", "<a:404"})) << method;
  }
  r = HttpDo(s.Port(), "GET", "/nowhere", {{"X-Block", "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"blocked"})");

  // HEAD gets the header of the answer and no body.
  r = HttpDo(s.Port(), "HEAD", "/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->Header("Content-Length"), "18");
  EXPECT_EQ(r->body, "");
}

TEST(Engine, TrailingSlashRedirectsBeforeTheChain) {
  Engine e;
  std::atomic<int> chain_runs{0};
  e.Use([&](RequestContext& c) {
    ++chain_runs;
    c.Next();
  });
  e.GET("/manifests/agent", Named("m"));
  e.POST("/agents/create", Named("c"));
  e.GET("/swagger/*any", Named("s"));
  Served s(&e);

  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/manifests/agent/", 301, "/manifests/agent"},
      {"GET", "/manifests/agent/?profile=argo-basic", 301, "/manifests/agent?profile=argo-basic"},
      {"POST", "/agents/create/", 307, "/agents/create"},
      {"GET", "/swagger", 301, "/swagger/"},
  };
  for (const auto& c : cases) {
    auto r = HttpDo(s.Port(), c.method, c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->Header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(chain_runs.load(), 0);
  // A method without routes on that path gets no redirect.
  auto r = HttpDo(s.Port(), "PUT", "/manifests/agent/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(chain_runs.load(), 1);
}

TEST(Engine, FaultWithoutRecoveryAnswers500AndServerGoesOn) {
  Engine e;
  e.GET("/boom", [](RequestContext&) { throw std::runtime_error("boom"); });
  e.GET("/fine", Named("fine"));
  Served s(&e);
  auto r = HttpDo(s.Port(), "GET", "/boom");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  r = HttpDo(s.Port(), "GET", "/fine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Engine, KeepAliveConnectionServesSeveralRequests) {
  Engine e;
  e.GET("/p/:id", [](RequestContext& c) { c.String(200, c.Param("id") + "|" + c.Query("q")); });
  e.POST("/echo", [](RequestContext& c) { c.Data(200, "application/octet-stream", c.Body()); });
  Served s(&e);
  HttpConnection conn(s.Port());
  ASSERT_TRUE(conn.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn.Send("GET", "/p/" + std::to_string(i) + "?q=a%20b&q=2"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i) + "|a b");
  }
  std::string big(300000, 'x');
  ASSERT_TRUE(conn.Send("POST", "/echo", {}, big));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
}

TEST(Server, BindFailureIsReportedAtOnce) {
  Engine e;
  Server first("127.0.0.1:0", &e);
  ASSERT_TRUE(first.Listen());
  Server second("127.0.0.1:" + std::to_string(first.Port()), &e);
  auto st = second.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
  Server bad(":notaport", &e);
  auto st2 = bad.Listen();
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "listen tcp: lookup tcp/notaport: unknown port");
  EXPECT_TRUE(first.Shutdown(Context::Background()));
}

TEST(Server, ShutdownBeforeListenIsANoOpAndCloses) {
  Engine e;
  Server s("127.0.0.1:0", &e);
  EXPECT_TRUE(s.Shutdown(Context::Background()));
  auto st = s.ListenAndServe();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrServerClosed()));
}

// A handler that blocks until released, telling when it has started.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  void Start() {
    std::lock_guard lk(mu);
    started = true;
    cv.notify_all();
  }
  void WaitStarted() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitReleased(const Context& ctx) {
    auto reg = ctx.OnCancel([&] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released || ctx.Done(); });
    return released;
  }
};

TEST(Server, GracefulShutdownWaitsForActiveRequests) {
  Engine e;
  Gate gate;
  e.GET("/slow", [&](RequestContext& c) {
    gate.Start();
    bool released = gate.WaitReleased(c.Ctx());
    c.String(200, released ? "done" : "cancelled");
  });
  Server server("127.0.0.1:0", &e);
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  int port = server.Port();

  HttpConnection conn(port);
  ASSERT_TRUE(conn.Send("GET", "/slow"));
  gate.WaitStarted();

  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(Context::Background()); });
  // Serving ends with the closed-server error as soon as the shutdown begins.
  auto served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed()));
  // No new connections are accepted.
  HttpConnection late(port);
  EXPECT_FALSE(late.Connected() && late.Send("GET", "/slow") && late.Read().has_value());

  gate.Release();
  auto st = shutdown.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->Header("Connection"), "close");
}

TEST(Server, ShutdownPastTheDeadlineReportsItAndCancelsTheRequest) {
  Engine e;
  Gate gate;
  std::promise<std::string> outcome;
  e.GET("/slow", [&](RequestContext& c) {
    gate.Start();
    bool released = gate.WaitReleased(c.Ctx());
    outcome.set_value(released ? "released" : "cancelled");
    c.String(200, "late");
  });
  auto server = std::make_unique<Server>("127.0.0.1:0", &e);
  ASSERT_TRUE(server->Listen());
  HttpConnection conn(server->Port());
  ASSERT_TRUE(conn.Send("GET", "/slow"));
  gate.WaitStarted();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto st = server->Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(outcome.get_future().get(), "cancelled");
  // The request may still finish its answer; the destructor joins its thread.
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  server.reset();
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(Server, HandlerThatOutlivesTheDeadlineIsJoinedByTheDestructor) {
  Engine e;
  Gate gate;
  e.GET("/stubborn", [&](RequestContext& c) {
    gate.Start();
    gate.WaitReleased(Context::Background());  // ignores its Context
    c.String(200, "too late");
  });
  auto server = std::make_unique<Server>("127.0.0.1:0", &e);
  ASSERT_TRUE(server->Listen());
  HttpConnection conn(server->Port());
  ASSERT_TRUE(conn.Send("GET", "/stubborn"));
  gate.WaitStarted();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  EXPECT_FALSE(server->Shutdown(ctx));
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  // The destructor waits for the request thread; the answer can no longer be written.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.Release();
  destroyed.get();
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(Server, EventStreamEndsAtShutdownAndOtherRequestsGoOn) {
  Engine e;
  std::promise<void> stream_ended;
  e.GET("/events", [&](RequestContext& c) {
    c.BeginEventStream();
    c.ResponseHeader().Set("Content-Type", "text/event-stream");
    c.WriteChunk("event:heartbeat\ndata:ping\n\n");
    c.Ctx().WaitDone();
    stream_ended.set_value();
  });
  e.GET("/quick", Named("quick"));
  Server server("127.0.0.1:0", &e);
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });

  HttpConnection stream(server.Port());
  ASSERT_TRUE(stream.Send("GET", "/events"));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.ReadChunk().value_or(""), "event:heartbeat\ndata:ping\n\n");

  // An open stream does not hold up other requests.
  auto r = HttpDo(server.Port(), "GET", "/quick");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto st = server.Shutdown(ctx);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  stream_ended.get_future().get();
  EXPECT_FALSE(stream.ReadChunk().has_value());
  EXPECT_FALSE(serving.get());
}

TEST(Server, ClientThatGoesAwayCancelsTheRequestContext) {
  Engine e;
  std::promise<bool> write_after_close;
  Gate gate;
  e.GET("/events", [&](RequestContext& c) {
    c.BeginEventStream();
    c.WriteChunk("hello");
    gate.Start();
    c.Ctx().WaitDone();
    write_after_close.set_value(c.WriteChunk("more"));
  });
  Served s(&e);
  {
    HttpConnection stream(s.Port());
    ASSERT_TRUE(stream.Send("GET", "/events"));
    gate.WaitStarted();
  }
  EXPECT_FALSE(write_after_close.get_future().get());
}

TEST(Server, BadPathEscapeGets400) {
  Engine e;
  e.GET("/x", Named("x"));
  Served s(&e);
  auto r = HttpDo(s.Port(), "GET", "/x%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(WorkerPoolTest, GrowsForBlockingJobsAndJoins) {
  WorkerPool pool(1, 8, std::chrono::milliseconds(50));
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++started;
      gate.WaitReleased(Context::Background());
      ++done;
    });
  }
  while (started.load() < 5) std::this_thread::yield();
  EXPECT_EQ(pool.ThreadCount(), 5u);
  gate.Release();
  pool.StopAndJoin();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace velka::http
