#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "kubernetes/kube/http.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

// Client-side limits on the rate of requests a client sends.
namespace velka::kube {

// Admits requests at a bounded rate.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Takes a permit without waiting; false when none is free.
  virtual bool TryAccept() = 0;
  // Waits for a permit; fails when the context ends first (the permit is given back).
  virtual Status Wait(const Context& ctx) = 0;
  virtual float QPS() const = 0;
};

// A token bucket: `qps` permits a second, at most `burst` at once, full when made.
class TokenBucketRateLimiter final : public RateLimiter {
 public:
  TokenBucketRateLimiter(float qps, int burst);

  bool TryAccept() override;
  Status Wait(const Context& ctx) override;
  float QPS() const override { return qps_; }
  int Burst() const { return burst_; }

 private:
  void AdvanceLocked(std::chrono::steady_clock::time_point now);

  const float qps_;
  const int burst_;
  std::mutex mu_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// A transport that takes a permit from the limiter before each request.
class RateLimitedTransport final : public Transport {
 public:
  RateLimitedTransport(std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Transport> inner)
      : limiter_(std::move(limiter)), inner_(std::move(inner)) {}

  Result<HttpResponse> RoundTrip(const HttpRequest& req) override;
  bool PushesWatches() const override { return inner_->PushesWatches(); }
  Result<std::unique_ptr<Watcher>> OpenWatch(const HttpRequest& req, const WatchDecoding& decoding) override;

  const std::shared_ptr<RateLimiter>& Limiter() const { return limiter_; }

 private:
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<Transport> inner_;
};

}  // namespace velka::kube
