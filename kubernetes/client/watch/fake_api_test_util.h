#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/watch.h"
#include "kubernetes/testing/fake_transport.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

// An API server played by the test for watch manager tests: every watch request opens a
// watch that the test writes events into, unless the test's answer function decides otherwise.
// Like the agent's tunnel, it hands each watch's events over itself, decoded once.
namespace velka::kclient::watchtest {

// The server's side of one open watch.
class WatchFeed {
 public:
  WatchFeed(std::shared_ptr<kube::PushWatcher> watcher, kube::WatchDecoding decoding)
      : watcher_(std::move(watcher)), decoding_(decoding) {}

  // Sends the events of newline-separated {"type":…,"object":{…}} lines.
  void Write(const std::string& lines) {
    size_t pos = 0;
    while (pos < lines.size()) {
      size_t nl = lines.find('\n', pos);
      if (nl == std::string::npos) nl = lines.size();
      std::string line = lines.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.empty()) continue;
      Json doc = *ParseJson(line);
      auto type = kube::ParseEventType(doc["type"].get<std::string>());
      ASSERT_TRUE(type.has_value()) << line;
      auto obj = kube::DecodeWatchObject(*kube::Object::FromJson(doc["object"]), decoding_);
      ASSERT_TRUE(obj.has_value()) << obj.error().Message();
      (void)watcher_->Push(kube::WatchEvent{*type, *obj});
    }
  }
  // The server ends the watch.
  void End() { watcher_->Close(); }
  // Whether the client stopped the watch; waits (a generous guard time) for it when `wait` is set.
  bool Closed(bool wait = false) {
    if (!wait) return watcher_->Stopped();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!watcher_->Stopped() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return watcher_->Stopped();
  }

 private:
  std::shared_ptr<kube::PushWatcher> watcher_;
  kube::WatchDecoding decoding_;
};

// One watch request as the server saw it.
struct WatchCall {
  std::string path;
  kube::Query query;
  // Set when the server answered with a stream.
  std::shared_ptr<WatchFeed> body;
  // The server has answered.
  bool answered = false;
};

class FakeApi {
 public:
  // Decides the answer to a watch request: nullopt streams events, anything else is returned.
  using Answer = std::function<std::optional<Result<kube::HttpResponse>>(const kube::HttpRequest&, size_t index)>;

  FakeApi() : transport_(std::make_shared<Transport>(this)) {}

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
  class Transport final : public kube::Transport {
   public:
    explicit Transport(FakeApi* api) : api_(api) {}
    Result<kube::HttpResponse> RoundTrip(const kube::HttpRequest&) override {
      return Fail("the fake API server only answers watches");
    }
    bool PushesWatches() const override { return true; }
    Result<std::unique_ptr<kube::Watcher>> OpenWatch(const kube::HttpRequest& req,
                                                     const kube::WatchDecoding& decoding) override {
      return api_->Handle(req, decoding);
    }

   private:
    FakeApi* api_;
  };

  Result<std::unique_ptr<kube::Watcher>> Handle(const kube::HttpRequest& req, const kube::WatchDecoding& decoding) {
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
        if (!*a) return Fail(a->error());
        // Any answer but a stream is a failure; a Status body tells which.
        std::string body;
        std::vector<char> buf(4096);
        while (true) {
          auto r = (*a)->body->Read(std::span<char>(buf.data(), buf.size()));
          body.append(buf.data(), r.n);
          if (r.eof || r.error) break;
        }
        auto doc = ParseJson(body);
        if (doc && doc->is_object() && doc->value("kind", "") == "Status") {
          return Fail(kube::NewStatusError(kube::ApiStatus::FromJson(*doc)));
        }
        return Fail(fmt::format("the server answered {}", (*a)->status_code));
      }
    }
    auto watcher = std::make_shared<kube::PushWatcher>();
    auto feed = std::make_shared<WatchFeed>(watcher, decoding);
    {
      std::lock_guard lk(mu_);
      calls_[index].body = feed;
      calls_[index].answered = true;
    }
    cv_.notify_all();
    return kube::OwnSharedWatcher(watcher);
  }

  std::shared_ptr<Transport> transport_;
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
