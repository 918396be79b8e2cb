#include "kubernetes/client/watch/watch_manager.h"

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/watch/fake_api_test_util.h"
#include "kubernetes/kube/errors.h"
#include "shared/base/json.h"
#include "shared/executor/executor.h"
#include "shared/testing/log_capture.h"

namespace velka::kclient {
namespace {

using namespace std::chrono_literals;
using watchtest::EventLine;
using watchtest::FakeApi;
using watchtest::NextEvent;
using watchtest::PodJson;
using watchtest::StatusJson;
using watchtest::StatusResponse;

const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kJobs{"batch", "v1", "jobs"};

// Counts stream exits, waits for the connection and pauses; pauses are cut to nothing (or made
// longer than any test while `block_pauses` is set).
class Recorder {
 public:
  WatchManagerHooks Hooks() {
    WatchManagerHooks h;
    h.pause = [this](std::chrono::nanoseconds d) -> std::chrono::nanoseconds {
      std::function<void(std::chrono::nanoseconds)> on_pause;
      {
        std::lock_guard lk(mu_);
        pauses_.push_back(d);
        on_pause = on_pause_;
      }
      cv_.notify_all();
      if (on_pause) on_pause(d);
      if (block_pauses_) return std::chrono::hours(24);
      return std::chrono::nanoseconds(0);
    };
    h.on_connection_wait = [this](const std::string&) {
      {
        std::lock_guard lk(mu_);
        ++connection_waits_;
      }
      cv_.notify_all();
    };
    h.on_stream_exit = [this](const std::string& key) {
      {
        std::lock_guard lk(mu_);
        exits_.push_back(key);
      }
      cv_.notify_all();
    };
    return h;
  }

  void OnPause(std::function<void(std::chrono::nanoseconds)> fn) {
    std::lock_guard lk(mu_);
    on_pause_ = std::move(fn);
  }
  void BlockPauses() { block_pauses_ = true; }

  // Waits until `n` streams have ended.
  bool WaitExits(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return exits_.size() >= n; });
  }
  bool WaitPauses(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return pauses_.size() >= n; });
  }
  bool WaitConnectionWaits(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return connection_waits_ >= n; });
  }
  size_t Exits() {
    std::lock_guard lk(mu_);
    return exits_.size();
  }
  std::vector<std::chrono::nanoseconds> Pauses() {
    std::lock_guard lk(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> exits_;
  std::vector<std::chrono::nanoseconds> pauses_;
  size_t connection_waits_ = 0;
  std::function<void(std::chrono::nanoseconds)> on_pause_;
  std::atomic<bool> block_pauses_{false};
};

class WatchManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_->SetActive(true); }

  std::shared_ptr<WatchManager> NewManager(std::optional<WatchManagerConfig> config = std::nullopt) {
    auto wm = NewWatchManager(api_.Client(), conn_, config, rec_.Hooks(), executor_);
    EXPECT_TRUE(wm.has_value());
    return *wm;
  }

  static std::shared_ptr<WatchEventQueue> Queue(size_t capacity = 100) {
    return std::make_shared<WatchEventQueue>(capacity);
  }

  // Made first and gone last: every manager of a test runs on it.
  std::shared_ptr<exec::Executor> executor_ = std::make_shared<exec::Executor>(4);
  std::optional<watchtest::QuietLogs> quiet_{std::in_place};
  FakeApi api_;
  std::shared_ptr<ConnectionManager> conn_ = kclient::NewManager();
  Recorder rec_;
};

TEST_F(WatchManagerTest, ConstructionErrorsAndHelpers) {
  auto no_client = NewWatchManager(nullptr, conn_, std::nullopt, {}, executor_);
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error().Message(), "client cannot be nil");
  auto no_conn = NewWatchManager(api_.Client(), nullptr, std::nullopt, {}, executor_);
  ASSERT_FALSE(no_conn.has_value());
  EXPECT_EQ(no_conn.error().Message(), "connectionManager cannot be nil");
  auto no_executor = NewWatchManager(api_.Client(), conn_, std::nullopt, {}, nullptr);
  ASSERT_FALSE(no_executor.has_value());
  EXPECT_EQ(no_executor.error().Message(), "executor cannot be nil");

  EXPECT_EQ(StreamKey(kPods, ""), "/v1/pods/");
  EXPECT_EQ(StreamKey(kJobs, ""), "batch/v1/jobs/");
  EXPECT_EQ(StreamKey({"apps", "v1", "deployments"}, "shop"), "apps/v1/deployments/shop");

  WatchManagerConfig defaults;
  EXPECT_EQ(defaults.MaxRetries, 100);
  EXPECT_EQ(defaults.BackoffBase, 500ms);
  EXPECT_EQ(defaults.BackoffMax, 5s);
  EXPECT_EQ(defaults.ResyncPeriod, 0s);
  EXPECT_TRUE(defaults.RetryOnError);
  EXPECT_FALSE(defaults.ForceRelistOnFailure);
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 5s, 5s};
  for (int i = 0; i < static_cast<int>(want.size()); ++i) EXPECT_EQ(CalculateBackoff(defaults, i), want[i]) << i;
  EXPECT_EQ(CalculateBackoff(defaults, 100), 5s);
  EXPECT_EQ(CalculateBackoff(defaults, 5000), 5s);

  kube::WatchEvent gone = CreateGoneErrorEvent(kPods, "", "Failed to start watch");
  EXPECT_EQ(gone.type, kube::EventType::kError);
  kube::ApiStatus st = kube::ApiStatus::FromJson(gone.object->Doc());
  EXPECT_EQ(st.status, "Failure");
  EXPECT_EQ(st.reason, "Gone");
  EXPECT_EQ(st.code, 410);
  EXPECT_EQ(st.message,
            "Watch stream for /v1, Resource=pods in namespace  failed: Failed to start watch. ForceRelistOnFailure is "
            "enabled, forcing a re-list.");
}

// Two subscribers of all-namespace pods share one watch opened with the first one's options;
// both get every event in order.
TEST_F(WatchManagerTest, SubscribersOfOneKeyShareOneStream) {
  auto wm = NewManager();
  auto a = Queue();
  auto b = Queue();
  kube::ListOptions first;
  first.label_selector = "app=web";
  first.resource_version = "10";
  kube::ListOptions second;
  second.label_selector = "app=db";
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", first, a));
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", second, b));
  // Adding a queue twice changes nothing.
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", second, b));

  auto call = api_.WaitCall(0);
  EXPECT_EQ(call.path, "/api/v1/pods");
  EXPECT_EQ(call.query.Get("watch"), "true");
  EXPECT_EQ(call.query.Get("labelSelector"), "app=web");
  EXPECT_EQ(call.query.Get("resourceVersion"), "10");

  for (int i = 1; i <= 3; ++i) call.body->Write(EventLine("ADDED", PodJson("shop", "p" + std::to_string(i), "1" + std::to_string(i))));
  for (auto* q : {a.get(), b.get()}) {
    for (int i = 1; i <= 3; ++i) {
      auto ev = NextEvent(*q);
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->type, kube::EventType::kAdded);
      EXPECT_EQ(ev->object->Name(), "p" + std::to_string(i));
      // Typed through the pods client.
      EXPECT_EQ(ev->object->Typed(), &kube::kinds::Pod());
    }
    EXPECT_EQ(q->Size(), 0u);
  }
  EXPECT_EQ(api_.CallCount(), 1u);

  // Another namespace is another stream.
  auto c = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "shop", {}, c));
  EXPECT_EQ(api_.WaitCall(1).path, "/api/v1/namespaces/shop/pods");
  ASSERT_TRUE(wm->Shutdown());
}

// The 17 resource types open their watch at the right path; namespaced ones in the stream's
// namespace, cluster-scoped ones ignoring it.
TEST_F(WatchManagerTest, TypedWatchPaths) {
  struct Case {
    kube::GroupVersionResource gvr;
    std::string path;
  };
  const std::string agent = "/apis/agent.quillmesh/v1alpha1/namespaces/ns1/";
  std::vector<Case> cases = {
      {{"", "v1", "pods"}, "/api/v1/namespaces/ns1/pods"},
      {{"", "v1", "services"}, "/api/v1/namespaces/ns1/services"},
      {{"", "v1", "configmaps"}, "/api/v1/namespaces/ns1/configmaps"},
      {{"", "v1", "secrets"}, "/api/v1/namespaces/ns1/secrets"},
      {{"", "v1", "namespaces"}, "/api/v1/namespaces"},
      {{"", "v1", "nodes"}, "/api/v1/nodes"},
      {{"apps", "v1", "deployments"}, "/apis/apps/v1/namespaces/ns1/deployments"},
      {{"apps", "v1", "statefulsets"}, "/apis/apps/v1/namespaces/ns1/statefulsets"},
      {{"apps", "v1", "daemonsets"}, "/apis/apps/v1/namespaces/ns1/daemonsets"},
      {{"agent.quillmesh", "v1alpha1", "databaseoperators"}, agent + "databaseoperators"},
      {{"agent.quillmesh", "v1alpha1", "databasebackups"}, agent + "databasebackups"},
      {{"agent.quillmesh", "v1alpha1", "databasebackupschedules"}, agent + "databasebackupschedules"},
      {{"agent.quillmesh", "v1alpha1", "databaseclusters"}, agent + "databaseclusters"},
      {{"agent.quillmesh", "v1alpha1", "appbundles"}, agent + "appbundles"},
      {{"agent.quillmesh", "v1alpha1", "clusterchangerequests"}, agent + "clusterchangerequests"},
      {{"batch", "v1", "jobs"}, "/apis/batch/v1/namespaces/ns1/jobs"},
      {{"storage.k8s.io", "v1", "storageclasses"}, "/apis/storage.k8s.io/v1/storageclasses"},
  };
  auto wm = NewManager();
  std::vector<std::shared_ptr<WatchEventQueue>> queues;
  for (size_t i = 0; i < cases.size(); ++i) {
    queues.push_back(Queue());
    ASSERT_TRUE(wm->StartWatch(Context::Background(), cases[i].gvr, "ns1", {}, queues.back()));
    // One at a time, so the calls come in the table's order.
    EXPECT_EQ(api_.WaitCall(i).path, cases[i].path) << cases[i].gvr.String();
  }
  ASSERT_TRUE(wm->Shutdown());
  EXPECT_EQ(rec_.Exits(), cases.size());
}

// A subscriber whose queue is full does not hold up the stream: the others get every event,
// and the slow one gets them all, in order, once it reads.
TEST_F(WatchManagerTest, SlowSubscriberDoesNotHoldUpTheStream) {
  auto wm = NewManager();
  auto slow = Queue(1);
  auto fast = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, slow));
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, fast));
  auto call = api_.WaitCall(0);
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i) call.body->Write(EventLine("MODIFIED", PodJson("shop", "p", std::to_string(i))));
  for (int i = 0; i < kEvents; ++i) {
    auto ev = NextEvent(*fast);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->ResourceVersion(), std::to_string(i));
  }
  for (int i = 0; i < kEvents; ++i) {
    auto ev = NextEvent(*slow);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->ResourceVersion(), std::to_string(i));
  }
  ASSERT_TRUE(wm->Shutdown());
}

// StopWatch ends the stream and its watch; the next StartWatch of the key opens a new one.
TEST_F(WatchManagerTest, StopWatchEndsTheStream) {
  auto wm = NewManager();
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  auto call = api_.WaitCall(0);
  ASSERT_TRUE(wm->StopWatch(kPods, ""));
  ASSERT_TRUE(wm->StopWatch(kPods, ""));  // nothing left to stop
  EXPECT_TRUE(call.body->Closed(true));
  ASSERT_TRUE(rec_.WaitExits(1));

  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  auto again = api_.WaitCall(1);
  again.body->Write(EventLine("ADDED", PodJson("shop", "p", "5")));
  auto ev = NextEvent(*q);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "p");
  ASSERT_TRUE(wm->Shutdown());
}

// When the last subscriber has gone (its queue closed) the stream ends and closes its watch;
// while one is left it goes on.
TEST_F(WatchManagerTest, StreamEndsWhenItsLastSubscriberHasGone) {
  auto wm = NewManager();
  auto a = Queue();
  auto b = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, a));
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, b));
  auto call = api_.WaitCall(0);
  a->Close();
  call.body->Write(EventLine("ADDED", PodJson("shop", "p1", "1")));
  ASSERT_TRUE(NextEvent(*b).has_value());
  EXPECT_EQ(rec_.Exits(), 0u);

  b->Close();
  call.body->Write(EventLine("ADDED", PodJson("shop", "p2", "2")));
  ASSERT_TRUE(rec_.WaitExits(1));
  EXPECT_TRUE(call.body->Closed(true));

  // A new subscriber gets a new stream.
  auto c = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, c));
  api_.WaitCall(1);
  ASSERT_TRUE(wm->Shutdown());
}

// A failed start is retried with doubling pauses while the connection is active, and the
// stream gives up after MaxRetries retries without telling its subscribers.
TEST_F(WatchManagerTest, FailedStartsBackOffAndGiveUp) {
  api_.SetAnswer([](const kube::HttpRequest&, size_t) -> std::optional<Result<kube::HttpResponse>> {
    return StatusResponse(500, "InternalError", "boom");
  });
  WatchManagerConfig config;
  config.MaxRetries = 6;
  auto wm = NewManager(config);
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  ASSERT_TRUE(rec_.WaitExits(1));
  EXPECT_EQ(api_.CallCount(), 7u);
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 2s, 4s, 5s, 5s};
  EXPECT_EQ(rec_.Pauses(), want);
  EXPECT_EQ(q->Size(), 0u);
  // The ended stream left the map: a new subscriber starts anew.
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  api_.WaitCall(7);
  ASSERT_TRUE(wm->Shutdown());
}

// A resource type without a typed watch fails every start without a request.
TEST_F(WatchManagerTest, UnsupportedResourceIsRetriedThenAbandoned) {
  WatchManagerConfig config;
  config.MaxRetries = 3;
  auto wm = NewManager(config);
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), {"apps", "v1", "replicasets"}, "", {}, q));
  ASSERT_TRUE(rec_.WaitExits(1));
  EXPECT_EQ(api_.CallCount(), 0u);
  EXPECT_EQ(rec_.Pauses().size(), 3u);
  ASSERT_TRUE(wm->Shutdown());
}

// While the connection is inactive a failed stream sends nothing and waits for the flag,
// without polling; it retries once the flag is raised.
TEST_F(WatchManagerTest, WaitsForTheConnectionBeforeRetrying) {
  api_.SetAnswer([](const kube::HttpRequest&, size_t index) -> std::optional<Result<kube::HttpResponse>> {
    if (index == 0) return StatusResponse(500, "InternalError", "boom");
    return std::nullopt;
  });
  conn_->SetActive(false);
  auto wm = NewManager();
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  ASSERT_TRUE(rec_.WaitConnectionWaits(1));
  EXPECT_EQ(api_.CallCount(), 1u);
  EXPECT_TRUE(rec_.Pauses().empty());
  // Lowering the flag again wakes nobody.
  conn_->SetActive(false);
  EXPECT_EQ(api_.CallCount(), 1u);
  conn_->SetActive(true);
  auto call = api_.WaitCall(1);
  std::vector<std::chrono::nanoseconds> want = {500ms};
  EXPECT_EQ(rec_.Pauses(), want);
  call.body->Write(EventLine("ADDED", PodJson("shop", "p", "3")));
  ASSERT_TRUE(NextEvent(*q).has_value());
  ASSERT_TRUE(wm->Shutdown());
}

// A watch the agent ends cleanly restarts at once from the last resource version seen; a
// successful start resets the back-off sequence.
TEST_F(WatchManagerTest, CleanEndResumesFromLastResourceVersion) {
  api_.SetAnswer([](const kube::HttpRequest&, size_t index) -> std::optional<Result<kube::HttpResponse>> {
    if (index == 0 || index == 1 || index == 3) return StatusResponse(500, "InternalError", "boom");
    return std::nullopt;
  });
  auto wm = NewManager();
  auto q = Queue();
  kube::ListOptions opts;
  opts.resource_version = "3";
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", opts, q));
  auto first = api_.WaitCall(2);
  EXPECT_EQ(first.query.Get("resourceVersion"), "3");
  first.body->Write(EventLine("ADDED", PodJson("shop", "a", "7")));
  first.body->Write(EventLine("ERROR", StatusJson(500, "InternalError")));  // not terminal, keeps lastRV
  first.body->Write(EventLine("BOOKMARK", PodJson("", "", "9")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextEvent(*q).has_value());
  first.body->End();
  // Call 3 fails, then call 4 streams again from the bookmark's version.
  auto resumed = api_.WaitCall(4);
  EXPECT_EQ(resumed.query.Get("resourceVersion"), "9");
  std::vector<std::chrono::nanoseconds> want = {500ms, 1s, 500ms};
  EXPECT_EQ(rec_.Pauses(), want);
  ASSERT_TRUE(wm->Shutdown());
}

// A 410 on start delivers exactly one synthetic Gone event and ends the stream.
TEST_F(WatchManagerTest, GoneOnStartDeliversOneSyntheticEvent) {
  api_.SetAnswer([](const kube::HttpRequest&, size_t) -> std::optional<Result<kube::HttpResponse>> {
    return StatusResponse(410, "Expired", "too old resource version: 1 (5)");
  });
  auto wm = NewManager();
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
  ASSERT_TRUE(rec_.WaitExits(1));
  EXPECT_EQ(api_.CallCount(), 1u);
  ASSERT_EQ(q->Size(), 1u);
  auto ev = q->TryPop();
  EXPECT_EQ(ev->type, kube::EventType::kError);
  kube::ApiStatus st = kube::ApiStatus::FromJson(ev->object->Doc());
  EXPECT_EQ(st.code, 410);
  EXPECT_EQ(st.reason, "Gone");
  EXPECT_EQ(st.message,
            "Watch stream for /v1, Resource=pods in namespace  failed: Failed to start watch with expired resource "
            "version. ForceRelistOnFailure is enabled, forcing a re-list.");
  EXPECT_TRUE(rec_.Pauses().empty());
  ASSERT_TRUE(wm->Shutdown());
}

// An ERROR event with a 410 Status and reason Gone or Expired ends the stream after its
// subscribers got it; a 410 with another reason does not.
TEST_F(WatchManagerTest, GoneEventsEndTheStream) {
  struct Case {
    std::string reason;
    bool terminal;
  };
  for (const Case& c : {Case{"Gone", true}, Case{"Expired", true}, Case{"BadRequest", false}}) {
    SCOPED_TRACE(c.reason);
    FakeApi api;
    Recorder rec;
    auto wm = *NewWatchManager(api.Client(), conn_, std::nullopt, rec.Hooks(), executor_);
    auto q = Queue();
    ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
    auto call = api.WaitCall(0);
    call.body->Write(EventLine("ADDED", PodJson("shop", "a", "7")));
    call.body->Write(EventLine("ERROR", StatusJson(410, c.reason)));
    ASSERT_TRUE(NextEvent(*q).has_value());
    auto err = NextEvent(*q);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->type, kube::EventType::kError);
    EXPECT_EQ(kube::ApiStatus::FromJson(err->object->Doc()).reason, c.reason);
    if (c.terminal) {
      ASSERT_TRUE(rec.WaitExits(1));
      EXPECT_TRUE(call.body->Closed(true));
      EXPECT_EQ(api.CallCount(), 1u);
      // The next stream of the key starts from the subscriber's options, not the old version.
      ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q));
      EXPECT_EQ(api.WaitCall(1).query.Get("resourceVersion"), "");
    } else {
      call.body->Write(EventLine("ADDED", PodJson("shop", "b", "8")));
      auto next = NextEvent(*q);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->object->Name(), "b");
      EXPECT_EQ(rec.Exits(), 0u);
    }
    ASSERT_TRUE(wm->Shutdown());
  }
}

// With ForceRelistOnFailure a clean end or a failed start ends the stream with a Gone event.
TEST_F(WatchManagerTest, ForceRelistOnFailure) {
  WatchManagerConfig config;
  config.ForceRelistOnFailure = true;
  api_.SetAnswer([](const kube::HttpRequest&, size_t index) -> std::optional<Result<kube::HttpResponse>> {
    if (index == 1) return StatusResponse(500, "InternalError", "boom");
    return std::nullopt;
  });
  auto wm = NewManager(config);
  auto q = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "shop", {}, q));
  api_.WaitCall(0).body->End();
  ASSERT_TRUE(rec_.WaitExits(1));
  auto ev = NextEvent(*q);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(kube::ApiStatus::FromJson(ev->object->Doc()).message,
            "Watch stream for /v1, Resource=pods in namespace shop failed: Watch stopped cleanly. "
            "ForceRelistOnFailure is enabled, forcing a re-list.");

  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "shop", {}, q));
  ASSERT_TRUE(rec_.WaitExits(2));
  ev = NextEvent(*q);
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(kube::ApiStatus::FromJson(ev->object->Doc()).message.find("failed: Failed to start watch."),
            std::string::npos);
  EXPECT_TRUE(rec_.Pauses().empty());
  ASSERT_TRUE(wm->Shutdown());
}

// An old stream that ends after a newer one of the same key took its place leaves the newer
// one in the manager.
TEST_F(WatchManagerTest, OldStreamEndingKeepsTheNewerOne) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false;
  bool released = false;
  api_.SetAnswer([&](const kube::HttpRequest&, size_t index) -> std::optional<Result<kube::HttpResponse>> {
    if (index != 0) return std::nullopt;
    std::unique_lock lk(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lk, [&] { return released; });
    return std::nullopt;
  });
  auto wm = NewManager();
  auto q1 = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q1));
  {
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return entered; });
  }
  // The first stream is still opening its watch when it is stopped and replaced.
  ASSERT_TRUE(wm->StopWatch(kPods, ""));
  auto q2 = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q2));
  auto second = api_.WaitCall(1);
  {
    std::lock_guard lk(gate_mu);
    released = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(rec_.WaitExits(1));

  // A third subscriber joins the second stream instead of opening another watch.
  auto q3 = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, q3));
  second.body->Write(EventLine("ADDED", PodJson("shop", "p", "4")));
  ASSERT_TRUE(NextEvent(*q2).has_value());
  ASSERT_TRUE(NextEvent(*q3).has_value());
  EXPECT_EQ(api_.CallCount(), 2u);
  EXPECT_EQ(q1->Size(), 0u);
  ASSERT_TRUE(wm->Shutdown());
}

// Shutdown ends every stream, wherever it waits, and returns once none runs any more.
TEST_F(WatchManagerTest, ShutdownJoinsEveryThread) {
  api_.SetAnswer([](const kube::HttpRequest& req, size_t) -> std::optional<Result<kube::HttpResponse>> {
    if (req.url.path.find("/jobs") != std::string::npos) return StatusResponse(500, "InternalError", "boom");
    return std::nullopt;
  });
  rec_.BlockPauses();
  auto wm = NewManager();
  // Watching.
  auto pods = Queue();
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, pods));
  auto call = api_.WaitCall(0);
  // A subscriber that never reads, with hand-overs waiting for it.
  auto stuck = Queue(1);
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, stuck));
  for (int i = 0; i < 5; ++i) call.body->Write(EventLine("ADDED", PodJson("shop", "p", std::to_string(i))));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(NextEvent(*pods).has_value());
  // Backing off after a failure.
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kJobs, "", {}, Queue()));
  ASSERT_TRUE(rec_.WaitPauses(1));
  // Waiting for the connection.
  conn_->SetActive(false);
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kJobs, "shop", {}, Queue()));
  ASSERT_TRUE(rec_.WaitConnectionWaits(1));

  ASSERT_TRUE(wm->Shutdown());
  EXPECT_EQ(rec_.Exits(), 3u);
  EXPECT_TRUE(call.body->Closed());
  auto after = wm->StartWatch(Context::Background(), kPods, "", {}, pods);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "watch manager is stopped");
  ASSERT_TRUE(wm->Shutdown());
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Streams are callbacks and timers on the executor: watching, backing off and waiting for the
// connection start no thread, however many streams there are.
TEST_F(WatchManagerTest, StreamsStartNoThreads) {
  api_.SetAnswer([](const kube::HttpRequest& req, size_t) -> std::optional<Result<kube::HttpResponse>> {
    if (req.url.path.find("/jobs") != std::string::npos) return StatusResponse(500, "InternalError", "boom");
    return std::nullopt;
  });
  rec_.BlockPauses();
  auto wm = NewManager();
  const size_t before = ProcessThreads();
  constexpr int kStreams = 40;
  std::vector<std::shared_ptr<WatchEventQueue>> queues;
  for (int i = 0; i < kStreams; ++i) {
    queues.push_back(Queue(1));
    ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "ns" + std::to_string(i), {}, queues.back()));
  }
  for (int i = 0; i < kStreams; ++i) {
    auto call = api_.WaitCall(i);
    // Subscribers that do not read: the hand-overs wait without a thread.
    for (int e = 0; e < 3; ++e) call.body->Write(EventLine("ADDED", PodJson("shop", "p", std::to_string(e))));
  }
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kJobs, "", {}, Queue()));
  ASSERT_TRUE(rec_.WaitPauses(1));
  conn_->SetActive(false);
  ASSERT_TRUE(wm->StartWatch(Context::Background(), kJobs, "shop", {}, Queue()));
  ASSERT_TRUE(rec_.WaitConnectionWaits(1));
  // None started (one left by an earlier test may have ended meanwhile).
  EXPECT_LE(ProcessThreads(), before);
  // Every event still reaches its slow subscriber, in order.
  for (const auto& q : queues) {
    for (int e = 0; e < 3; ++e) {
      auto ev = NextEvent(*q);
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->object->ResourceVersion(), std::to_string(e));
    }
  }
  ASSERT_TRUE(wm->Shutdown());
  EXPECT_EQ(rec_.Exits(), static_cast<size_t>(kStreams + 2));
}

// Dropping the last reference to a manager stops and joins its streams too.
TEST_F(WatchManagerTest, DestructionJoinsStreams) {
  {
    auto wm = NewManager();
    ASSERT_TRUE(wm->StartWatch(Context::Background(), kPods, "", {}, Queue()));
    api_.WaitCall(0);
  }
  EXPECT_EQ(rec_.Exits(), 1u);
}

// The log lines a failing stream writes, with the texts the operators search for.
class WatchManagerLogTest : public WatchManagerTest {
 protected:
  void SetUp() override {
    WatchManagerTest::SetUp();
    quiet_.reset();
    log_.emplace();
    ASSERT_TRUE(log_->Ok());
  }
  void TearDown() override { log_.reset(); }
  std::vector<Json> Entries() const { return log_->All(); }
  std::optional<velka::testing::LogCapture> log_;
};

TEST_F(WatchManagerLogTest, UnsupportedResourceErrorTexts) {
  WatchManagerConfig config;
  config.MaxRetries = 1;
  auto wm = NewManager(config);
  ASSERT_TRUE(wm->StartWatch(Context::Background(), {"apps", "v1", "replicasets"}, "", {}, Queue()));
  ASSERT_TRUE(rec_.WaitExits(1));
  ASSERT_TRUE(wm->Shutdown());

  const std::string wrapped =
      "failed to start watch for apps/v1, Resource=replicasets in namespace : unsupported watch for resource "
      "apps/v1, Resource=replicasets";
  std::vector<std::string> msgs;
  bool saw_max = false;
  bool saw_retry = false;
  for (const auto& e : Entries()) {
    std::string msg = e.value("msg", "");
    if (!msg.starts_with("[Watch")) continue;
    msgs.push_back(msg);
    EXPECT_EQ(e.value("logger", ""), "kubernetes.refactor_plan.watchManager") << msg;
    if (msg == "[Watch stream] Max retries exceeded, terminating watch.") {
      saw_max = true;
      EXPECT_EQ(e.value("error", ""), wrapped);
      EXPECT_EQ(e.value("gvr", ""), "apps/v1, Resource=replicasets");
    }
    if (msg == "[Watch stream] Retrying watch") {
      saw_retry = true;
      EXPECT_EQ(e.value("backoff", ""), "500ms");
    }
  }
  EXPECT_TRUE(saw_max);
  EXPECT_TRUE(saw_retry);
  for (const char* m : {"[Watch stream] starting watch in StartWatch", "[Watch stream] starting watch",
                        "[Watch stream] Failed to start watch",
                        "[Watch stream] Watch failed, checking connection status before retry.",
                        "[Watch stream] Connection is active, proceeding with retry.", "[Watch Manager] Removed stream",
                        "[Watch stream] run() loop exited and stream cleaned up"}) {
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << m;
  }
}

}  // namespace
}  // namespace velka::kclient
