/*
 * Counts and times HTTP requests in two Prometheus families that share the same labels. The
 * middleware notes a start time, lets the rest of the chain run and, once the answer is given,
 * hands the request to the recording step. That step finds or creates the pair of series for the
 * label set in a map guarded by one mutex, then updates both.
 */
#include "shared/metrics/http_metrics.h"

#include <chrono>

#include "shared/metrics/metrics.h"

namespace velka::metrics {

std::vector<double> HTTPDurationBuckets() { return ExponentialBuckets(0.005, 14); }

HTTPMetrics::HTTPMetrics(prometheus::Registry& registry)
    : requests_(&prometheus::BuildCounter()
                     .Name("velka_proxy_http_requests_total")
                     .Help("Total velka-proxy HTTP requests by method, route, and status code.")
                     .Register(registry)),
      duration_(&prometheus::BuildHistogram()
                     .Name("velka_proxy_http_request_duration_seconds")
                     .Help("velka-proxy HTTP request duration in seconds by method, route, and status code.")
                     .Register(registry)) {}

void HTTPMetrics::Observe(std::string_view method, std::string_view route, int status_code, double seconds) {
  std::string status = std::to_string(status_code);
  std::string key;
  key.reserve(method.size() + route.size() + status.size() + 2);
  // The NUL separators keep neighbouring parts apart: without them "a" + "bc" and "ab" + "c" would
  // share a key. They are the 2 extra bytes reserved.
  key.append(method).push_back('\0');
  key.append(route).push_back('\0');
  key.append(status);
  Series s;
  {
    std::lock_guard lk(mu_);
    auto it = series_.find(key);
    if (it == series_.end()) {
      prometheus::Labels labels{
          {"method", std::string(method)}, {"route", std::string(route)}, {"status_code", status}};
      Series fresh{&requests_->Add(labels), &duration_->Add(labels, HTTPDurationBuckets())};
      it = series_.emplace(std::move(key), fresh).first;
    }
    s = it->second;
  }
  // The series do their own synchronising, so the lock covers only the lookup.
  s.requests->Increment();
  s.duration->Observe(seconds);
}

http::HandlerFunc HTTPMetrics::Middleware() const {
  // Throws std::bad_weak_ptr unless a shared_ptr owns this object; the captured pointer keeps it
  // alive.
  auto self = std::const_pointer_cast<HTTPMetrics>(shared_from_this());
  return [self](http::RequestContext& c) {
    auto start = std::chrono::steady_clock::now();
    c.Next();
    // A deferred answer is measured when it is given.
    c.WhenAnswered([self, &c, start] {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      const std::string& route = c.FullPath();
      self->Observe(c.Method(), route.empty() ? std::string_view("unmatched") : std::string_view(route),
                    c.StatusCode(), elapsed.count());
    });
  };
}

std::shared_ptr<HTTPMetrics> NewHTTPMetrics(prometheus::Registry& registry) {
  return std::make_shared<HTTPMetrics>(registry);
}

}  // namespace velka::metrics
