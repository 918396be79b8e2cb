#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "shared/base/error.h"

namespace velka::metrics {

// Attribute key/value pairs of one measurement ("rpc.method" -> "Register").
using Attributes = std::vector<std::pair<std::string, std::string>>;

// The meter provider that instrumentation (the gRPC server's) records into, exported into a
// Prometheus registry the way the OpenTelemetry Prometheus exporter names things: dots become
// underscores, the unit becomes a suffix ("ms" -> "_milliseconds"), counters end in "_total",
// every series carries otel_scope_name and otel_scope_version, and "target_info" describes
// the process (service.name from OTEL_SERVICE_NAME, OTEL_RESOURCE_ATTRIBUTES).
class MeterProvider {
 public:
  class Histogram {
   public:
    void Record(double value, const Attributes& attributes);

   private:
    friend class MeterProvider;
    std::string scope_;
    std::string version_;
    std::vector<double> bounds_;
    prometheus::Family<prometheus::Histogram>* family_ = nullptr;
  };
  class Counter {
   public:
    void Add(double value, const Attributes& attributes);

   private:
    friend class MeterProvider;
    std::string scope_;
    std::string version_;
    prometheus::Family<prometheus::Counter>* family_ = nullptr;
  };

  explicit MeterProvider(prometheus::Registry& registry) : registry_(registry) {}

  // The instruments; asking twice for one name gives the same instrument.
  Result<std::shared_ptr<Histogram>> Float64Histogram(std::string_view scope, std::string_view scope_version,
                                                      std::string_view name, std::string_view unit,
                                                      std::string_view description, std::vector<double> bounds);
  Result<std::shared_ptr<Counter>> Int64Counter(std::string_view scope, std::string_view scope_version,
                                                std::string_view name, std::string_view unit,
                                                std::string_view description);

  // The exported name of an instrument ("rpc.server.duration", "ms" -> "rpc_server_duration_milliseconds").
  static std::string PrometheusName(std::string_view name, std::string_view unit, bool counter);
  // Attribute keys with every character outside [A-Za-z0-9_] turned into "_".
  static std::string SanitizeKey(std::string_view key);

 private:
  prometheus::Registry& registry_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Histogram>> histograms_;
  std::map<std::string, std::shared_ptr<Counter>> counters_;
};

// The default explicit histogram bounds of OpenTelemetry.
std::vector<double> DefaultHistogramBounds();

// Makes the provider exporting into the registry (with its "target_info"), installs it as the
// process-wide provider and returns it. It is never shut down.
Result<std::shared_ptr<MeterProvider>> SetupPrometheusProvider(prometheus::Registry& registry);
// The process-wide provider, or null before SetupPrometheusProvider.
std::shared_ptr<MeterProvider> GlobalMeterProvider();

}  // namespace velka::metrics
