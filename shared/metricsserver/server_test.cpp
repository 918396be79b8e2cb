/*
 * Tests the metrics server over real loopback connections. Since Start blocks, the serving tests
 * run it in a std::async task, poll /metrics until an answer comes, and then end it either with
 * Shutdown or by cancelling its context. The future delivers what Start returned, which must be
 * success in both cases.
 */
#include <gtest/gtest.h>

#include <future>

#include "shared/metrics/http_metrics.h"
#include "shared/metrics/metrics.h"
#include "shared/metricsserver/server.h"
#include "shared/testing/http_client.h"
#include "shared/testing/nats_test_server.h"

namespace velka::metricsserver {
namespace {

// Enabled looks at the normalised address, so a lone blank counts as empty and turns the server
// off. Text that is not host:port simply gets the colon, which is why "localhost" becomes
// ":localhost".
TEST(MetricsServer, AddressNormalisation) {
  struct Case {
    const char* in;
    const char* want;
    bool enabled;
  } cases[] = {
      {"", "", false},
      {"0", "0", false},
      {" ", "", false},
      {" 9092 ", ":9092", true},
      {"9091", ":9091", true},
      {":9091", ":9091", true},
      {"127.0.0.1:9092", "127.0.0.1:9092", true},
      {"[::1]:9092", "[::1]:9092", true},
      {"localhost", ":localhost", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeAddress(c.in), c.want) << "'" << c.in << "'";
    EXPECT_EQ(Server::New(c.in, nullptr)->Enabled(), c.enabled) << "'" << c.in << "'";
  }
}

// With address "0" Start returns before any thread or listener exists, so it can be called here
// directly without blocking the test.
TEST(MetricsServer, OffServerStartsAndStopsQuietly) {
  auto s = Server::New("0", std::make_shared<prometheus::Registry>());
  EXPECT_TRUE(s->Start(Context::Background()));
  EXPECT_TRUE(s->Shutdown(Context::Background()));
}

TEST(MetricsServer, ServesOnlyMetricsAndStopsCleanly) {
  auto registry = std::make_shared<prometheus::Registry>();
  metrics::MustRegister(*registry);
  auto hm = metrics::NewHTTPMetrics(*registry);
  // Gives the request counter one series, so the scrape below has a labelled family to show.
  hm->Observe("GET", "unmatched", 404, 0.001);
  int port = testing::FreeLoopbackPort();
  auto s = Server::New("127.0.0.1:" + std::to_string(port), registry);
  auto started = std::async(std::launch::async, [&] { return s->Start(Context::Background()); });

  std::optional<testing::HttpResponse> r;
  // The listener comes up at some point after the task starts, so failed requests are repeated, up
  // to 500 times with 10 ms between them.
  for (int i = 0; i < 500 && !r; ++i) {
    r = testing::HttpDo(port, "GET", "/metrics");
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r->body.find("velka_dbclusters_time_to_ready_seconds_count 0\n"), std::string::npos);
  EXPECT_NE(r->body.find("velka_proxy_http_requests_total{method=\"GET\",route=\"unmatched\",status_code=\"404\"} 1\n"),
            std::string::npos);
  // This family has labels and nothing has written to it, so it must be absent, HELP line
  // included.
  EXPECT_EQ(r->body.find("velka_github_api_calls_total"), std::string::npos);

  // "/metrics/" is in the list because trailing-slash redirects are turned off: it must give 404
  // and not a redirect to /metrics.
  for (const char* path : {"/metrics/", "/", "/other", "/metricsx"}) {
    auto other = testing::HttpDo(port, "GET", path);
    ASSERT_TRUE(other) << path;
    EXPECT_EQ(other->status, 404) << path;
  }

  // A second server on the same port fails at once with the listen error.
  auto clash = Server::New("127.0.0.1:" + std::to_string(port), registry);
  // Called without a task because the listen fails while the first server still holds the port,
  // and Start passes that error on at once.
  auto st = clash->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("address already in use"), std::string::npos);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE(s->Shutdown(ctx));
  // Waits for Start to return; the closed-server result that Shutdown causes must arrive as
  // success.
  EXPECT_TRUE(started.get());
}

TEST(MetricsServer, EndOfTheStartContextStopsServing) {
  int port = testing::FreeLoopbackPort();
  auto s = Server::New(std::to_string(port), std::make_shared<prometheus::Registry>());
  EXPECT_EQ(s->address(), ":" + std::to_string(port));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture gives the task its own Context object, while the server is captured by
  // reference and must outlive the task.
  auto started = std::async(std::launch::async, [&, c = ctx] { return s->Start(c); });
  std::optional<testing::HttpResponse> r;
  for (int i = 0; i < 500 && !r; ++i) {
    r = testing::HttpDo(port, "GET", "/metrics");
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(r);
  // Nobody calls Shutdown here: Start itself sees the cancelled context, shuts the server down,
  // joins the serving thread and reports success.
  cancel();
  EXPECT_TRUE(started.get());
}

}  // namespace
}  // namespace velka::metricsserver
