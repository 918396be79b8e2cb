/*
 * Tests an HTTP stack from its parsing helpers and route lookup up to a live server reached over
 * loopback sockets. A server test registers handlers on an Engine, starts a Server on port 0,
 * talks to it through HttpDo or HttpConnection and checks what the client reads. Handlers run on
 * the server's threads, so they and the test meet through mutexes, promises, Gate (holds a handler
 * until released) and Held (collects deferred answers to complete later). What a handler captures
 * by reference is declared before the server, so that it outlives the threads that use it.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/http/context.h"
#include "shared/http/request.h"
#include "shared/http/router.h"
#include "shared/http/server.h"
#include "shared/http/worker_pool.h"
#include "shared/logger/logger.h"
#include "shared/testing/http_client.h"

namespace velka::http {
namespace {

using testing::HttpConnection;
using testing::HttpDo;
using testing::HttpHeaders;
using namespace std::chrono_literals;

// Two pairs disappear from the result: "bad" because %zz is no valid escape, and "semi" because
// its text holds a semicolon. The rest keep their order, duplicates included. An empty key is
// kept, and a name without "=" gets an empty value.
TEST(RequestParsing, QueryKeepsOrderAndSkipsBadPairs) {
  auto q = ParseQuery("a=1&b=x+y&a=2&bad=%zz&semi=1;2&c=%2F&=empty&flag");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"a", "2"}, {"c", "/"}, {"", "empty"}, {"flag", ""}};
  EXPECT_EQ(q, want);
}

// In a path "+" stays a plus, while the query parser turns it into a space. An escape cut short
// (%2) or with a digit that is not hex (%g1) makes the whole result empty rather than passing
// through as text.
TEST(RequestParsing, PathUnescape) {
  EXPECT_EQ(*PathUnescape("/a%20b/c+d"), "/a b/c+d");
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%g1").has_value());
}

// The split is purely textual: a port may be a name such as "http", and the host may be empty. A
// host with colons needs brackets, which are removed from the result; without them "::1" and
// "a:b:c" are refused, as is a bracketed host with no colon before the port.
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
  // Stands in for the connection and records what Finish() hands over. The body is moved in again
  // here, so the buffer's address can still be compared afterwards.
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
    // With nothing begun the context can adopt the answer's buffer. With "x" already written the
    // answer has to be appended, so the bytes end up at another address.
    if (!c.begun.empty()) ctx.Write(c.begun);
    // The padding makes the string far longer than what a string object stores inside itself.
    // Moving a short string copies its characters, and the pointer comparison below would then say
    // nothing.
    std::string answer = "{\"items\":[" + std::string(4096, ' ') + "]}";
    // Both the expected text and the buffer's address are taken before the move, after which the
    // answer's content can no longer be relied on.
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
    // The request is moved into the context, so the headers and peer address must be set before
    // this line. No sink is needed because nothing is answered.
    RequestContext ctx(std::move(r), Context::Background(), nullptr);
    EXPECT_EQ(ctx.ClientIP(), c.want) << c.xff << " | " << c.xri;
  }
}

// Answers with its own name and the pattern that matched, not the path requested, so a body such
// as "x /x" tells which registration served the request. The name is captured by value because the
// handler outlives this call.
HandlerFunc Named(std::string name) {
  return [name](RequestContext& c) { c.String(200, name + " " + c.FullPath()); };
}

// "/files/:name" is registered before "/files/special", yet the static route wins, so precedence
// does not depend on registration order. A parameter needs at least one character, which is why
// "/kv//k1" finds nothing. A catch-all value keeps its leading slash, and "/swagger" alone does
// not match it: the redirect seen in a later test is the engine's work, not Lookup's.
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
    // A mismatch ends the test here, so past this line the match and the table agree, and a case
    // expected to find nothing has no pattern or parameters to compare.
    ASSERT_EQ(m.has_value(), c.found) << c.method << " " << c.path;
    if (!m) continue;
    EXPECT_EQ(m->full_path, c.pattern) << c.path;
    EXPECT_EQ(m->params, c.params) << c.path;
  }
}

// A served engine on a free loopback port.
struct Served {
  // Port 0 lets the system choose a free port, so tests do not collide. Listening happens on the
  // calling thread, which means Port() is already valid when the constructor returns; only
  // Serve(), which blocks, goes to a thread of its own. That thread holds this object's address,
  // so the object must stay where it was built.
  explicit Served(Engine* engine, ServerOptions options = {}) : server("127.0.0.1:0", engine, options) {
    auto st = server.Listen();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    serving = std::async(std::launch::async, [this] { return server.Serve(); });
  }
  // Shutdown makes Serve() return, and waiting for that keeps the serving thread from using the
  // server while it is being destroyed. The five seconds bound the wait for requests still
  // running.
  ~Served() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server.Shutdown(ctx);
    if (serving.valid()) serving.wait();
  }
  int Port() const { return server.Port(); }

  // Declared before the future because members are destroyed in reverse order: a future from
  // std::async blocks in its destructor until its task ends, so the server is still there for
  // Serve() until then.
  Server server;
  std::future<Status> serving;
};

// Each step records its entry and, after Next(), its exit with the status then set. The trace
// therefore shows the nesting of the chain and whether the handler ran.
TEST(Engine, ChainOrderAbortAndUnmatched) {
  Engine e;
  std::mutex mu;
  std::vector<std::string> trace;
  auto step = [&](std::string name) {
    return [&, name](RequestContext& c) {
      {
        // The lock is confined to this block because Next() runs the following steps on the same
        // thread, and they take the same mutex, which is not recursive.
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
  // This step does not call Next(): when it simply returns, the chain goes on to the next handler.
  // Aborting stops that advance, but steps already inside their own Next() still run their second
  // half, so a blocked request leaves "<b:401" and "<a:401" and no "handler".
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

  // Copies and empties the trace in one locked step, so that each comparison sees only the request
  // made since the previous call.
  auto take = [&] {
    std::lock_guard lk(mu);
    auto t = trace;
    trace.clear();
    return t;
  };

  auto r = HttpDo(s.Port(), "GET", "/ok");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  // The ordered JSON type writes its members as inserted, "b" before "a"; a sorting type would
  // give a different text and fail this exact comparison.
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
  // Discards the trace of the "/early" request, which would otherwise stand at the front of the
  // first comparison in the loop below.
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
  // The length is that of the body a GET would have received: "404 page not found" has 18
  // characters.
  EXPECT_EQ(r->Header("Content-Length"), "18");
  EXPECT_EQ(r->body, "");
}

// GET is redirected with 301 and POST with 307, which obliges the client to repeat the same method
// and body. The query is carried over to the new location. Redirects work in both directions: a
// surplus slash is removed, and a missing one is added for the catch-all route.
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
  // The counter proves that the four redirects were answered without entering the global chain.
  // The PUT that follows finds no route for its method, runs the chain once and ends in the 404.
  EXPECT_EQ(chain_runs.load(), 0);
  // A method without routes on that path gets no redirect.
  auto r = HttpDo(s.Port(), "PUT", "/manifests/agent/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(chain_runs.load(), 1);
}

// An exception that leaves a handler, or the function given to a resumption, becomes a 500 with an
// empty body. The last request shows that the fault stayed within its own request.
TEST(Engine, FaultWithoutRecoveryAnswers500AndServerGoesOn) {
  Engine e;
  e.GET("/boom", [](RequestContext&) { throw std::runtime_error("boom"); });
  // The same fault in the step that completes a deferred answer.
  e.HandleNonBlocking(
      "GET", "/late-boom",
      [](RequestContext& c) { c.Defer()([](RequestContext&) { throw std::runtime_error("late boom"); }); },
      [](const Request&) { return true; });
  e.GET("/fine", Named("fine"));
  Served s(&e);
  for (const char* path : {"/boom", "/late-boom"}) {
    SCOPED_TRACE(path);
    auto r = HttpDo(s.Port(), "GET", path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
  }
  auto r = HttpDo(s.Port(), "GET", "/fine");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The same connection carries four requests in sequence, so any byte left unread or written too
// much by one would spoil the next. With "q" given twice, Query() returns the first value,
// unescaped: "a b".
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

// The first server only listens, which is enough to hold the port. The second then reports the
// failure as a return value with the system's reason, instead of blocking in ListenAndServe(). A
// port given as a name is looked up as a service, hence the different error for "notaport".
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

// There is nothing to stop yet, so the call succeeds, but it closes the server for good: a later
// ListenAndServe() returns the closed-server error instead of starting.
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
  // Called by the handler once it runs. Until a test has seen this through WaitStarted(), a
  // request it sent may still be in transit and would not count as active.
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
  // Returns true if the gate was released and false if the context ended first. If both have
  // happened by the time the waiter wakes, release wins.
  bool WaitReleased(const Context& ctx) {
    // The callback takes the mutex and lets it go before notifying. A waiter that has checked the
    // condition but not yet gone to sleep still holds the mutex, so the notification cannot fall
    // into that gap and be lost. It is registered before the function locks the mutex, since the
    // callback needs that mutex itself.
    auto reg = ctx.OnCancel([&] {
      { std::lock_guard lk(mu); }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // The context's end is not guarded by this mutex, so it is asked for again at each wake-up
    // rather than kept in a flag.
    cv.wait(lk, [&] { return released || ctx.Done(); });
    return released;
  }
};

TEST(Server, GracefulShutdownWaitsForActiveRequests) {
  Engine e;
  Gate gate;
  e.GET("/slow", [&](RequestContext& c) {
    gate.Start();
    // The shutdown below has no deadline, so it must let this request finish. Had it cancelled the
    // context instead, the client would read "cancelled".
    bool released = gate.WaitReleased(c.Ctx());
    c.String(200, released ? "done" : "cancelled");
  });
  Server server("127.0.0.1:0", &e);
  ASSERT_TRUE(server.Listen());
  auto serving = std::async(std::launch::async, [&] { return server.Serve(); });
  int port = server.Port();

  HttpConnection conn(port);
  ASSERT_TRUE(conn.Send("GET", "/slow"));
  // Without this wait the shutdown could begin before the request reached its handler, and there
  // would be no active request to wait for.
  gate.WaitStarted();

  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(Context::Background()); });
  // Serving ends with the closed-server error as soon as the shutdown begins.
  auto served = serving.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed()));
  // No new connections are accepted.
  HttpConnection late(port);
  // The refusal may show when connecting, sending or reading, depending on how far the system lets
  // the new connection get. Only a complete answer counts as a failure.
  EXPECT_FALSE(late.Connected() && late.Send("GET", "/slow") && late.Read().has_value());

  gate.Release();
  auto st = shutdown.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The answer was written during the shutdown, so it tells the client that the connection will
  // not be reused.
  EXPECT_EQ(r->Header("Connection"), "close");
}

// A route whose request says it answers from memory is served by the I/O thread that read it:
// it is answered even while every request thread is held by a blocking handler, keeps its
// connection alive, and a request the route does not vouch for still waits for a thread.
TEST(Server, NonBlockingRouteIsServedWhileEveryRequestThreadIsBusy) {
  Engine e;
  Gate gate;
  e.GET("/slow", [&](RequestContext& c) {
    gate.Start();
    c.String(200, gate.WaitReleased(c.Ctx()) ? "done" : "cancelled");
  });
  // The last argument is asked about each request and decides which thread runs the handler. Here
  // it looks for "cached=1" in the raw query, so the same route can be served on the I/O thread
  // for one request and on a request thread for the next.
  e.HandleNonBlocking(
      "GET", "/memo/:id", [](RequestContext& c) { c.String(200, "memo " + c.Param("id") + " " + c.Query("q")); },
      [](const Request& r) { return r.raw_query.find("cached=1") != std::string::npos; });
  ServerOptions options;
  // Minimum and maximum are both one, so the blocked "/slow" takes the only request thread and the
  // pool cannot grow to serve the others.
  options.min_workers = 1;
  options.max_workers = 1;
  Served s(&e, options);

  HttpConnection slow(s.Port());
  ASSERT_TRUE(slow.Send("GET", "/slow"));
  gate.WaitStarted();

  HttpConnection fast(s.Port());
  for (std::string id : {"1", "2"}) {
    ASSERT_TRUE(fast.Send("GET", "/memo/" + id + "?cached=1&q=a%20b"));
    auto r = fast.Read();
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "memo " + id + " a b");
    // In HTTP/1.1 a connection stays open unless told otherwise, so the missing header means
    // keep-alive. The second pass of the loop relies on it by reusing the connection.
    EXPECT_EQ(r->Header("Connection"), "");
  }
  HttpConnection queued(s.Port());
  // Without "cached=1" this request needs the thread that "/slow" occupies, so it can be answered
  // only after the release below. Its "q" is missing too, which leaves the trailing blank in "memo
  // 4 ".
  ASSERT_TRUE(queued.Send("GET", "/memo/4"));

  gate.Release();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  r = queued.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "memo 4 ");
}

// An answer in pieces is written as they stand, in order, whatever their number and size: more
// pieces than one gather write takes, and more bytes than the socket holds at once, so that the
// write waits for room. What owns the pieces lives until the answer is written, no longer.
TEST(Server, AnswerInPiecesIsWrittenWholeAndItsOwnerReleasedAfter) {
  struct Owner {
    std::vector<std::string> texts;
  };
  std::mutex mu;
  std::weak_ptr<const Owner> last_owner;
  // Builds a body whose pieces are views into strings held by a shared owner. The test keeps only
  // a weak reference, so it can see when the server has dropped the last strong one.
  const auto pieced = [&](size_t count, size_t size) {
    auto owner = std::make_shared<Owner>();
    // The strings are complete before the first view is taken. Growing the vector moves its
    // elements, and a short string carries its characters inside itself, so earlier views would
    // point at old storage.
    for (size_t i = 0; i < count; ++i) owner->texts.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    PiecedBody body;
    for (const auto& t : owner->texts) body.pieces.push_back(t);
    // An empty piece must add nothing to the body or to its announced length.
    body.pieces.push_back("");
    std::lock_guard lk(mu);
    last_owner = owner;
    // Moving the owner leaves the body with the only strong reference. A copy kept here would end
    // with this function, but one kept anywhere longer would hide the release that the test waits
    // for.
    body.owner = std::move(owner);
    return body;
  };
  const auto expected = [](size_t count, size_t size) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += std::string(size, static_cast<char>('a' + i % 26));
    return out;
  };
  struct Case {
    std::string name;
    size_t count;
    size_t size;
  };
  // The second case gives 3000 pieces of 7 bytes, 21,000 bytes in all, where Linux takes at most
  // 1024 pieces in one gather write. The third gives 2500 times 4000, that is 10,000,000 bytes, so
  // the write has to pause and resume.
  const std::vector<Case> cases = {
      {"one piece", 1, 10},
      {"more pieces than a gather write takes", 3000, 7},
      {"more bytes than the socket holds", 2500, 4000},
  };
  Engine e;
  for (size_t n = 0; n < cases.size(); ++n) {
    // Copied because the handler below captures it by value and runs long after this pass of the
    // loop has ended.
    const Case c = cases[n];
    for (const char* method : {"GET", "HEAD"}) {
      e.Handle(method, "/p/" + std::to_string(n),
               [&, c](RequestContext& ctx) { ctx.JSONPieces(200, pieced(c.count, c.size)); });
    }
  }
  // Writing after the pieces appends to them: "aa", "bb" and "cc" are followed by "!".
  e.GET("/then-written", [&](RequestContext& ctx) {
    ctx.JSONPieces(200, pieced(3, 2));
    ctx.Write("!");
  });
  Served s(&e);
  HttpConnection conn(s.Port());
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    for (const std::string method : {"GET", "HEAD"}) {
      ASSERT_TRUE(conn.Send(method, "/p/" + std::to_string(n))) << c.name;
      // An answer to HEAD announces the full length but has no body. The client must be told so,
      // or it would wait for bytes that do not come.
      auto r = conn.Read(method == "HEAD");
      ASSERT_TRUE(r) << c.name << " " << method;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r->Header("Content-Length"), std::to_string(c.count * c.size)) << c.name;
      EXPECT_EQ(r->body, method == "GET" ? expected(c.count, c.size) : "") << c.name << " " << method;
    }
    // Released once written: the client has read the answer, the server's side ends soon after.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Polls because the release has no signal of its own. The deadline turns an owner that is kept
    // too long into a failure with a message instead of a hang.
    while (true) {
      {
        std::lock_guard lk(mu);
        if (last_owner.expired()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << c.name << ": the pieces' owner outlived the answer";
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_TRUE(conn.Send("GET", "/then-written"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "aabbcc!");
}

// Deferred answers held by the test until it completes them from a thread of its own.
struct Held {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ResumeFunc> resumes;
  // Called from the handler, on a server thread. The entries stay in the list for the whole test,
  // which keeps the numbering used by Wait() stable.
  void Add(ResumeFunc r) {
    std::lock_guard lk(mu);
    resumes.push_back(std::move(r));
    cv.notify_all();
  }
  // Waits until n answers have been deferred in total and returns a copy of the n-th. The count
  // starts at 1 and includes those already completed: Wait(2) gives the second answer ever added,
  // even if the first is long done.
  ResumeFunc Wait(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return resumes.size() >= n; });
    return resumes[n - 1];
  }
};

// A handler that defers its answer holds no thread: with the one request thread blocked, deferred
// answers are completed from other threads, in any order, after the chain has returned (also
// when completed before it returns), with the steps after the chain seeing the final answer;
// the connection then serves its next request, and a shutdown waits for an outstanding one.
TEST(Server, DeferredAnswerIsCompletedFromAnotherThreadWithoutARequestThread) {
  Engine e;
  Gate gate;
  Held held;
  std::mutex log_mu;
  std::vector<std::string> log;
  auto note = [&](std::string line) {
    std::lock_guard lk(log_mu);
    log.push_back(std::move(line));
  };
  // The callback is set after Next() has returned. For a deferred request the status is not known
  // then, so it is logged only once the resumption has answered. The context is captured by
  // reference and therefore has to stay alive until that moment.
  e.Use([&](RequestContext& c) {
    c.Next();
    c.WhenAnswered([&note, &c] { note("answered " + c.Path() + " " + std::to_string(c.StatusCode())); });
  });
  e.GET("/slow", [&](RequestContext& c) {
    gate.Start();
    c.String(200, gate.WaitReleased(c.Ctx()) ? "done" : "cancelled");
  });
  auto on_reply = [](const Request&) { return true; };
  e.HandleNonBlocking(
      "GET", "/later/:id",
      [&](RequestContext& c) {
        ResumeFunc resume = c.Defer();
        ASSERT_TRUE(resume);
        EXPECT_TRUE(c.Deferred());
        held.Add(resume);
      },
      on_reply);
  // Here the resumption is called before the handler returns, since the helper thread is joined
  // inside it. The function passed to it must still wait for the chain to end: the log has
  // "handler returned /early" ahead of "resumed /early", and running it at once would swap the
  // two.
  e.HandleNonBlocking(
      "GET", "/early",
      [&](RequestContext& c) {
        ResumeFunc resume = c.Defer();
        ASSERT_TRUE(resume);
        std::thread([&note, resume] {
          resume([&note](RequestContext& c) {
            note("resumed /early");
            c.String(202, "early");
          });
        }).join();
        note("handler returned /early");
      },
      on_reply);
  ServerOptions options;
  // One request thread at most, held by "/slow" for this part of the test. Whatever is answered in
  // the meantime cannot have used it.
  options.min_workers = 1;
  options.max_workers = 1;
  auto server = std::make_unique<Server>("127.0.0.1:0", &e, options);
  ASSERT_TRUE(server->Listen());
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  HttpConnection slow(server->Port());
  ASSERT_TRUE(slow.Send("GET", "/slow"));
  gate.WaitStarted();

  HttpConnection a(server->Port());
  HttpConnection b(server->Port());
  ASSERT_TRUE(a.Send("GET", "/later/a"));
  // Waiting for the first deferral before sending the second request fixes the order in the list:
  // entry 1 belongs to connection a, entry 2 to connection b.
  ResumeFunc resume_a = held.Wait(1);
  ASSERT_TRUE(b.Send("GET", "/later/b"));
  ResumeFunc resume_b = held.Wait(2);
  // The second request is completed first, so the answers come in the opposite order to the
  // requests. The parameter "b" is still readable, which shows that the request's data outlives
  // the handler call.
  std::thread([&] { resume_b([](RequestContext& c) { c.String(201, "b " + c.Param("id")); }); }).join();
  auto rb = b.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 201);
  EXPECT_EQ(rb->body, "b b");
  std::thread([&] { resume_a([](RequestContext& c) { c.String(500, "a failed"); }); }).join();
  auto ra = a.Read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->status, 500);
  EXPECT_EQ(ra->body, "a failed");

  ASSERT_TRUE(a.Send("GET", "/early"));
  auto re = a.Read();
  ASSERT_TRUE(re);
  EXPECT_EQ(re->status, 202);
  EXPECT_EQ(re->body, "early");
  {
    std::lock_guard lk(log_mu);
    // "/slow" passes through the same logging step but is missing here, because it is still
    // blocked and has no answer yet.
    EXPECT_EQ(log, (std::vector<std::string>{"answered /later/b 201", "answered /later/a 500",
                                             "handler returned /early", "resumed /early", "answered /early 202"}));
  }

  // A shutdown waits for an answer still outstanding.
  ASSERT_TRUE(b.Send("GET", "/later/c"));
  // This is the third deferral: "/early" completed its own resumption and did not go through the
  // list.
  ResumeFunc resume_c = held.Wait(3);
  // The blocked request is finished and read first, so the only thing left for the shutdown to
  // wait for is the deferred answer.
  gate.Release();
  ASSERT_TRUE(slow.Read());
  auto shutdown = std::async(std::launch::async, [&] { return server->Shutdown(Context::Background()); });
  // A single look without waiting. The shutdown has no deadline and cannot end before the
  // resumption below, so slow machines do not make this check fail.
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  std::thread([&] { resume_c([](RequestContext& c) { c.String(200, "c"); }); }).join();
  auto st = shutdown.get();
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  auto rc = b.Read();
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->body, "c");
  serving.get();
}

// The thread that completes a deferred answer writes it: the answer reaches its client while the
// connection's own loop is held up by another request. An answer larger than the socket takes at
// once is finished by the loop, whole and in order, whether it is one text or many pieces, and
// the connection then serves its next request.
TEST(Server, DeferredAnswerIsWrittenByTheThreadThatCompletesIt) {
  Engine e;
  Held held;
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the first "/later" request has run. An empty optional equals no thread, so "/hold"
  // blocks only on the loop recorded here.
  std::optional<std::thread::id> deferred_loop;
  size_t holds_seen = 0;
  bool loop_held = false;
  bool release = false;
  auto on_reply = [](const Request&) { return true; };
  e.HandleNonBlocking(
      "GET", "/later",
      [&](RequestContext& c) {
        {
          std::lock_guard lk(mu);
          deferred_loop = std::this_thread::get_id();
        }
        held.Add(c.Defer());
      },
      on_reply);
  // Holds up the loop it runs on when that is the deferred connection's loop.
  e.HandleNonBlocking(
      "GET", "/hold",
      [&](RequestContext& c) {
        // The wait below gives the mutex up while it sleeps, so the test can read the counters and
        // other loops can run this handler although one of them is held.
        std::unique_lock lk(mu);
        ++holds_seen;
        if (std::this_thread::get_id() == deferred_loop) {
          loop_held = true;
          cv.notify_all();
          cv.wait(lk, [&] { return release; });
        } else {
          cv.notify_all();
        }
        c.String(200, "held");
      },
      on_reply);
  e.GET("/next", [](RequestContext& c) { c.String(200, "next"); });
  auto server = std::make_unique<Server>("127.0.0.1:0", &e);
  ASSERT_TRUE(server->Listen());
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });

  HttpConnection a(server->Port());
  ASSERT_TRUE(a.Send("GET", "/later"));
  ResumeFunc first = held.Wait(1);
  // Connections go to the loops in turn: one of these lands on the deferred connection's loop.
  std::vector<std::unique_ptr<HttpConnection>> others;
  // Opens connections until one of them blocks on the recorded loop. The limit of 256 makes the
  // test fail instead of running on if that does not happen.
  for (bool on_loop = false; !on_loop;) {
    ASSERT_LT(others.size(), 256u);
    others.push_back(std::make_unique<HttpConnection>(server->Port()));
    ASSERT_TRUE(others.back()->Send("GET", "/hold"));
    std::unique_lock lk(mu);
    // Each connection sends one "/hold", so equal counts mean that the latest one has reached its
    // handler and has decided whether it holds the loop. Only then is it known whether another is
    // needed.
    cv.wait(lk, [&] { return holds_seen == others.size(); });
    on_loop = loop_held;
  }
  std::thread([&] { first([](RequestContext& c) { c.String(200, "while the loop is busy"); }); }).join();
  auto ra = a.Read();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->body, "while the loop is busy");
  {
    std::lock_guard lk(mu);
    // Still false after the client has read the answer, so the loop was blocked the whole time and
    // cannot have written it.
    EXPECT_FALSE(release);
    release = true;
  }
  cv.notify_all();

  // 6 << 20 is 6,291,456 bytes. The letters repeat every 23, which does not divide the piece size
  // of 1500: the second piece starts at letter 1500 % 23 = 5, an "f", so pieces swapped or lost
  // would change the text.
  std::string text(6 << 20, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  auto owned = std::make_shared<const std::string>(text);
  PiecedBody pieces;
  pieces.owner = owned;
  // Cuts the text into 4195 views: 4194 of 1500 bytes and a last one of 456, as substr() stops at
  // the end. They point into the shared string that the body owns, not into the local one.
  for (size_t at = 0; at < owned->size(); at += 1500) pieces.pieces.push_back(std::string_view(*owned).substr(at, 1500));
  const std::vector<std::function<void(RequestContext&)>> answers = {
      [&](RequestContext& c) { c.String(200, text); },
      [&](RequestContext& c) { c.JSONPieces(200, pieces); },
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(a.Send("GET", "/later"));
    // The list still contains the resumption from the start of the test, so the two passes of this
    // loop take entries 2 and 3.
    ResumeFunc resume = held.Wait(i + 2);
    std::thread([&] { resume(answers[i]); }).join();
    auto r = a.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body.size(), text.size()) << i;
    // A plain truth check, because a failing EXPECT_EQ would print both texts of six megabytes.
    EXPECT_TRUE(r->body == text) << i;
  }
  ASSERT_TRUE(a.Send("GET", "/next"));
  auto rn = a.Read();
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->body, "next");
  for (auto& o : others) EXPECT_TRUE(o->Read());
  EXPECT_TRUE(server->Shutdown(Context::Background()));
  serving.get();
}

// An answer still outstanding when the server is destroyed is dropped when it comes.
TEST(Server, ResumptionAfterTheServerIsGoneIsDropped) {
  Engine e;
  Held held;
  e.HandleNonBlocking(
      "GET", "/later", [&](RequestContext& c) { held.Add(c.Defer()); }, [](const Request&) { return true; });
  auto server = std::make_unique<Server>("127.0.0.1:0", &e);
  // Serve() is not called in this test, and the request below reaches its handler all the same:
  // listening is enough for the server to take connections and answer them.
  ASSERT_TRUE(server->Listen());
  HttpConnection conn(server->Port());
  ASSERT_TRUE(conn.Send("GET", "/later"));
  ResumeFunc resume = held.Wait(1);
  ASSERT_TRUE(resume);
  // Destroys the server while the deferred answer is outstanding. The test still holds the
  // resumption, so calling it must remain possible after its server has gone.
  server.reset();
  bool ran = false;
  // The function refers to the context, which belongs to the finished request, so it must be
  // discarded without being called. The flag shows that it was.
  resume([&](RequestContext& c) {
    ran = true;
    c.String(200, "too late");
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(conn.WaitClosed());
}

// A resumption racing the server's destruction: whichever comes first, the connection goes
// while its loop still stands (the sanitizer build sees a socket freed after its loop).
TEST(Server, ResumptionRacingTheServersEndLeavesNoConnectionBehind) {
  // Which side wins depends on thread scheduling, so one round proves little; a hundred give both
  // orders a chance to occur.
  for (int round = 0; round < 100; ++round) {
    Engine e;
    Held held;
    e.HandleNonBlocking(
        "GET", "/later", [&](RequestContext& c) { held.Add(c.Defer()); }, [](const Request&) { return true; });
    auto server = std::make_unique<Server>("127.0.0.1:0", &e);
    ASSERT_TRUE(server->Listen());
    auto conn = std::make_unique<HttpConnection>(server->Port());
    ASSERT_TRUE(conn->Send("GET", "/later"));
    ResumeFunc resume = held.Wait(1);
    ASSERT_TRUE(resume);
    // The client goes first: only the server and the resumption hold the connection then.
    conn.reset();
    // The resumption is moved into the thread, and the lambda is mutable so that it can clear it.
    // The reference is thus given up on this thread, while the server may be going down on the
    // other.
    std::thread resumer([resume = std::move(resume)]() mutable {
      resume([](RequestContext& c) { c.String(200, "raced"); });
      resume = nullptr;
    });
    server.reset();
    // The engine and the list of this round are destroyed at the end of the loop body, so the
    // thread must have ended by then.
    resumer.join();
  }
}

// A context not made for deferral (a handler run outside the server) cannot defer: its handler
// answers before returning.
TEST(RequestContextTest, PlainContextCannotDefer) {
  RequestContext c(Request{}, Context::Background(), nullptr);
  // Failure shows as an empty function, so a handler can test the result before using it. The
  // context does not count as deferred afterwards.
  EXPECT_FALSE(c.Defer());
  EXPECT_FALSE(c.Deferred());
  bool ran = false;
  // With no deferral to wait for, the callback runs during this very call.
  c.WhenAnswered([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Server, ShutdownPastTheDeadlineReportsItAndCancelsTheRequest) {
  Engine e;
  Gate gate;
  // Carries the handler's view of how its wait ended out of the server thread. Reading it also
  // waits until the handler has got that far.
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
  // Nobody opens the gate, so the shutdown runs into its 200 ms limit. It then cancels the
  // contexts of requests still running, which is what wakes the handler, and reports the deadline.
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
  // The handler ignores its cancelled context, so the shutdown gives up after 100 ms with an error
  // while the request thread is still running.
  EXPECT_FALSE(server->Shutdown(ctx));
  // The destructor is run on another thread because it blocks. On this one it would wait for a
  // gate that only this thread can open.
  auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
  // The destructor waits for the request thread; the answer can no longer be written.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate.Release();
  destroyed.get();
  // The client sees the connection close and no answer, unlike the test before, where the server
  // still existed when the handler answered.
  EXPECT_TRUE(conn.WaitClosed());
}

TEST(Server, EventStreamEndsAtShutdownAndOtherRequestsGoOn) {
  Engine e;
  std::promise<void> stream_ended;
  e.GET("/events", [&](RequestContext& c) {
    // Marks the request as one that would not end by itself. A shutdown ends its context at once,
    // where an ordinary request is left to finish.
    c.BeginEventStream();
    // Has to come before the first chunk, which sends the head: the client reads this header while
    // the handler is still waiting for its context.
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
  // Success means that the stream ended well before the limit of 30 seconds; had the shutdown
  // merely waited for the handler, it would have reported the deadline.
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
    // Writing to a connection whose client has left reports false, which is how a streaming
    // handler can learn that it should stop.
    write_after_close.set_value(c.WriteChunk("more"));
  });
  Served s(&e);
  {
    // The block exists so that the connection is closed at its end. Waiting for the handler first
    // makes sure that the client leaves an open stream, not a request still on its way.
    HttpConnection stream(s.Port());
    ASSERT_TRUE(stream.Send("GET", "/events"));
    gate.WaitStarted();
  }
  EXPECT_FALSE(write_after_close.get_future().get());
}

// The escape is malformed, so there is no path to look up, and the answer is 400 rather than the
// 404 of an unknown route.
TEST(Server, BadPathEscapeGets400) {
  Engine e;
  e.GET("/x", Named("x"));
  Served s(&e);
  auto r = HttpDo(s.Port(), "GET", "/x%zz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

// A request head as sent by a client, ended by its blank line.
std::string Head(std::string_view method, std::string_view target, const HttpHeaders& headers = {}) {
  // Writes the headers as given and adds no length, so a test can announce a body it does not
  // send, or append one itself.
  std::string h = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
  return h + "\r\n";
}

// One chunk of a chunked body: its size in hex, the data and a line end. Chunk(500) begins with
// "1f4". The closing "0" chunk is left to the caller.
std::string Chunk(size_t size) {
  // A 64-bit size needs at most 16 hex digits; with the line end and the terminating zero that is
  // 19 bytes.
  char line[24];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, 'c') + "\r\n";
}

// The highest descriptor number the process holds.
int HighestDescriptor() {
  // Starts from standard error, so the result is at least 2. The descriptor opened to read the
  // directory is listed as well and may be the highest found.
  int highest = 2;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST(Server, AcceptingResumesOnceDescriptorsAreFree) {
  Engine e;
  e.GET("/x", Named("x"));
  // The connection limit is set far above what the process can open here, so that accepting stops
  // for want of descriptors and not because of the cap.
  Served s(&e, ServerOptions{.max_connections = 100000});
  // What sets itself up on first use, and needs descriptors for that, does so now rather than
  // while they are all taken: the server's paths (one request), the logger (the server warns
  // about the failed accept) and the client's socket.
  ASSERT_TRUE(HttpDo(s.Port(), "GET", "/x"));
  logger::GetLogger().Warn("http test: the process is about to run out of descriptors");
  // Created without connecting, so that its socket exists before the descriptors run out.
  HttpConnection client;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is one more than the highest number allowed. With 40 as the highest in use it
  // becomes 72, which leaves numbers up to 71 to be filled quickly. Only the soft limit is
  // lowered, so it can be raised again afterwards.
  low.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens until the system refuses, which also fills the gaps below the highest number.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // The connection waits in the backlog; the server's accept finds no descriptor, more than
  // once, while they stay taken.
  bool sent = client.Connect(s.Port()) && client.Send("GET", "/x");
  std::this_thread::sleep_for(300ms);
  // The descriptors and the limit are restored before the result of sending is asserted. A failed
  // assertion returns from the test, and the tests after it would run without descriptors.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(sent);
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "x /x");
}

TEST(Server, ConnectionCapKeepsNewClientsWaitingUntilOneCloses) {
  Engine e;
  e.GET("/x", Named("x"));
  Served s(&e, ServerOptions{.max_connections = 2});
  auto first = std::make_unique<HttpConnection>(s.Port());
  HttpConnection second(s.Port());
  // One full exchange on each makes sure that the server has accepted both before the third client
  // arrives; connecting alone would not prove it.
  for (auto* conn : {first.get(), &second}) {
    ASSERT_TRUE(conn->Send("GET", "/x"));
    ASSERT_TRUE(conn->Read());
  }
  HttpConnection third(s.Port());
  // The system completes the handshake and queues the connection by itself, so the client is
  // connected and can send although the server has not accepted it.
  ASSERT_TRUE(third.Connected());
  ASSERT_TRUE(third.Send("GET", "/x"));
  third.SetTimeout(300ms);
  // The silence for 300 ms is the evidence of waiting. The connection remains usable after the
  // timed-out read, and the same request is answered once a place is free.
  EXPECT_FALSE(third.Read().has_value());
  first.reset();
  third.SetTimeout(20s);
  auto r = third.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The connections already open were never disturbed.
  ASSERT_TRUE(second.Send("GET", "/x"));
  EXPECT_TRUE(second.Read());
}

TEST(Server, TimeLimitsEndStalledReadsButNeverAnAnswer) {
  Engine e;
  e.GET("/x", Named("x"));
  e.POST("/x", [](RequestContext& c) { c.String(200, c.Body()); });
  e.GET("/slow", [](RequestContext& c) {
    std::this_thread::sleep_for(600ms);
    c.String(200, "slow");
  });
  e.GET("/events", [](RequestContext& c) {
    c.BeginEventStream();
    c.WriteChunk("one");
    std::this_thread::sleep_for(600ms);
    c.WriteChunk("two");
  });
  // The sleeps of 600 ms in the handlers are twice the idle limit and four times the header limit,
  // so either limit, if applied to an answer, would cut it.
  Served s(&e, ServerOptions{.header_timeout = 150ms, .idle_timeout = 300ms});

  struct Case {
    std::string name;
    bool request_first;  // a whole request and its answer come first
    std::string sent;
  } stalled[] = {
      {"nothing sent", false, ""},
      {"half a request line", false, "GET /x HT"},
      {"header without its end", false, "GET /x HTTP/1.1\r\nHost: a\r\n"},
      {"kept alive, then nothing", true, ""},
      {"kept alive, then half a request line", true, "GET /x"},
      {"a body that stops", false, "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : stalled) {
    // The client waits up to ten seconds, far beyond both limits, so a close seen in that time
    // comes from the server's own timing.
    HttpConnection conn(s.Port(), 10s);
    if (c.request_first) {
      ASSERT_TRUE(conn.Send("GET", "/x")) << c.name;
      ASSERT_TRUE(conn.Read()) << c.name;
    }
    ASSERT_TRUE(conn.SendRaw(c.sent)) << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }

  // A body that keeps coming goes on past the idle limit.
  HttpConnection trickle(s.Port());
  ASSERT_TRUE(trickle.SendRaw(Head("POST", "/x", {{"Content-Length", "6"}})));
  // Six bytes at intervals of 100 ms take 600 ms, longer than either limit, while each gap stays
  // below both. The body gets through only if the time allowed starts again with each arrival.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(trickle.SendRaw("t"));
  }
  auto r = trickle.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "tttttt");

  // Answers that take long and event streams are never cut.
  HttpConnection slow(s.Port());
  ASSERT_TRUE(slow.Send("GET", "/slow"));
  r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  HttpConnection events(s.Port());
  ASSERT_TRUE(events.Send("GET", "/events"));
  ASSERT_TRUE(events.ReadHead());
  EXPECT_EQ(events.ReadChunk().value_or(""), "one");
  EXPECT_EQ(events.ReadChunk().value_or(""), "two");
}

TEST(Server, RequestRefusedByTheBodyHookIsAnsweredBeforeItsBody) {
  Engine e;
  // Reports how much of the body it received. A refused request still reaches it, with an empty
  // body, so the 401 and "got 0" come from the handler and not from the hook.
  auto upload = [](RequestContext& c) {
    c.String(c.GetHeader("X-Key") == "ok" ? 200 : 401, "got " + std::to_string(c.Body().size()));
  };
  e.POST("/upload", upload);
  e.GET("/upload", upload);
  std::atomic<int> asked{0};
  ServerOptions options;
  // Asked when only the head has arrived, so the decision can rest on method, path and headers but
  // not on the body.
  options.may_read_body = [&](const Request& head) {
    ++asked;
    return head.method == "POST" && head.path == "/upload" && head.header.Get("X-Key") == "ok";
  };
  Served s(&e, options);

  struct Case {
    std::string name;
    std::string method;
    HttpHeaders headers;
    std::string body;  // sent once the head is answered with 100 Continue, or at once
    bool expect_continue;
    int status;
    std::string answer;
    bool stays_open;
  } cases[] = {
      {"refused, 100 MB announced and not sent", "POST", {{"Content-Length", "104857600"}}, "", false, 401, "got 0",
       false},
      {"refused, waiting to continue", "POST", {{"Content-Length", "5"}, {"Expect", "100-continue"}}, "", true, 401,
       "got 0", false},
      {"refused, chunked", "POST", {{"Transfer-Encoding", "chunked"}}, "", false, 401, "got 0", false},
      {"allowed, waiting to continue", "POST",
       {{"X-Key", "ok"}, {"Content-Length", "5"}, {"Expect", "100-continue"}}, "hello", true, 200, "got 5", true},
      {"allowed", "POST", {{"X-Key", "ok"}, {"Content-Length", "5"}}, "hello", false, 200, "got 5", true},
      {"no body to refuse", "GET", {}, "", false, 401, "got 0", true},
  };
  for (const auto& c : cases) {
    HttpConnection conn(s.Port());
    ASSERT_TRUE(conn.SendRaw(Head(c.method, "/upload", c.headers))) << c.name;
    // An allowed request gets an interim 100 before the client sends its body. A refused one gets
    // the final answer directly, so the Read() below must find 401 as the first status.
    if (c.expect_continue && c.status == 200) {
      auto interim = conn.ReadHead();
      ASSERT_TRUE(interim) << c.name;
      EXPECT_EQ(interim->status, 100) << c.name;
    }
    ASSERT_TRUE(conn.SendRaw(c.body)) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.answer) << c.name;
    // After a refusal the unread body could still arrive and would be taken for the next request,
    // so the connection is closed. The GET has no body and keeps its connection although it is
    // answered 401 too.
    if (c.stays_open) {
      ASSERT_TRUE(conn.Send("GET", "/upload")) << c.name;
      EXPECT_TRUE(conn.Read()) << c.name;
    } else {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
  // Requests without a body are not asked about.
  EXPECT_EQ(asked.load(), 5);
}

TEST(Server, BodiesOverTheLimitAre413AndNeverHandled) {
  Engine e;
  std::atomic<int> handled{0};
  e.POST("/echo", [&](RequestContext& c) {
    ++handled;
    c.String(200, std::to_string(c.Body().size()));
  });
  // The limit is inclusive and counts the data, not the chunk framing: two chunks of 500 pass
  // although their size lines bring the bytes sent above 1000. Two of 600 fail once the total
  // reaches 1200.
  Served s(&e, ServerOptions{.max_body_bytes = 1000});
  const std::string chunked = Head("POST", "/echo", {{"Transfer-Encoding", "chunked"}});
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"length at the limit", Head("POST", "/echo", {{"Content-Length", "1000"}}) + std::string(1000, 'x'), 200,
       "1000"},
      {"length over the limit, body not sent", Head("POST", "/echo", {{"Content-Length", "1001"}}), 413,
       "413 Request Entity Too Large"},
      {"length over the limit, waiting to continue",
       Head("POST", "/echo", {{"Content-Length", "5000000"}, {"Expect", "100-continue"}}), 413,
       "413 Request Entity Too Large"},
      {"chunks within the limit", chunked + Chunk(500) + Chunk(500) + "0\r\n\r\n", 200, "1000"},
      {"chunks growing over the limit", chunked + Chunk(600) + Chunk(600) + "0\r\n\r\n", 413,
       "413 Request Entity Too Large"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(s.Port());
    ASSERT_TRUE(conn.SendRaw(c.request)) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      // The rest of the body is not read, so the connection cannot carry another request and must
      // close.
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
  // Only the two requests answered 200 reached the handler.
  EXPECT_EQ(handled.load(), 2);
}

TEST(Server, RequestHeadWithinItsLimitIsServedAndBeyondIt431) {
  Engine e;
  e.GET("/x", [](RequestContext& c) { c.String(200, std::to_string(c.GetHeader("X-Fill").size())); });

  // The default limit (1 MiB) holds whatever the parser's own compiled-in limit is.
  Served big(&e);
  HttpConnection conn(big.Port());
  ASSERT_TRUE(conn.Send("GET", "/x", {{"X-Fill", std::string(100 * 1024, 'f')}}));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "102400");

  // The exact boundary, with the head counted from the request line to its blank line.
  Served small(&e, ServerOptions{.max_header_bytes = 2048});
  // The prefix is 25 bytes long and the ending 4, so a head of exactly 2048 bytes has 2048 - 25 -
  // 4 = 2019 fill bytes. That is the number the handler returns; one byte more gives 431. The
  // never-ending case has no blank line, so it must be refused while the head is still incomplete.
  const std::string prefix = "GET /x HTTP/1.1\r\nX-Fill: ";
  struct Case {
    std::string name;
    int port;
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"one byte under", small.Port(), prefix + std::string(2047 - prefix.size() - 4, 'f') + "\r\n\r\n", 200, "2018"},
      {"at the limit", small.Port(), prefix + std::string(2048 - prefix.size() - 4, 'f') + "\r\n\r\n", 200, "2019"},
      {"one byte over", small.Port(), prefix + std::string(2049 - prefix.size() - 4, 'f') + "\r\n\r\n", 431,
       "431 Request Header Fields Too Large"},
      {"far over, never ending", big.Port(), prefix + std::string((1 << 20) + 100, 'f'), 431,
       "431 Request Header Fields Too Large"},
      {"malformed", small.Port(), "GET /x HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(c.port);
    ASSERT_TRUE(conn.SendRaw(c.request)) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // After a refused head there is no reliable point where a next request could begin, so both
    // 431 and 400 end the connection.
    if (c.status != 200) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
}

TEST(WorkerPoolTest, GrowsForBlockingJobsAndJoins) {
  // The pool may have between one and eight threads. Five blocking jobs need five at once, so the
  // loop that waits for all of them to start would not end if the pool failed to grow.
  WorkerPool pool(1, 8, std::chrono::milliseconds(50));
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++started;
      // This context does not end, so only the release lets the jobs finish, and all five threads
      // are still occupied when they are counted.
      gate.WaitReleased(Context::Background());
      ++done;
    });
  }
  while (started.load() < 5) std::this_thread::yield();
  EXPECT_EQ(pool.ThreadCount(), 5u);
  gate.Release();
  // Returns after the jobs already taken have finished, hence the count of five. From then on a
  // submission is refused with false.
  pool.StopAndJoin();
  EXPECT_EQ(done.load(), 5);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace velka::http
