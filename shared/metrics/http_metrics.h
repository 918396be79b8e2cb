#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "shared/http/context.h"

namespace velka::metrics {

// The request metrics of the REST API: a counter and a duration histogram by method, route
// pattern ("unmatched" without a route) and status code.
class HTTPMetrics : public std::enable_shared_from_this<HTTPMetrics> {
 public:
  explicit HTTPMetrics(prometheus::Registry& registry);

  // The step that records each request after the rest of the chain has run.
  http::HandlerFunc Middleware() const;
  // Records one finished request.
  void Observe(std::string_view method, std::string_view route, int status_code, double seconds);

 private:
  struct Series {
    prometheus::Counter* requests;
    prometheus::Histogram* duration;
  };

  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Histogram>* duration_;
  std::mutex mu_;
  std::unordered_map<std::string, Series> series_;
};

// Makes the two families on the registry.
std::shared_ptr<HTTPMetrics> NewHTTPMetrics(prometheus::Registry& registry);

// The bounds of the request duration histogram: 14 from 0.005 doubling (to 40.96).
std::vector<double> HTTPDurationBuckets();

}  // namespace velka::metrics
