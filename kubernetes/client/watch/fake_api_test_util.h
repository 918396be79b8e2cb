#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

// An API server played by the test for watch manager tests: every watch request gets a body
// the test writes events into, unless the test's answer function decides otherwise.
namespace velka::kclient::watchtest {

using kube::testing::PipeBody;

// A response body the test keeps writing into after the response was handed out.
class SharedPipeBody final : public kube::Body {
 public:
  explicit SharedPipeBody(std::shared_ptr<PipeBody> pipe) : pipe_(std::move(pipe)) {}
  kube::ReadResult Read(std::span<char> buf) override { return pipe_->Read(buf); }
  Status Close() override { return pipe_->Close(); }

 private:
  std::shared_ptr<PipeBody> pipe_;
};

// One watch request as the server saw it.
struct WatchCall {
  std::string path;
  kube::Query query;
  // Set when the server answered with a stream.
  std::shared_ptr<PipeBody> body;
  // The server has answered.
  bool answered = false;
};

class FakeApi {
 public:
  // Decides the answer to a watch request: nullopt streams events, anything else is returned.
  using Answer = std::function<std::optional<Result<kube::HttpResponse>>(const kube::HttpRequest&, size_t index)>;

  FakeApi() {
    transport_ = std::make_shared<kube::testing::FakeTransport>(
        [this](const kube::HttpRequest& req) { return Handle(req); });
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lk(mu_);
    answer_ = std::move(answer);
  }

  std::shared_ptr<SharedClient> Client() {
    kube::RestConfig config;
    config.host = "http://localhost:00000";
    config.transport = transport_;
    auto client = NewClient(&config);
    EXPECT_TRUE(client.has_value());
    return *client;
  }

  // Waits for the answer to the n-th watch request (0-based).
  WatchCall WaitCall(size_t n) {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, std::chrono::seconds(20), [&] { return calls_.size() > n && calls_[n].answered; });
    EXPECT_TRUE(ok) << "watch request " << n << " never came";
    return ok ? calls_[n] : WatchCall{};
  }

  size_t CallCount() {
    std::lock_guard lk(mu_);
    return calls_.size();
  }

 private:
  Result<kube::HttpResponse> Handle(const kube::HttpRequest& req) {
    Answer answer;
    size_t index;
    {
      std::lock_guard lk(mu_);
      answer = answer_;
      index = calls_.size();
      calls_.push_back(WatchCall{req.url.path, req.url.QueryParams(), nullptr});
    }
    if (answer) {
      if (auto a = answer(req, index)) {
        {
          std::lock_guard lk(mu_);
          calls_[index].answered = true;
        }
        cv_.notify_all();
        return std::move(*a);
      }
    }
    auto pipe = std::make_shared<PipeBody>();
    kube::HttpResponse resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    resp.headers.Set("Content-Type", "application/json");
    resp.body = std::make_unique<SharedPipeBody>(pipe);
    {
      std::lock_guard lk(mu_);
      calls_[index].body = pipe;
      calls_[index].answered = true;
    }
    cv_.notify_all();
    return resp;
  }

  std::shared_ptr<kube::testing::FakeTransport> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchCall> calls_;
  Answer answer_;
};

// A status response as the API server writes it.
inline kube::HttpResponse StatusResponse(int code, std::string_view reason, std::string_view message) {
  kube::ApiStatus st;
  st.status = "Failure";
  st.code = code;
  st.reason = std::string(reason);
  st.message = std::string(message);
  return kube::testing::MakeResponse(code, DumpJson(st.ToJson()));
}

// One line of a watch body.
inline std::string EventLine(std::string_view type, const Json& object) {
  Json line = {{"type", type}, {"object", object}};
  return DumpJson(line) + "\n";
}

inline Json PodJson(std::string_view ns, std::string_view name, std::string_view rv) {
  return Json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", rv}}}};
}

inline Json StatusJson(int code, std::string_view reason) {
  return Json{{"apiVersion", "v1"}, {"kind", "Status"}, {"status", "Failure"}, {"message", "too old"},
              {"reason", reason}, {"code", code}};
}

// Sends log entries to /dev/null for the life of a test, so failing streams do not flood
// the test output.
class QuietLogs {
 public:
  QuietLogs() {
    fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::ResetForTesting(fd_, fd_);
    logger::Initialize("error");
  }
  ~QuietLogs() {
    logger::ResetForTesting();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// Takes the next event, giving up (nullopt) after a generous guard time.
inline std::optional<kube::WatchEvent> NextEvent(WatchEventQueue& q) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto ev = q.Pop(ctx);
  cancel();
  return ev;
}

}  // namespace velka::kclient::watchtest
