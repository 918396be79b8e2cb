/*
 * Pins the exact text that the metric families, the HTTP metrics and the meter provider produce
 * when a registry is scraped. The scraping tests fill a registry of their own, so whole outputs
 * can be compared and no other test's series appear in them. Values go in through the family or
 * instrument objects, Gather collects and formats the registry, and the result is compared in full
 * or searched for a fragment. MustRegister and SetupPrometheusProvider also set process-wide
 * state, which the tests read back through Global and GlobalMeterProvider.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/metrics/http_metrics.h"
#include "shared/metrics/metrics.h"
#include "shared/metrics/otel.h"
#include "shared/metrics/text_format.h"

namespace velka::metrics {
namespace {

// The cases sit on both sides of the switch to an exponent: 123456 has decimal exponent 5 and
// stays plain, 1e6 has 6 and does not; 0.0001 has -4 and stays plain, 1.5e-05 does not. The sum
// 0.1 + 0.2 needs all 17 digits to read back as the same double.
TEST(TextFormatTest, FormatFloatLikeTheExpositionFormat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},          {-1, "-1"},         {0.005, "0.005"},   {40.96, "40.96"},
      {81.92, "81.92"},   {32768, "32768"},  {123456, "123456"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {1.5e-05, "1.5e-05"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(TextFormatTest, BucketsByDoublingPrintExactly) {
  std::vector<std::string> got;
  for (double b : HTTPDurationBuckets()) got.push_back(FormatFloat(b));
  EXPECT_EQ(got, (std::vector<std::string>{"0.005", "0.01", "0.02", "0.04", "0.08", "0.16", "0.32", "0.64", "1.28",
                                           "2.56", "5.12", "10.24", "20.48", "40.96"}));
  got.clear();
  for (double b : ReconcileDurationBuckets()) got.push_back(FormatFloat(b));
  EXPECT_EQ(got.size(), 14u);
  EXPECT_EQ(got[3], "0.08");
  EXPECT_EQ(got.back(), "81.92");
}

// A labelled family has no series until a label set is added, and TextFormat leaves such families
// out. The two histograms without labels have their one series from the start, so they are all
// that a fresh scrape shows, with every count at 0.
TEST(MetricsTest, FreshScrapeShowsOnlyThePlainHistograms) {
  prometheus::Registry registry;
  auto m = New(registry);
  ASSERT_EQ(m->resourceMetrics.size(), 6u);
  // Both "Unknown" and "unknown" belong to the list; they differ only in case and are separate
  // phases.
  EXPECT_EQ(m->phaseMetrics.at("DatabaseBackup").knownPhases,
            (std::vector<std::string>{"Running", "Completed", "Failed", "Unknown", "Orphaned", "unknown"}));
  EXPECT_EQ(m->conditionMetrics.at("DatabaseBackupSchedule").conditionTypes,
            (std::vector<std::string>{"Ready", "Error", "Progressing", "unknown"}));

  std::string text = Gather(registry);
  std::string want =
      "# HELP velka_appbundleimports_discovered Number of provider resources discovered during an AppBundle import "
      "sweep.\n"
      "# TYPE velka_appbundleimports_discovered histogram\n";
  // Eleven linear bounds, 0 to 50 in steps of 5, followed by the +Inf bucket.
  for (const char* le : {"0", "5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "+Inf"}) {
    want += std::string("velka_appbundleimports_discovered_bucket{le=\"") + le + "\"} 0\n";
  }
  want +=
      "velka_appbundleimports_discovered_sum 0\n"
      "velka_appbundleimports_discovered_count 0\n"
      "# HELP velka_dbclusters_time_to_ready_seconds Time from DatabaseCluster creation to first Ready condition in "
      "seconds.\n"
      "# TYPE velka_dbclusters_time_to_ready_seconds histogram\n";
  double b = 1;
  // Sixteen doubling bounds, from 1 to 2 to the power 15, which is 32768; all are below 1e+06 and
  // so print without an exponent.
  for (int i = 0; i < 16; ++i, b *= 2) {
    want += "velka_dbclusters_time_to_ready_seconds_bucket{le=\"" + FormatFloat(b) + "\"} 0\n";
  }
  want +=
      "velka_dbclusters_time_to_ready_seconds_bucket{le=\"+Inf\"} 0\n"
      "velka_dbclusters_time_to_ready_seconds_sum 0\n"
      "velka_dbclusters_time_to_ready_seconds_count 0\n";
  EXPECT_EQ(text, want);
}

// Adding one label set makes a family appear with its HELP and TYPE lines. The labels come out
// sorted by name, error_type before result, and an empty label value is still written as "" and
// not dropped.
TEST(MetricsTest, LabelledFamiliesShowOnceWritten) {
  prometheus::Registry registry;
  auto m = New(registry);
  m->resourceMetrics.at("ClusterChangeRequest").reconcileTotal->Add({{"result", "ok"}, {"error_type", ""}}).Increment();
  m->phaseMetrics.at("DatabaseCluster").phase->Add({{"phase", "Ready"}}).Set(1);
  std::string text = Gather(registry);
  EXPECT_NE(text.find("# HELP velka_clusterchangerequests_reconcile_total Total ClusterChangeRequest "
                      "reconciliations by result.\n# TYPE velka_clusterchangerequests_reconcile_total counter\n"
                      "velka_clusterchangerequests_reconcile_total{error_type=\"\",result=\"ok\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP velka_dbclusters_phase Current DatabaseCluster phase. One series per phase value; "
                      "current phase is 1.\n# TYPE velka_dbclusters_phase gauge\nvelka_dbclusters_phase{phase=\"Ready\"} 1\n"),
            std::string::npos)
      << text;
}

TEST(MetricsTest, MustRegisterKeepsTheProcessWideSet) {
  prometheus::Registry registry;
  MustRegister(registry);
  ASSERT_NE(Global(), nullptr);
  EXPECT_EQ(Global()->resourceMetrics.at("AppBundle").displayName, "AppBundle");
}

// The request families carry labels, so the scrape is empty until the first Observe; one call then
// fills both the duration histogram and the request counter.
TEST(HTTPMetricsTest, ExactLinesAfterOneRequest) {
  prometheus::Registry registry;
  auto hm = NewHTTPMetrics(registry);
  EXPECT_EQ(Gather(registry), "");
  hm->Observe("GET", "/kv/:bucket/:key", 200, 0.03);
  std::string text = Gather(registry);
  std::string labels = "method=\"GET\",route=\"/kv/:bucket/:key\",status_code=\"200\"";
  std::string want =
      "# HELP velka_proxy_http_request_duration_seconds velka-proxy HTTP request duration in seconds by method, "
      "route, and status code.\n"
      "# TYPE velka_proxy_http_request_duration_seconds histogram\n";
  int i = 0;
  // Bucket counts are cumulative. The value 0.03 lies above 0.005, 0.01 and 0.02, so the first
  // three buckets stay at 0, and each bucket from index 3 (0.04) upwards counts it.
  for (double b : HTTPDurationBuckets()) {
    want += "velka_proxy_http_request_duration_seconds_bucket{" + labels + ",le=\"" + FormatFloat(b) + "\"} " +
            (i++ >= 3 ? "1" : "0") + "\n";
  }
  want += "velka_proxy_http_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 1\n";
  want += "velka_proxy_http_request_duration_seconds_sum{" + labels + "} 0.03\n";
  want += "velka_proxy_http_request_duration_seconds_count{" + labels + "} 1\n";
  want +=
      "# HELP velka_proxy_http_requests_total Total velka-proxy HTTP requests by method, route, and status code.\n"
      "# TYPE velka_proxy_http_requests_total counter\n"
      "velka_proxy_http_requests_total{" + labels + "} 1\n";
  EXPECT_EQ(text, want);
}

// Backslashes and newlines are escaped in both places, the double quote only in label values: it
// stands bare in the HELP line and gets a backslash in the label.
TEST(TextFormatTest, EscapesHelpAndLabelValues) {
  prometheus::Registry registry;
  prometheus::BuildGauge().Name("x").Help("a\\b\nc\"d").Register(registry).Add({{"v", "q\"\\\n"}}).Set(2.5);
  EXPECT_EQ(Gather(registry), "# HELP x a\\\\b\\nc\"d\n# TYPE x gauge\nx{v=\"q\\\"\\\\\\n\"} 2.5\n");
}

TEST(OtelTest, NamesFollowTheExporterAndTargetInfoIsThere) {
  EXPECT_EQ(MeterProvider::PrometheusName("rpc.server.duration", "ms", false), "rpc_server_duration_milliseconds");
  // A unit in braces is only an annotation and adds no suffix.
  EXPECT_EQ(MeterProvider::PrometheusName("rpc.server.requests_per_rpc", "{count}", false),
            "rpc_server_requests_per_rpc");
  // The unit suffix goes in before "_total", so the counter ending stays last.
  EXPECT_EQ(MeterProvider::PrometheusName("http.requests", "1", true), "http_requests_ratio_total");
  prometheus::Registry registry;
  auto provider = SetupPrometheusProvider(registry);
  ASSERT_TRUE(provider);
  EXPECT_EQ(GlobalMeterProvider(), *provider);
  auto h = (*provider)->Float64Histogram("grpc", "0.1", "rpc.server.duration", "ms", "Measures the duration.",
                                         {1, 10});
  ASSERT_TRUE(h);
  (*h)->Record(5, {{"rpc.method", "Register"}, {"rpc.grpc.status_code", "0"}});
  std::string text = Gather(registry);
  // Only the start of the label is matched, because the service name depends on the environment
  // and the name of the running program.
  EXPECT_NE(text.find("# TYPE target_info gauge\ntarget_info{service_name=\""), std::string::npos) << text;
  // The value 5 lies between the bounds 1 and 10, so the le="10" bucket counts it. The scope
  // labels are sorted in among the attributes, while le stays last.
  EXPECT_NE(text.find("rpc_server_duration_milliseconds_bucket{otel_scope_name=\"grpc\",otel_scope_version=\"0.1\","
                      "rpc_grpc_status_code=\"0\",rpc_method=\"Register\",le=\"10\"} 1\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace velka::metrics
