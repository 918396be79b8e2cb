#include "proxy/server/http/middleware/middleware.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "shared/logger/logger.h"

namespace velka::http {

Json ErrorJSON(std::string_view message) { return Json{{"error", std::string(message)}}; }

namespace {

// A random (version 4) UUID for a request that brings no id. Request ids only have to differ,
// so each thread draws them from a generator seeded once from the system's randomness instead
// of asking the system for every request.
std::string NewRequestID() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seed{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seed);
  }();
  const uint64_t hi = (gen() & ~uint64_t{0xF000}) | uint64_t{0x4000};
  const uint64_t lo = (gen() & ~(uint64_t{0xC0} << 56)) | (uint64_t{0x80} << 56);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t pos = 0;
  auto put = [&](uint64_t v, int from_digit, int digits) {
    for (int d = from_digit; d < from_digit + digits; ++d) out[pos++] = kHex[(v >> (60 - 4 * d)) & 0xF];
  };
  put(hi, 0, 8);
  ++pos;
  put(hi, 8, 4);
  ++pos;
  put(hi, 12, 4);
  ++pos;
  put(lo, 0, 4);
  ++pos;
  put(lo, 4, 12);
  return out;
}

}  // namespace

HandlerFunc RequestIDMiddleware() {
  return [](RequestContext& c) {
    std::string id = c.GetHeader("X-Request-Id");
    if (id.empty()) id = NewRequestID();
    c.SetCtx(logger::WithRequestID(c.Ctx(), id));
    c.ResponseHeader().Set("X-Request-Id", id);
    c.Next();
  };
}

namespace {

void WriteAccessLog(RequestContext& c, std::chrono::steady_clock::time_point start) {
  // The line's fields (the client address above all) are not worked out for nothing.
  if (!logger::Enabled(logger::Level::Info)) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  logger::FromContext(c.Ctx()).Info("http request", "method", c.Method(), "path", c.Path(), "status",
                                    c.StatusCode(), "client_ip", c.ClientIP(), "duration_ms",
                                    static_cast<int64_t>(ms));
}

}  // namespace

HandlerFunc StructuredLogger() {
  return [](RequestContext& c) {
    auto start = std::chrono::steady_clock::now();
    try {
      c.Next();
    } catch (...) {
      // A fault that no later step stopped still gets its line.
      WriteAccessLog(c, start);
      throw;
    }
    // A deferred answer is logged when it is given, with its own status and time.
    c.WhenAnswered([&c, start] { WriteAccessLog(c, start); });
  };
}

HandlerFunc Recovery() {
  return [](RequestContext& c) {
    std::string fault;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown fault";
    }
    logger::FromContext(c.Ctx()).Error("http panic recovered", "panic", fault);
    c.AbortWithStatus(500);
  };
}

}  // namespace velka::http
