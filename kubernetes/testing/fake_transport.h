#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kubernetes/kube/http.h"

// In-memory stand-ins for the HTTP transport, for tests of code built on the kube layer.
namespace velka::kube::testing {

// A transport that records every request and answers through a handler.
class FakeTransport : public Transport {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  explicit FakeTransport(Handler handler) : handler_(std::move(handler)) {}

  Result<HttpResponse> RoundTrip(const HttpRequest& req) override;

  // Copies of the requests seen so far, in order.
  std::vector<HttpRequest> Requests() const;
  size_t Count() const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

// A response with this status, body and content type (none when empty).
HttpResponse MakeResponse(int code, std::string body, std::string content_type = "application/json");

// A body written by the test while a reader reads it: Read blocks until bytes arrive, the
// writer ends it, or the reader's side closes it.
class PipeBody : public Body {
 public:
  ReadResult Read(std::span<char> buf) override;
  Status Close() override;

  // Appends bytes for the reader.
  void Write(std::string data);
  // The writer's end: Read reports eof once the bytes are taken.
  void End();
  // A read that fails with this error once the bytes are taken.
  void FailWith(Error err);
  // Whether Close was called; waits for it when `wait` is set.
  bool Closed(bool wait = false);
  // A read of zero bytes without eof (as a tunnel body gives for an event without object).
  void WriteEmptyRead();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t empty_reads_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<Error> error_;
};

}  // namespace velka::kube::testing
