#pragma once

// Test support of the client and informer manager tests: a real nats-server behind a driver
// that counts and can refuse bucket opens, and an agent played by the test that answers the
// tunnelled list requests from a table.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "kubernetes/testing/fake_agent.h"
#include "shared/base/json.h"
#include "shared/kvstore/jetstream.h"
#include "shared/kvstore/kvstore.h"
#include "shared/testing/nats_test_server.h"

namespace velka::agentclient::testing {

using kclient::testing::FakeAgent;
using kclient::testing::FakeAgentStream;
using kclient::testing::WireMessage;

// Waits until `cond` holds, checking every few milliseconds; false after `limit`.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The real driver with every bucket open counted; opens of names that `refuse` matches fail.
class CountingDriver final : public kvstore::Driver {
 public:
  explicit CountingDriver(std::shared_ptr<kvstore::Driver> inner) : inner_(std::move(inner)) {}

  Result<std::shared_ptr<kvstore::KVStore>> Bucket(std::string_view name) override {
    if (auto st = Open(name); !st) return Fail(st.error());
    return inner_->Bucket(name);
  }
  Result<std::shared_ptr<kvstore::KVStore>> Find(std::string_view name) override {
    if (auto st = Open(name); !st) return Fail(st.error());
    return inner_->Find(name);
  }
  Status Close() override { return Ok(); }

  void Refuse(std::function<bool(const std::string&)> refuse) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(refuse);
  }
  // Called (without the driver's lock) before each open; it may block.
  void OnOpen(std::function<void(const std::string&)> hook) {
    std::lock_guard lk(mu_);
    on_open_ = std::move(hook);
  }
  size_t Opens() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  // Whether any bucket whose name starts with the prefix was asked for.
  bool Touched(const std::string& prefix) const {
    std::lock_guard lk(mu_);
    for (const auto& n : opened_) {
      if (n.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  // Counts an open of either kind and applies the refusal and the hook.
  Status Open(std::string_view name) {
    {
      std::lock_guard lk(mu_);
      opened_.insert(std::string(name));
      ++opens_;
      if (refuse_ && refuse_(std::string(name))) return Fail(Errorf("bucket {} unavailable", name));
    }
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lk(mu_);
      hook = on_open_;
    }
    if (hook) hook(std::string(name));
    return Ok();
  }

  std::shared_ptr<kvstore::Driver> inner_;
  mutable std::mutex mu_;
  std::function<bool(const std::string&)> refuse_;
  std::function<void(const std::string&)> on_open_;
  std::set<std::string> opened_;
  size_t opens_ = 0;
};

// One nats-server and connection for the whole test program.
class KvEnvironment {
 public:
  static KvEnvironment& Get() {
    static KvEnvironment env;
    return env;
  }
  bool Ok() const { return driver_ != nullptr; }
  std::shared_ptr<kvstore::Driver> Driver() const { return driver_; }

  // A fresh agent id (bucket names stay apart between tests).
  static std::string NewAgentID(const std::string& stem) {
    static std::atomic<int> n{0};
    return stem + "-" + std::to_string(++n);
  }

 private:
  KvEnvironment() {
    if (!server_.Ok()) return;
    if (natsConnection_ConnectTo(&nc_, server_.Url().c_str()) != NATS_OK) return;
    auto d = kvstore::NewJetStreamDriver(nc_);
    if (d) driver_ = *d;
  }
  // The connection and the server live until the process ends: informer threads of a failed
  // test may still hold buckets.
  velka::testing::NatsTestServer server_;
  natsConnection* nc_ = nullptr;
  std::shared_ptr<kvstore::Driver> driver_;
};

inline Json Pod(const std::string& ns, const std::string& name, const std::string& rv = "1") {
  return Json{{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", rv}}}};
}

// Writes an object into an agent's persistent cache as an earlier run of the proxy left it.
inline void StoreObject(kvstore::Driver& driver, const std::string& bucket, const std::string& key, const Json& obj) {
  auto b = driver.Bucket(bucket);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto put = (*b)->Put(Context::Background(), key, DumpJson(obj));
  ASSERT_TRUE(put.has_value()) << put.error().Message();
}

// The value under `key` in the bucket, or empty.
inline std::string StoredValue(kvstore::Driver& driver, const std::string& bucket, const std::string& key) {
  auto b = driver.Bucket(bucket);
  if (!b) return "";
  auto got = (*b)->Get(Context::Background(), key);
  return got ? got->Value : "";
}

// The agent's cluster: list answers per API path; the paths in `failing` answer 500.
class FakeCluster {
 public:
  void Set(const std::string& path, std::vector<Json> items) {
    std::lock_guard lk(mu_);
    items_[path] = std::move(items);
  }
  void Fail(const std::string& path, bool fail) {
    std::lock_guard lk(mu_);
    if (fail) failing_.insert(path);
    else failing_.erase(path);
  }
  size_t ListsOf(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = lists_.find(path);
    return it == lists_.end() ? 0 : it->second;
  }

  // Answers every "k8s_api_request" written to the agent.
  void Serve(FakeAgentStream& stream) {
    stream.SetResponder([this](FakeAgentStream& s, const WireMessage& w) {
      auto req = kclient::testing::ReadAPIRequest(w);
      if (!req) return;
      const std::string& path = req->path;
      int code = 200;
      Json body;
      {
        std::lock_guard lk(mu_);
        ++lists_[path];
        if (failing_.count(path) != 0) {
          code = 500;
          body = Json{{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Failure"}, {"code", 500},
                      {"reason", "InternalError"}, {"message", "agent side failure"}};
        } else {
          auto [api_version, kind] = ListKindOf(path);
          Json items = Json::array();
          if (auto it = items_.find(path); it != items_.end()) {
            for (const auto& i : it->second) items.push_back(i);
          }
          body = Json{{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"resourceVersion", "10"}}},
                      {"items", items}};
        }
      }
      kclient::testing::AnswerAPIRequest(s, w, *req, code, body);
    });
  }

  // The list kind of an API path such as /api/v1/pods or /apis/batch/v1/jobs.
  static std::pair<std::string, std::string> ListKindOf(const std::string& path) {
    static const std::map<std::string, std::string> kKinds = {
        {"pods", "PodList"},
        {"jobs", "JobList"},
        {"namespaces", "NamespaceList"},
        {"services", "ServiceList"},
        {"databaseoperators", "DatabaseOperatorList"},
        {"databaseclusters", "DatabaseClusterList"},
        {"databasebackups", "DatabaseBackupList"},
        {"databasebackupschedules", "DatabaseBackupScheduleList"},
        {"appbundles", "AppBundleList"},
        {"clusterchangerequests", "ClusterChangeRequestList"},
    };
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    std::string api_version = "v1";
    if (!parts.empty() && parts[0] == "apis" && parts.size() >= 3) api_version = parts[1] + "/" + parts[2];
    const std::string resource = parts.empty() ? "" : parts.back();
    auto it = kKinds.find(resource);
    return {api_version, it == kKinds.end() ? "List" : it->second};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Json>> items_;
  std::set<std::string> failing_;
  std::map<std::string, size_t> lists_;
};

// The newest watch of `url_part` that the proxy started on the agent and has not stopped.
inline std::string OpenWatch(FakeAgentStream& stream, const std::string& url_part) {
  std::set<std::string> stopped;
  for (const auto& w : stream.WrittenOfType("k8s_watch_stop")) {
    if (auto j = ParseJson(w.content)) stopped.insert((*j)["stream_id"].get<std::string>());
  }
  std::string found;
  for (const auto& w : stream.WrittenOfType("k8s_watch_start")) {
    auto j = ParseJson(w.content);
    if (!j) continue;
    const std::string id = (*j)["stream_id"].get<std::string>();
    if ((*j)["url"].get<std::string>().find(url_part) != std::string::npos && stopped.count(id) == 0) found = id;
  }
  return found;
}

}  // namespace velka::agentclient::testing
