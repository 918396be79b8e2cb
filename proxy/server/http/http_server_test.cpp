/*
 * Drives the complete REST server over real connections, from token checks and middleware to
 * metrics and shutdown, then tests the token functions and the authorizer on their own. The
 * fixture starts the server on a thread of its own with a few extra routes that reveal what the
 * chain hands to a handler. TearDown shuts it down and expects the serving call to end with the
 * "server closed" error. The authorizer tests replace the clock, so they can step over a token's
 * time limits without waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "proxy/server/http/auth.h"
#include "proxy/server/http/http_server.h"
#include "proxy/server/http/jwt.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/encoding.h"
#include "shared/http/server.h"
#include "shared/logger/logger.h"
#include "shared/metrics/http_metrics.h"
#include "shared/metrics/text_format.h"
#include "shared/testing/http_client.h"

namespace velka::http {
namespace {

using testing::HttpConnection;
using testing::HttpDo;
using testing::HttpHeaders;

// The line break at the end is part of the key: a server that trimmed its secret would refuse
// every token signed here.
constexpr const char* kSecret = "test-secret\n";

std::string Token(const Json& claims, std::string_view secret = kSecret, std::string_view alg = "HS256") {
  // Dereferences the result unchecked, so the algorithm must be one that the signer supports;
  // "none", for example, is not.
  return *SignHMACToken(claims, secret, alg);
}

int64_t NowSecs() { return Time::Now().Unix(); }

// The deciding role is not the first one, so the check has to look through the whole array.
const Json kAdmin = {{"username", "alice"}, {"roles", {"viewer", "admins"}}};

class HTTPServerTest : public ::testing::Test {
 protected:
  // Port "0" lets the system choose a free port, which is read back below once the server listens.
  void StartServer(std::string env, std::string port = "0") {
    registry_ = std::make_shared<prometheus::Registry>();
    metrics_ = metrics::NewHTTPMetrics(*registry_);
    // There is no manager, so a test must not call a route that needs one. The null router is
    // replaced by a new engine.
    server_ = NewHTTPServer(port, nullptr, kSecret, nullptr, env, metrics_);
    // Must come before Start, which builds the route table.
    server_->SetExtraRoutesForTesting([this](RouterGroup& api) {
      api.GET("/agents", [](RequestContext& c) {
        // Tells apart the forms in which the chain may leave the user name: not set, plain text,
        // or the raw JSON claim when that is not text.
        const std::any* u = c.Get(kUsernameKey);
        std::string who = "<unset>";
        if (u && u->type() == typeid(std::string)) who = std::any_cast<std::string>(*u);
        if (u && u->type() == typeid(Json)) who = "<json:" + DumpJson(std::any_cast<Json>(*u)) + ">";
        c.JSON(200, Json{{"user", who}, {"request_id", logger::RequestIDFromContext(c.Ctx())}});
      });
      auto kv = api.Group("/kv");
      kv.GET("/:bucket/:key", [](RequestContext& c) { c.String(200, c.Param("bucket") + "/" + c.Param("key")); });
      api.GET("/boom", [](RequestContext&) { throw std::runtime_error("kaboom"); });
      api.POST("/echo", [](RequestContext& c) { c.String(200, std::to_string(c.Body().size())); });
      // Holds the request open until its context ends, then reports that. A promise can be
      // fulfilled only once, so a test may let just one such request finish.
      api.GET("/events", [this](RequestContext& c) {
        c.BeginEventStream();
        c.ResponseHeader().Set("Content-Type", "text/event-stream");
        c.WriteChunk("event:heartbeat\ndata:ping\n\n");
        c.Ctx().WaitDone();
        stream_ended_.set_value();
      });
    });
    // Start blocks until shutdown, so it runs on another thread and its result is collected in
    // TearDown.
    serving_ = std::async(std::launch::async, [this] { return server_->Start(Context::Background()); });
    // Polls for at most 2000 times 5 ms, about ten seconds, and gives up early when Start has
    // already returned, as after a failed listen.
    for (int i = 0; i < 2000 && server_->BoundPort() == 0; ++i) {
      if (serving_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    // Environment variables belong to the whole process and would carry over into later tests.
    unsetenv("DEV_AUTH_TOKEN");
    unsetenv("DEV_USER_AUTH_TOKEN");
    if (server_) {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
      EXPECT_TRUE(server_->Shutdown(ctx));
      // Waits for Start to return. Its status is an error even after an orderly end, and that
      // error must be the "server closed" one.
      auto st = serving_.get();
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrServerClosed()));
    }
  }

  std::optional<testing::HttpResponse> Get(const std::string& target, HttpHeaders headers = {}) {
    return HttpDo(port_, "GET", target, headers);
  }

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<metrics::HTTPMetrics> metrics_;
  std::unique_ptr<HTTPServer> server_;
  // Comes from std::async, so its destructor waits for Start to return. It is declared after
  // server_ and therefore destroyed first, which keeps the server alive for that thread.
  std::future<Status> serving_;
  std::promise<void> stream_ended_;
  int port_ = 0;
};

TEST_F(HTTPServerTest, TokenTable) {
  StartServer("production");
  std::string good = Token(kAdmin);
  std::string header_none = Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  std::string body = Base64URLEncode(DumpJson(kAdmin));
  // An RS256 header over a payload signed with the secret as an HMAC key.
  std::string rs_head = Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})");
  std::string hs_sig = Token(kAdmin).substr(Token(kAdmin).rfind('.') + 1);

  // A token that fails verification gives 401, a valid one without the role gives 403. The role
  // counts only as the exact text "admins" inside an array, so plain text or "Admins" is not
  // enough. A valid token without a user name passes, and the handler then sees a JSON null.
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  } cases[] = {
      {"no header", std::nullopt, 401, R"({"error":"Missing Authorization header"})"},
      {"empty header", "", 401, R"({"error":"Missing Authorization header"})"},
      {"bearer admin", "Bearer " + good, 200, R"({"user":"alice")"},
      {"bare token", good, 200, R"({"user":"alice")"},
      {"lower-case bearer", "bearer " + good, 401, R"({"error":"Invalid token"})"},
      {"Bearer alone", "Bearer", 401, R"({"error":"Invalid token"})"},
      {"garbage", "Bearer a.b.c", 401, R"({"error":"Invalid token"})"},
      {"wrong key", "Bearer " + Token(kAdmin, "other"), 401, R"({"error":"Invalid token"})"},
      {"alg none", "Bearer " + header_none + "." + body + ".", 401, R"({"error":"Invalid token"})"},
      {"alg RS256", "Bearer " + rs_head + "." + body + "." + hs_sig, 401, R"({"error":"Invalid token"})"},
      {"HS512", "Bearer " + Token(kAdmin, kSecret, "HS512"), 200, R"({"user":"alice")"},
      {"expired", "Bearer " + Token({{"roles", {"admins"}}, {"exp", NowSecs() - 10}}), 401,
       R"({"error":"Invalid token"})"},
      {"not expired", "Bearer " + Token({{"roles", {"admins"}}, {"exp", NowSecs() + 3600}}), 200,
       R"({"user":"<json:null>")"},
      {"exp as text", "Bearer " + Token({{"roles", {"admins"}}, {"exp", "4102444800"}}), 401,
       R"({"error":"Invalid token"})"},
      {"not yet valid", "Bearer " + Token({{"roles", {"admins"}}, {"nbf", NowSecs() + 3600}}), 401,
       R"({"error":"Invalid token"})"},
      {"claims not an object", "Bearer " + Base64URLEncode(R"({"alg":"HS256"})") + "." + Base64URLEncode("[1]") +
                                   "." + hs_sig,
       401, R"({"error":"Invalid token"})"},
      {"roles as text", "Bearer " + Token({{"roles", "admins"}}), 403, R"({"error":"Insufficient permissions"})"},
      {"roles Admins", "Bearer " + Token({{"roles", {"Admins"}}}), 403, R"({"error":"Insufficient permissions"})"},
      {"no roles", "Bearer " + Token({{"username", "bob"}}), 403, R"({"error":"Insufficient permissions"})"},
      {"numeric username", "Bearer " + Token({{"roles", {"admins"}}, {"username", 7}}), 200,
       R"({"user":"<json:7>")"},
      {"dev token outside development", "Bearer devtok", 401, R"({"error":"Invalid token"})"},
  };
  // A request without an id gets a fresh random (version 4) UUID.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Collects the generated ids; insert reports false for one seen before, so each request must get
  // a new one.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    HttpHeaders h;
    // No value sends no header at all, which is a different case from sending an empty one.
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    auto r = Get("/agents", h);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Compares only the start, because a successful body goes on with a request id that differs
    // each time.
    EXPECT_TRUE(r->body.starts_with(c.body)) << c.name << ": " << r->body;
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    // 32 hexadecimal digits and four hyphens.
    EXPECT_EQ(r->Header("X-Request-Id").size(), 36u) << c.name;
    EXPECT_TRUE(std::regex_match(r->Header("X-Request-Id"), uuid_v4)) << c.name << ": " << r->Header("X-Request-Id");
    EXPECT_TRUE(ids.insert(r->Header("X-Request-Id")).second) << c.name;
  }
}

TEST_F(HTTPServerTest, DevelopmentTokens) {
  setenv("DEV_AUTH_TOKEN", "devtok", 1);
  setenv("DEV_USER_AUTH_TOKEN", "usertok", 1);
  StartServer("development");
  // The query's user name wins over the X-Username header, and only the user token takes either. A
  // development token needs the prefix with exactly one blank, while a signed token is also
  // accepted bare, as the token table shows. Signed tokens go on working in development.
  struct Case {
    std::string name, target;
    HttpHeaders headers;
    int status;
    std::string user;
  } cases[] = {
      {"anonymous", "/agents", {{"Authorization", "Bearer devtok"}}, 200, "<unset>"},
      {"user from query", "/agents?username=alice", {{"Authorization", "Bearer usertok"}, {"X-Username", "bob"}}, 200,
       "alice"},
      {"user from header", "/agents", {{"Authorization", "Bearer usertok"}, {"X-Username", "bob"}}, 200, "bob"},
      {"user token, no user", "/agents", {{"Authorization", "Bearer usertok"}}, 200, "<unset>"},
      {"two blanks", "/agents", {{"Authorization", "Bearer  devtok"}}, 401, ""},
      {"no prefix", "/agents", {{"Authorization", "devtok"}}, 401, ""},
      {"JWT still works", "/agents", {{"Authorization", "Bearer " + Token(kAdmin)}}, 200, "alice"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.status == 200) {
      EXPECT_TRUE(r->body.starts_with(R"({"user":")" + c.user + "\"")) << c.name << r->body;
    }
  }
}

TEST_F(HTTPServerTest, EmptyDevelopmentTokenNeverMatches) {
  // A variable that is set but empty must count as no token, or a header with nothing after the
  // scheme would match it.
  setenv("DEV_AUTH_TOKEN", "", 1);
  StartServer("development");
  auto r = Get("/agents", {{"Authorization", "Bearer "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"Invalid token"})");
}

TEST_F(HTTPServerTest, DevelopmentIsCaseSensitive) {
  setenv("DEV_AUTH_TOKEN", "devtok", 1);
  // Only the lower-case name enables the development tokens. Here "devtok" is treated as a signed
  // token and fails as one.
  StartServer("Development");
  auto r = Get("/agents", {{"Authorization", "Bearer devtok"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"Invalid token"})");
}

TEST_F(HTTPServerTest, UnroutedPublicAndRedirects) {
  StartServer("production");
  HttpHeaders auth = {{"Authorization", "Bearer " + Token(kAdmin)}};
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/nowhere"}, {"OPTIONS", "/events"}, {"GET", "/k8s-configs/versions"}, {"DELETE", "/agents"}}) {
    // Each target is asked twice. Without a token the answer is 401 even where no route exists, so
    // unknown paths look the same as known ones; with a token it is 404, also for a known path
    // with another method.
    auto r = HttpDo(port_, method, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << method << " " << target;
    r = HttpDo(port_, method, target, auth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << method << " " << target;
    EXPECT_EQ(r->body, "404 page not found");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    EXPECT_FALSE(r->Header("X-Request-Id").empty());
  }
  auto r = Get("/manifests/agent?profile=argo-basic");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only GET is public on this path; a POST falls under the authorisation.
  r = HttpDo(port_, "POST", "/manifests/agent");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":"Missing Authorization header"})");
  r = Get("/manifests/agent/");
  ASSERT_TRUE(r);
  // The redirect for the trailing slash is answered before the middleware chain runs, hence no
  // request id.
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->Header("Location"), "/manifests/agent");
  EXPECT_FALSE(r->HasHeader("X-Request-Id"));
  // The documentation route runs without authorisation.
  r = Get("/swagger/nothing-here");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Differs from the engine's "404 page not found", which shows that the documentation handler
  // itself answered.
  EXPECT_EQ(r->body, "Not Found");
}

TEST_F(HTTPServerTest, RequestIdEchoRecoveryAndAccessLog) {
  StartServer("production");
  HttpHeaders auth = {{"Authorization", "Bearer " + Token(kAdmin)}};
  ::testing::internal::CaptureStdout();
  // The client's id is taken over unchanged, blank and slash included.
  auto echoed = Get("/agents", {{"Authorization", "Bearer " + Token(kAdmin)}, {"X-Request-Id", "my id/1"}});
  auto refused = Get("/agents", {{"X-Request-Id", "refused-1"}});
  auto boom = Get("/boom", auth);
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(echoed && refused && boom);
  EXPECT_EQ(echoed->Header("X-Request-Id"), "my id/1");
  EXPECT_EQ(echoed->body, R"({"user":"alice","request_id":"my id/1"})");
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->Header("X-Request-Id"), "refused-1");
  EXPECT_EQ(boom->status, 500);
  // The exception's text goes to the log only; the client gets an empty 500.
  EXPECT_EQ(boom->body, "");

  // Returns the whole log line around the first match, from after the previous line break to the
  // next one, or an empty string when nothing matches.
  auto find_line = [&](std::string_view needle) {
    size_t pos = out.find(needle);
    if (pos == std::string::npos) return std::string();
    size_t start = out.rfind('\n', pos);
    start = start == std::string::npos ? 0 : start + 1;
    return out.substr(start, out.find('\n', pos) - start);
  };
  std::string line = find_line(R"("request_id":"my id/1")");
  EXPECT_NE(line.find(R"("msg":"http request")"), std::string::npos) << out;
  // Stops at the name of the duration, whose value varies from run to run.
  EXPECT_NE(line.find(R"("method":"GET","path":"/agents","status":200,"client_ip":"127.0.0.1","duration_ms":)"),
            std::string::npos)
      << line;
  EXPECT_NE(find_line(R"("request_id":"refused-1")").find(R"("status":401)"), std::string::npos) << out;
  std::string panic = find_line(R"("msg":"http panic recovered")");
  EXPECT_NE(panic.find(R"("level":"ERROR")"), std::string::npos) << out;
  EXPECT_NE(panic.find(R"("panic":"kaboom")"), std::string::npos) << out;
  // The access log sits outside the recovery, so it records the 500 that the exception turned
  // into.
  EXPECT_NE(out.find(R"("path":"/boom","status":500)"), std::string::npos) << out;
}

TEST_F(HTTPServerTest, RequestMetricsUseThePatternOrUnmatched) {
  StartServer("production");
  HttpHeaders auth = {{"Authorization", "Bearer " + Token(kAdmin)}};
  // Different buckets and keys must fall under one route label, so that the number of series does
  // not grow with the paths requested.
  ASSERT_TRUE(Get("/kv/b1/k1", auth));
  ASSERT_TRUE(Get("/kv/b2/k2", auth));
  // Sent without a token: the refusal is still counted under the route's pattern.
  ASSERT_TRUE(Get("/kv/b1/k1"));
  ASSERT_TRUE(Get("/nowhere", auth));
  ASSERT_TRUE(Get("/agents", {{"Authorization", "Bearer " + Token({{"roles", {"viewer"}}})}}));
  ASSERT_TRUE(Get("/agents/", auth));  // redirected before the chain: not recorded
  std::string text = metrics::Gather(*registry_);
  std::string counters = text.substr(text.find("# HELP velka_proxy_http_requests_total"));
  // Takes everything from the counter's help line to the end, so an extra series would fail too.
  // The counts add up to five of the six requests, the redirect being the one left out.
  EXPECT_EQ(counters,
            "# HELP velka_proxy_http_requests_total Total velka-proxy HTTP requests by method, route, and status "
            "code.\n"
            "# TYPE velka_proxy_http_requests_total counter\n"
            "velka_proxy_http_requests_total{method=\"GET\",route=\"/agents\",status_code=\"403\"} 1\n"
            "velka_proxy_http_requests_total{method=\"GET\",route=\"/kv/:bucket/:key\",status_code=\"200\"} 2\n"
            "velka_proxy_http_requests_total{method=\"GET\",route=\"/kv/:bucket/:key\",status_code=\"401\"} 1\n"
            "velka_proxy_http_requests_total{method=\"GET\",route=\"unmatched\",status_code=\"404\"} 1\n");
  // The duration histogram uses the same labels and has seen the same two successful requests.
  EXPECT_NE(text.find("velka_proxy_http_request_duration_seconds_count{method=\"GET\",route=\"/kv/:bucket/:key\","
                      "status_code=\"200\"} 2\n"),
            std::string::npos);
}

TEST_F(HTTPServerTest, RequestThatWillBeRefusedIsAnsweredBeforeItsBody) {
  StartServer("production");
  // 100 MB announced, none of it sent: the answer comes anyway, through the whole chain.
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  } cases[] = {
      {"no token", std::nullopt, 401, R"({"error":"Missing Authorization header"})"},
      {"bad token", "Bearer a.b.c", 401, R"({"error":"Invalid token"})"},
      {"no admin role", "Bearer " + Token({{"roles", {"viewer"}}}), 403, R"({"error":"Insufficient permissions"})"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port_);
    // Expect: 100-continue lets the client hold its body back until the server asks for it. The
    // length announced is 100 times 1024 times 1024 bytes.
    std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n"
                       "X-Request-Id: refused-" + c.name + "\r\n";
    if (c.authorization) head += "Authorization: " + *c.authorization + "\r\n";
    ASSERT_TRUE(conn.SendRaw(head + "\r\n")) << c.name;
    auto r = conn.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->Header("X-Request-Id"), "refused-" + c.name) << c.name;
    // The connection cannot be reused: the announced body was never read, and bytes sent later
    // could not be told from a new request.
    EXPECT_EQ(r->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  std::string text = metrics::Gather(*registry_);
  // The missing and the bad token make two; the 403 is counted in a series of its own. The route
  // is known although the body was never read.
  EXPECT_NE(text.find(R"(velka_proxy_http_requests_total{method="POST",route="/echo",status_code="401"} 2)"),
            std::string::npos)
      << text;

  // An allowed request is asked for its body and keeps its connection.
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
                           "Authorization: Bearer " + Token(kAdmin) + "\r\n\r\n"));
  // The interim 100 must arrive before anything of the body is sent, which shows that the server
  // really asked for it.
  auto interim = conn.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.SendRaw("hello"));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The echo route answers with the length of the body: "hello" is 5 bytes.
  EXPECT_EQ(r->body, "5");

  // The public routes read their body without a token.
  for (auto [target, status] : std::vector<std::pair<std::string, int>>{
           {"/manifests/agent?profile=argo-basic", 200}, {"/swagger/nothing-here", 404}}) {
    HttpConnection pub(port_);
    // A GET with a body: if the server left "hello" unread, it would be taken for the start of the
    // next request on this connection.
    ASSERT_TRUE(pub.Send("GET", target, {}, "hello"));
    r = pub.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
    // The body was read: the connection goes on with the next request.
    ASSERT_TRUE(pub.Send("GET", target));
    r = pub.Read();
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
}

TEST_F(HTTPServerTest, ShutdownEndsEventStreams) {
  StartServer("production");
  HttpConnection stream(port_);
  ASSERT_TRUE(stream.Send("GET", "/events", {{"Authorization", "Bearer " + Token(kAdmin)}}));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Reading the first chunk makes sure that the handler is running before the shutdown begins.
  EXPECT_EQ(stream.ReadChunk().value_or(""), "event:heartbeat\ndata:ping\n\n");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The stream would not end by itself, so success within the five seconds means that the shutdown
  // ended it. TearDown calls Shutdown again, which must succeed as well.
  EXPECT_TRUE(server_->Shutdown(ctx));
  // Waits until the handler has seen its context end; without that the test would hang here.
  stream_ended_.get_future().get();
  EXPECT_FALSE(stream.ReadChunk().has_value());
}

TEST(HTTPServerLifecycle, ShutdownBeforeStartAndPortInUse) {
  auto s = NewHTTPServer("0", nullptr, kSecret, nullptr, "production", nullptr);
  // Before Start there is no server to stop, and that counts as success.
  EXPECT_TRUE(s->Shutdown(Context::Background()));

  Engine engine;
  Server holder("127.0.0.1:0", &engine);
  // Listening is enough to occupy the port; nothing needs to be served.
  ASSERT_TRUE(holder.Listen());
  auto busy = NewHTTPServer(std::to_string(holder.Port()), nullptr, kSecret, nullptr, "production", nullptr);
  // Returns at once with the listen error. Had the port been free, this call would block.
  auto st = busy->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(holder.Shutdown(Context::Background()));
}

TEST(JWT, RoundTripAndEncoding) {
  // The two bytes give the six-bit values 62, 63 and 60. The URL alphabet writes the first two as
  // "-" and "_", and no "=" is appended.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*Base64URLDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(Base64URLDecode("-_8=").has_value());
  // A single character carries six bits, too few for one byte.
  EXPECT_FALSE(Base64URLDecode("a").has_value());
  auto tok = SignHMACToken(Json{{"roles", {"admins"}}}, "k");
  ASSERT_TRUE(tok);
  auto claims = VerifyHMACToken(*tok, "k", Time::Now());
  ASSERT_TRUE(claims);
  EXPECT_TRUE(hasAdminRole(*claims));
  // An extra character spoils the signature, and an extra part spoils the form of three parts.
  EXPECT_FALSE(VerifyHMACToken(*tok + "x", "k", Time::Now()));
  EXPECT_FALSE(VerifyHMACToken(*tok + ".x", "k", Time::Now()));
  EXPECT_FALSE(SignHMACToken(Json::object(), "k", "none"));
  // exp is exclusive, nbf inclusive, at whole seconds.
  auto at = Time::FromUnix(1000, 500);
  // The clock stands just past second 1000. A token that expires at 1000 is already refused, one
  // with 1001.9 still holds, and one valid from 1000 is accepted while one from 1001 is not.
  EXPECT_FALSE(VerifyHMACToken(*SignHMACToken(Json{{"exp", 1000}}, "k"), "k", at));
  EXPECT_TRUE(VerifyHMACToken(*SignHMACToken(Json{{"exp", 1001.9}}, "k"), "k", at));
  EXPECT_TRUE(VerifyHMACToken(*SignHMACToken(Json{{"nbf", 1000}}, "k"), "k", at));
  EXPECT_FALSE(VerifyHMACToken(*SignHMACToken(Json{{"nbf", 1001}}, "k"), "k", at));
}

// A token once verified is answered from memory; its time limits and its exact bytes still
// decide every later use.
TEST(Authorizer, VerifiedTokensKeepTheirLimits) {
  int64_t now = 10'000;
  // The clock reads the variable at each check, so a step can move the time forwards or back.
  Authorizer auth("production", "k", [&] { return Time::FromUnix(now); });
  auto check = [&](const std::string& token) { return auth.Check("GET", "/agents", "Bearer " + token); };
  using Kind = Authorization::Kind;

  const std::string expiring = *SignHMACToken(Json{{"roles", {"admins"}}, {"username", "a"}, {"exp", 10'100}}, "k");
  const std::string early = *SignHMACToken(Json{{"roles", {"admins"}}, {"nbf", 10'050}}, "k");
  const std::string viewer = *SignHMACToken(Json{{"roles", {"viewer"}}, {"exp", 10'100}}, "k");
  std::string forged = expiring;
  // Changes just the last character of the signature, so header and claims equal those of the
  // token already verified.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';

  // The expiring token passes at 10,099, fails at 10,100 and passes again once the clock is back
  // at 10,000. The early one fails at 10,000, passes at 10,050 and fails at 10,049, so an earlier
  // success does not lift its limit. The viewer token gets 403 while it is valid but 401 after
  // expiry, which means that time is judged before the role.
  struct Step {
    int64_t at;
    const std::string* token;
    Kind kind;
    int status;
  } steps[] = {
      {10'000, &expiring, Kind::kToken, 0},   {10'000, &forged, Kind::kRefused, 401},
      {10'099, &expiring, Kind::kToken, 0},   {10'100, &expiring, Kind::kRefused, 401},
      {10'000, &early, Kind::kRefused, 401},  {10'050, &early, Kind::kToken, 0},
      {10'049, &early, Kind::kRefused, 401},  {10'000, &viewer, Kind::kRefused, 403},
      {10'000, &viewer, Kind::kRefused, 403}, {10'100, &viewer, Kind::kRefused, 401},
      {10'000, &expiring, Kind::kToken, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    now = steps[i].at;
    Authorization a = check(*steps[i].token);
    EXPECT_EQ(a.kind, steps[i].kind) << "step " << i;
    EXPECT_EQ(a.status, steps[i].status) << "step " << i;
    // A refusal for the missing role still carries the claims, since the token itself was valid;
    // accepted tokens have the status 0.
    if (a.kind == Kind::kToken || a.status == 403) {
      ASSERT_NE(a.claims, nullptr) << "step " << i;
      EXPECT_TRUE(a.claims->contains("roles")) << "step " << i;
    }
  }
  // The clock still stands at 10,000 from the last step, so the token is valid and its claims can
  // be read.
  EXPECT_EQ((*check(expiring).claims)["username"], "a");
}

}  // namespace
}  // namespace velka::http
