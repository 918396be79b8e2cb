/*
 * Builds chain steps that give a request its id, write its access log line and turn exceptions
 * into a 500. Each wraps the later steps by calling Next, so their order in the chain matters: the
 * id reaches the Context before Next, ready for the steps after it, and the recovery step catches
 * only what is thrown inside its own Next.
 */
#include "proxy/server/http/middleware.h"

#include <chrono>

#include "shared/base/encoding.h"
#include "shared/logger/logger.h"

namespace velka::http {

Json ErrorJSON(std::string_view message) { return Json{{"error", std::string(message)}}; }

HandlerFunc RequestIDMiddleware() {
  return [](RequestContext& c) {
    std::string id = c.GetHeader("X-Request-Id");
    if (id.empty()) id = NewUUID();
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
    // steady_clock does not jump when the wall clock is set, so the logged duration cannot go
    // negative.
    auto start = std::chrono::steady_clock::now();
    try {
      c.Next();
    } catch (...) {
      // A fault that no later step stopped still gets its line.
      WriteAccessLog(c, start);
      // Rethrown so that a recovery step placed further out can still answer the request.
      throw;
    }
    WriteAccessLog(c, start);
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
