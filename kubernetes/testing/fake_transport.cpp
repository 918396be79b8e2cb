/*
 * Answers HTTP requests from a test's handler and feeds response bodies piece by piece across
 * threads. The transport logs a request before it is answered; the pipe body keeps its state under
 * one mutex, and each change by the writer or by Close wakes the blocked reader.
 */
#include "kubernetes/testing/fake_transport.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velka::kube::testing {

Result<HttpResponse> FakeTransport::RoundTrip(const HttpRequest& req) {
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  // Called without the lock, so a handler may block or call Requests() and Count() itself.
  return handler_(req);
}

std::vector<HttpRequest> FakeTransport::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t FakeTransport::Count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

HttpResponse MakeResponse(int code, std::string body, std::string content_type) {
  HttpResponse resp;
  resp.status_code = code;
  resp.status = fmt::format("{} {}", code, StatusText(code));
  if (!content_type.empty()) resp.headers.Set("Content-Type", std::move(content_type));
  // The length is taken before the body is moved from on the next line.
  resp.content_length = static_cast<int64_t>(body.size());
  resp.body = std::make_unique<StringBody>(std::move(body));
  return resp;
}

ReadResult PipeBody::Read(std::span<char> buf) {
  std::unique_lock lk(mu_);
  // When several conditions hold, the order of the checks below decides: closed, bytes, empty
  // reads, error, eof.
  cv_.wait(lk, [&] { return closed_ || !data_.empty() || ended_ || error_ || empty_reads_ > 0; });
  if (closed_) return {.n = 0, .eof = true};
  if (!data_.empty()) {
    // Bytes beyond the buffer stay for the next call: 10 written bytes read through a 4-byte
    // buffer come as 4, 4 and 2.
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_.erase(0, n);
    return {.n = n};
  }
  if (empty_reads_ > 0) {
    --empty_reads_;
    return {};
  }
  // The error stays set, so later reads fail the same way.
  if (error_) return {.n = 0, .eof = false, .error = error_};
  return {.n = 0, .eof = true};
}

Status PipeBody::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return Ok();
}

void PipeBody::Write(std::string data) {
  {
    std::lock_guard lk(mu_);
    data_ += data;
  }
  cv_.notify_all();
}

void PipeBody::End() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void PipeBody::FailWith(Error err) {
  {
    std::lock_guard lk(mu_);
    error_ = std::move(err);
  }
  cv_.notify_all();
}

void PipeBody::WriteEmptyRead() {
  {
    std::lock_guard lk(mu_);
    ++empty_reads_;
  }
  cv_.notify_all();
}

bool PipeBody::Closed(bool wait) {
  std::unique_lock lk(mu_);
  if (wait) cv_.wait(lk, [&] { return closed_; });
  return closed_;
}

}  // namespace velka::kube::testing
