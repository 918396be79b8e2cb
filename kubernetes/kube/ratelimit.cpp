/*
 * Paces requests with a token count that grows with elapsed time up to the burst. TryAccept
 * refuses when less than one token is left, while Wait takes its token at once, may push the count
 * below zero and sleeps until the refill covers the debt. One mutex guards the count and its
 * timestamp, and the sleep runs without it.
 */
#include "kubernetes/kube/ratelimit.h"

#include <algorithm>

#include "kubernetes/kube/watch.h"

namespace velka::kube {

TokenBucketRateLimiter::TokenBucketRateLimiter(float qps, int burst)
    : qps_(qps), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

void TokenBucketRateLimiter::AdvanceLocked(std::chrono::steady_clock::time_point now) {
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min<double>(burst_, tokens_ + elapsed * qps_);
  last_ = now;
}

bool TokenBucketRateLimiter::TryAccept() {
  std::lock_guard lk(mu_);
  AdvanceLocked(std::chrono::steady_clock::now());
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Status TokenBucketRateLimiter::Wait(const Context& ctx) {
  double deficit = 0;
  {
    std::lock_guard lk(mu_);
    AdvanceLocked(std::chrono::steady_clock::now());
    // Reserve the permit now; a deficit is paid by waiting for the bucket to refill.
    tokens_ -= 1;
    deficit = -tokens_;
  }
  if (deficit <= 0) return Ok();
  if (qps_ <= 0) {
    std::lock_guard lk(mu_);
    tokens_ += 1;
    return Fail("rate limiter admits no requests");
  }
  // With a rate of 5 and an empty bucket, two callers arriving together reach -1 and -2 and sleep
  // 0.2 s and 0.4 s, so waiters come out spaced at the set rate.
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(deficit / qps_));
  if (!ctx.SleepFor(wait)) {
    std::lock_guard lk(mu_);
    tokens_ += 1;
    return Fail(Wrap(ctx.Err().value_or(ErrCanceled()), "client rate limiter Wait returned an error"));
  }
  return Ok();
}

Result<HttpResponse> RateLimitedTransport::RoundTrip(const HttpRequest& req) {
  if (auto st = limiter_->Wait(req.ctx); !st) return Fail(st.error());
  return inner_->RoundTrip(req);
}

Result<std::unique_ptr<Watcher>> RateLimitedTransport::OpenWatch(const HttpRequest& req,
                                                                 const WatchDecoding& decoding) {
  if (auto st = limiter_->Wait(req.ctx); !st) return Fail(st.error());
  return inner_->OpenWatch(req, decoding);
}

}  // namespace velka::kube
