#include "kubernetes/client/watch/list_watch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/store/store.h"
#include "kubernetes/client/watch/fake_api_test_util.h"
#include "shared/executor/executor.h"
#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/informer.h"
#include "shared/base/json.h"
#include "shared/logger/logger.h"

namespace velka::kclient {
namespace {

using namespace std::chrono_literals;
using watchtest::EventLine;
using watchtest::FakeApi;
using watchtest::PodJson;

const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};

// A store in memory, one map per resource type, listed in key order.
class MemoryStore final : public Store {
 public:
  Status Cleanup() override { return Ok(); }
  Status Delete(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) override {
    std::lock_guard lk(mu_);
    auto& b = buckets_[gvr.String()];
    if (b.erase(StoreKey(ns, name)) == 0) return Fail("key not found");
    return Ok();
  }
  Result<std::vector<std::string>> List(const GroupVersionResource& gvr, std::string_view ns) override {
    std::lock_guard lk(mu_);
    ++lists_;
    if (fail_list_) return Fail("boom");
    std::vector<std::string> out;
    for (const auto& [key, value] : buckets_[gvr.String()]) {
      if (ns.empty() || key.starts_with(std::string(ns) + "/")) out.push_back(value);
    }
    return out;
  }
  Status Put(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
             std::string_view data) override {
    std::lock_guard lk(mu_);
    if (name == fail_put_name_) return Fail("disk full");
    buckets_[gvr.String()][StoreKey(ns, name)] = std::string(data);
    return Ok();
  }
  Result<std::vector<std::string>> Keys(const GroupVersionResource& gvr, std::string_view ns) override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [key, value] : buckets_[gvr.String()]) {
      if (ns.empty() || key.starts_with(std::string(ns) + "/")) out.push_back(key);
    }
    return out;
  }

  std::map<std::string, std::string> Bucket(const GroupVersionResource& gvr) {
    std::lock_guard lk(mu_);
    return buckets_[gvr.String()];
  }
  void FailList() { fail_list_ = true; }
  // How many times the store was read.
  size_t Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  void FailPutOf(std::string name) { fail_put_name_ = std::move(name); }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  bool fail_list_ = false;
  std::string fail_put_name_;
  size_t lists_ = 0;
};

// A watch manager that records what it is asked.
class RecordingWatchManager final : public WatchManager {
 public:
  struct Call {
    kube::GroupVersionResource gvr;
    std::string ns;
    kube::ListOptions opts;
    std::shared_ptr<WatchEventQueue> queue;
  };
  Status Shutdown() override { return Ok(); }
  Status StartWatch(const Context&, const kube::GroupVersionResource& gvr, const std::string& ns,
                    const kube::ListOptions& opts, std::shared_ptr<WatchEventQueue> queue) override {
    std::lock_guard lk(mu);
    calls.push_back({gvr, ns, opts, std::move(queue)});
    if (stopped) return Fail("watch manager is stopped");
    return Ok();
  }
  Status StopWatch(const kube::GroupVersionResource&, const std::string&) override { return Ok(); }

  std::mutex mu;
  std::vector<Call> calls;
  bool stopped = false;
};

Json Pod(std::string_view ns, std::string_view name, std::string_view rv = "1") {
  return watchtest::PodJson(ns, name, rv);
}

kube::ObjectPtr Obj(const Json& doc) { return *kube::Object::FromJson(doc); }

class ListWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(crd::client::RegisterCustomKinds());
    delegate_ = std::make_shared<kube::ListWatchFuncs>(
        [this](const Context&, const kube::ListOptions& opts) -> Result<kube::ObjectList> {
          std::lock_guard lk(mu_);
          list_calls_.push_back(opts);
          if (live_.empty()) return Fail("agent unreachable");
          auto page = live_.front();
          if (live_.size() > 1) live_.erase(live_.begin());
          return page;
        },
        [](const Context&, const kube::ListOptions&) -> Result<std::unique_ptr<kube::Watcher>> {
          return Fail("not used");
        });
  }

  std::shared_ptr<WatchManagerListWatch> NewLW(const kube::GroupVersionResource& gvr, const kube::KindInfo* kind,
                                               std::shared_ptr<WatchManager> wm = nullptr, std::string ns = "") {
    return NewWatchManagerListWatch(wm ? wm : wm_, cache_, delegate_, conn_, gvr, std::move(ns), kind);
  }

  void AddLivePage(std::vector<Json> items, std::string rv, std::string next = "") {
    kube::ObjectList page;
    page.api_version = "v1";
    page.kind = "PodList";
    page.metadata.resource_version = std::move(rv);
    page.metadata.continue_token = std::move(next);
    for (auto& i : items) page.items.push_back(Obj(i));
    std::lock_guard lk(mu_);
    live_.push_back(std::move(page));
  }

  void Stash(const kube::GroupVersionResource& gvr, std::string_view ns, std::string_view name, const Json& doc) {
    ASSERT_TRUE(store_->Put(gvr, ns, name, DumpJson(doc)));
  }

  size_t ListCalls() {
    std::lock_guard lk(mu_);
    return list_calls_.size();
  }

  // Made first and gone last: the managers of a test run on it.
  std::shared_ptr<exec::Executor> executor_ = std::make_shared<exec::Executor>(2);
  watchtest::QuietLogs quiet_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::shared_ptr<SharedCache> cache_ = NewSharedCache(store_);
  std::shared_ptr<ConnectionManager> conn_ = kclient::NewManager();
  std::shared_ptr<RecordingWatchManager> wm_ = std::make_shared<RecordingWatchManager>();
  std::shared_ptr<kube::ListerWatcher> delegate_;
  std::mutex mu_;
  std::vector<kube::ObjectList> live_;
  std::vector<kube::ListOptions> list_calls_;
};

TEST_F(ListWatchTest, EmptyStoreGivesAnEmptyListOfTheKind) {
  struct Case {
    kube::GroupVersionResource gvr;
    const kube::KindInfo* kind;
    std::string api_version;
    std::string list_kind;
  };
  std::vector<Case> cases = {
      {kPods, &kube::kinds::Pod(), "v1", "PodList"},
      {{"batch", "v1", "jobs"}, &kube::kinds::Job(), "batch/v1", "JobList"},
      {{"storage.k8s.io", "v1", "storageclasses"}, &kube::kinds::StorageClass(), "storage.k8s.io/v1",
       "StorageClassList"},
      {{"agent.quillmesh", "v1alpha1", "databaseclusters"}, &crd::client::kinds::DatabaseCluster(),
       "agent.quillmesh/v1alpha1", "DatabaseClusterList"},
      {{"example.com", "v1", "widgets"}, nullptr, "example.com/v1", "UnstructuredList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gvr.String());
    auto lw = NewLW(c.gvr, c.kind);
    auto list = lw->List(Context::Background(), {});
    ASSERT_TRUE(list.has_value()) << list.error().Message();
    EXPECT_EQ(list->api_version, c.api_version);
    EXPECT_EQ(list->kind, c.list_kind);
    EXPECT_EQ(list->metadata.resource_version, "0");
    EXPECT_TRUE(list->items.empty());
  }
  EXPECT_EQ(ListCalls(), 0u);
}

// While the connection is inactive the list comes from the store as typed objects, whatever
// the options select.
TEST_F(ListWatchTest, InactiveConnectionListsTypedObjectsFromTheStore) {
  Stash(kPods, "shop", "a", Pod("shop", "a"));
  Json b = Pod("shop", "b");
  b["metadata"]["labels"] = {{"app", "web"}};
  Stash(kPods, "shop", "b", b);
  Stash(kNamespaces, "", "shop", Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "shop"}}}});

  auto pods = NewLW(kPods, &kube::kinds::Pod());
  kube::ListOptions opts;
  opts.label_selector = "app=db";
  auto list = pods->List(Context::Background(), opts);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->kind, "PodList");
  EXPECT_EQ(list->metadata.resource_version, "1");
  ASSERT_EQ(list->items.size(), 2u);
  for (const auto& item : list->items) EXPECT_EQ(item->Typed(), &kube::kinds::Pod());
  EXPECT_EQ(list->items[0]->Name(), "a");
  EXPECT_EQ(list->items[1]->Name(), "b");

  auto nss = NewLW(kNamespaces, &kube::kinds::Namespace());
  auto ns_list = nss->List(Context::Background(), {});
  ASSERT_TRUE(ns_list.has_value());
  EXPECT_EQ(ns_list->kind, "NamespaceList");
  ASSERT_EQ(ns_list->items.size(), 1u);
  EXPECT_EQ(ns_list->items[0]->Typed(), &kube::kinds::Namespace());

  // A list-watch of one namespace reads only that namespace's entries.
  Stash(kPods, "other", "c", Pod("other", "c"));
  auto shop_only = NewLW(kPods, &kube::kinds::Pod(), nullptr, "shop");
  EXPECT_EQ(shop_only->List(Context::Background(), {})->items.size(), 2u);
  EXPECT_EQ(ListCalls(), 0u);
}

TEST_F(ListWatchTest, StoreListFailures) {
  auto no_store =
      NewWatchManagerListWatch(wm_, NewSharedCache(nullptr), delegate_, conn_, kPods, "", &kube::kinds::Pod());
  auto none = no_store->List(Context::Background(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "persistent store is not configured");

  ASSERT_TRUE(store_->Put(kPods, "shop", "bad", "not json"));
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto bad = lw->List(Context::Background(), {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to unmarshal cached item: ")) << bad.error().Message();

  store_->FailList();
  auto failed = lw->List(Context::Background(), {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "failed to list from store: boom");
}

// A live list that fails while connected falls back to the store.
TEST_F(ListWatchTest, FailedLiveListFallsBackToTheStore) {
  conn_->SetActive(true);
  Stash(kPods, "shop", "a", Pod("shop", "a"));
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto list = lw->List(Context::Background(), {});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(list->metadata.resource_version, "1");
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0]->Typed(), &kube::kinds::Pod());
}

// A live list is returned as the agent gave it and written into the store; once the list is
// complete, stored objects that it no longer holds are dropped.
TEST_F(ListWatchTest, LiveListHydratesTheStore) {
  conn_->SetActive(true);
  Stash(kPods, "shop", "gone", Pod("shop", "gone"));
  Stash(kPods, "shop", "a", Pod("shop", "a", "1"));
  AddLivePage({Pod("shop", "a", "7"), Pod("shop", "b", "8")}, "9");
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  kube::ListOptions opts;
  opts.limit = 500;
  opts.resource_version = "0";
  auto list = lw->List(Context::Background(), opts);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->metadata.resource_version, "9");
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0]->Typed(), nullptr);  // as the agent's API gave it
  EXPECT_EQ(list_calls_[0].limit, 500);

  auto bucket = store_->Bucket(kPods);
  ASSERT_EQ(bucket.size(), 2u);
  EXPECT_EQ(bucket["shop/a"], list->items[0]->Text());
  EXPECT_EQ(bucket["shop/b"], list->items[1]->Text());
  EXPECT_FALSE(bucket.contains("shop/gone"));
}

// Entries are dropped only after the last page of an unfiltered list that was paged through
// from its first page.
TEST_F(ListWatchTest, PruningWaitsForACompleteList) {
  conn_->SetActive(true);
  Stash(kPods, "shop", "gone", Pod("shop", "gone"));
  auto lw = NewLW(kPods, &kube::kinds::Pod());

  // Page 1 of 2.
  AddLivePage({Pod("shop", "a")}, "9", "c1");
  AddLivePage({Pod("shop", "b")}, "", "");
  kube::ListOptions opts;
  opts.limit = 1;
  ASSERT_TRUE(lw->List(Context::Background(), opts));
  EXPECT_TRUE(store_->Bucket(kPods).contains("shop/gone"));
  // Page 2 asks for the token of page 1: the list is complete.
  opts.continue_token = "c1";
  ASSERT_TRUE(lw->List(Context::Background(), opts));
  auto bucket = store_->Bucket(kPods);
  EXPECT_FALSE(bucket.contains("shop/gone"));
  EXPECT_TRUE(bucket.contains("shop/a"));
  EXPECT_TRUE(bucket.contains("shop/b"));

  // A last page whose first pages this list-watch did not see prunes nothing.
  Stash(kPods, "shop", "gone", Pod("shop", "gone"));
  ASSERT_TRUE(lw->List(Context::Background(), opts));
  EXPECT_TRUE(store_->Bucket(kPods).contains("shop/gone"));

  // Neither does a filtered list.
  kube::ListOptions filtered;
  filtered.label_selector = "app=web";
  ASSERT_TRUE(lw->List(Context::Background(), filtered));
  EXPECT_TRUE(store_->Bucket(kPods).contains("shop/gone"));
}

// The store is read once: while the connection stays down, later lists (the informer's after a
// failed watch) wait for it instead of reading the whole bucket again, then list live.
TEST_F(ListWatchTest, OfflineListsReadTheStoreOnceThenWaitForTheConnection) {
  Stash(kPods, "shop", "a", Pod("shop", "a"));
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto first = lw->List(Context::Background(), {});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(store_->Lists(), 1u);

  // A waiting list ends with its context.
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::thread canceller([cancel] { cancel(); });
    auto again = lw->List(ctx, {});
    canceller.join();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Message(), "context canceled");
  }
  EXPECT_EQ(store_->Lists(), 1u);
  EXPECT_EQ(ListCalls(), 0u);

  // The connection comes back: the waiting list is the live one.
  AddLivePage({Pod("shop", "a", "7"), Pod("shop", "b", "8")}, "9");
  Result<kube::ObjectList> live = Fail("not listed");
  std::thread lister([&] { live = lw->List(Context::Background(), {}); });
  conn_->SetActive(true);
  lister.join();
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  EXPECT_EQ(live->metadata.resource_version, "9");
  EXPECT_EQ(live->items.size(), 2u);
  EXPECT_EQ(ListCalls(), 1u);
  EXPECT_EQ(store_->Lists(), 1u);
}

// A put that fails is logged; the others are written and the live list is returned.
TEST_F(ListWatchTest, FailedHydrationDoesNotFailTheList) {
  conn_->SetActive(true);
  store_->FailPutOf("a");
  AddLivePage({Pod("shop", "a"), Pod("shop", "b")}, "9");
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto list = lw->List(Context::Background(), {});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->items.size(), 2u);
  auto bucket = store_->Bucket(kPods);
  EXPECT_FALSE(bucket.contains("shop/a"));
  EXPECT_TRUE(bucket.contains("shop/b"));
}

// Watch subscribes the list-watch's queue to the manager's stream of its gvr and namespace and
// stamps every object but a Status with the informer's kind.
TEST_F(ListWatchTest, WatchSubscribesAndStampsKinds) {
  auto lw = NewLW({"agent.quillmesh", "v1alpha1", "databaseclusters"}, &crd::client::kinds::DatabaseCluster(),
                  nullptr, "shop");
  EXPECT_TRUE(lw->IsWatchListSemanticsUnSupported());
  EXPECT_EQ(lw->EventQueue()->Capacity(), 100u);
  kube::ListOptions opts;
  opts.resource_version = "1";
  auto w = lw->Watch(Context::Background(), opts);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(wm_->calls.size(), 1u);
  EXPECT_EQ(wm_->calls[0].gvr.resource, "databaseclusters");
  EXPECT_EQ(wm_->calls[0].ns, "shop");
  EXPECT_EQ(wm_->calls[0].opts.resource_version, "1");
  EXPECT_EQ(wm_->calls[0].queue, lw->EventQueue());

  auto q = lw->EventQueue();
  Json bare = {{"metadata", {{"name", "c1"}, {"namespace", "shop"}}}};
  ASSERT_TRUE(q->TryPush({kube::EventType::kAdded, Obj(bare)}));
  ASSERT_TRUE(q->TryPush({kube::EventType::kError, Obj(watchtest::StatusJson(410, "Gone"))}));
  ASSERT_TRUE(q->TryPush({kube::EventType::kBookmark, nullptr}));

  auto ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->APIVersion(), "agent.quillmesh/v1alpha1");
  EXPECT_EQ(ev->object->Kind(), "DatabaseCluster");
  EXPECT_EQ(ev->object->Name(), "c1");
  ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->object->IsStatus());
  EXPECT_EQ(ev->object->Kind(), "Status");
  ev = (*w)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kube::EventType::kBookmark);
  EXPECT_EQ(ev->object, nullptr);
  (*w)->Stop();
  EXPECT_FALSE((*w)->Next().has_value());
}

// A second Watch stops the first (whose result queue ends) and events go on through the new one.
TEST_F(ListWatchTest, SecondWatchReplacesTheFirst) {
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto first = lw->Watch(Context::Background(), {});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(lw->EventQueue()->TryPush({kube::EventType::kAdded, Obj(Pod("shop", "a"))}));
  ASSERT_TRUE((*first)->Next().has_value());

  auto second = lw->Watch(Context::Background(), {});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE((*first)->Next().has_value());
  ASSERT_TRUE(lw->EventQueue()->TryPush({kube::EventType::kAdded, Obj(Pod("shop", "b"))}));
  auto ev = (*second)->Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->object->Name(), "b");
  EXPECT_EQ(wm_->calls.size(), 2u);
  EXPECT_EQ(wm_->calls[1].queue, wm_->calls[0].queue);
}

TEST_F(ListWatchTest, FailedStartWatchFailsWatch) {
  wm_->stopped = true;
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto w = lw->Watch(Context::Background(), {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "failed to start resilient watch via WatchManager: watch manager is stopped");
}

// The subscriber queue holds 100 events for the informer: with nobody reading, the 101st is
// refused (the stream keeps it back without waiting), and the informer's watch takes them all,
// in order, straight from the queue.
TEST_F(ListWatchTest, SubscriberQueueHoldsOneHundredEvents) {
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto w = lw->Watch(Context::Background(), {});
  ASSERT_TRUE(w.has_value());
  auto q = lw->EventQueue();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(q->TryPush({kube::EventType::kAdded, Obj(Pod("shop", "p" + std::to_string(i)))}));
  EXPECT_FALSE(q->TryPush({kube::EventType::kAdded, Obj(Pod("shop", "x"))}));
  for (int i = 0; i < 100; ++i) {
    auto ev = (*w)->Next();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->object->Name(), "p" + std::to_string(i));
  }
  EXPECT_EQ(q->Size(), 0u);
  // A stopped watch takes nothing more from the queue.
  ASSERT_TRUE(q->TryPush({kube::EventType::kAdded, Obj(Pod("shop", "kept"))}));
  (*w)->Stop();
  EXPECT_FALSE((*w)->Next().has_value());
  EXPECT_EQ(q->Size(), 1u);
}

TEST_F(ListWatchTest, DestructionClosesTheSubscriberQueue) {
  auto lw = NewLW(kPods, &kube::kinds::Pod());
  auto q = lw->EventQueue();
  auto w = lw->Watch(Context::Background(), {});
  ASSERT_TRUE(w.has_value());
  lw.reset();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE((*w)->Next().has_value());
}

// An informer over the list-watch and a real watch manager: it lists live, watches from the
// list's version through the shared stream, gets stamped objects, and lists again after a 410.
TEST_F(ListWatchTest, InformerListsAndWatchesThroughTheManager) {
  FakeApi api;
  auto wm = NewWatchManager(api.Client(), conn_, std::nullopt, {}, executor_);
  ASSERT_TRUE(wm.has_value());
  conn_->SetActive(true);
  AddLivePage({Pod("shop", "a", "5")}, "5");
  auto lw = NewLW(kPods, &kube::kinds::Pod(), *wm);
  kube::SharedIndexInformer informer(lw, kube::NamespaceIndexers(), kube::InformerOptions{.name = "pods"});
  std::jthread runner([&](std::stop_token st) { informer.Run(st); });

  auto call = api.WaitCall(0);
  EXPECT_EQ(call.path, "/api/v1/pods");
  EXPECT_EQ(call.query.Get("resourceVersion"), "5");
  EXPECT_TRUE(informer.HasSynced());
  Json bare = {{"metadata", {{"name", "b"}, {"namespace", "shop"}, {"resourceVersion", "6"}}}};
  call.body->Write(EventLine("ADDED", bare));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!informer.GetIndexer()->GetByKey("shop/b") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto b = informer.GetIndexer()->GetByKey("shop/b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Kind(), "Pod");
  EXPECT_EQ(b->APIVersion(), "v1");

  // The expired version ends the stream; the informer lists again and joins a new stream.
  call.body->Write(EventLine("ERROR", watchtest::StatusJson(410, "Expired")));
  auto again = api.WaitCall(1);
  EXPECT_GE(ListCalls(), 2u);
  EXPECT_TRUE(call.body->Closed(true));
  runner.request_stop();
  runner.join();
  ASSERT_TRUE((*wm)->Shutdown());
  EXPECT_TRUE(again.body->Closed(true));
}

// Many informers' watches against one manager, with stops and a shutdown in between: the
// list-watch's lock is always taken before the manager's.
TEST_F(ListWatchTest, ConcurrentWatchesStopsAndShutdown) {
  FakeApi api;
  auto wm = NewWatchManager(api.Client(), conn_, std::nullopt, {}, executor_);
  ASSERT_TRUE(wm.has_value());
  std::vector<std::shared_ptr<WatchManagerListWatch>> lws;
  for (int i = 0; i < 4; ++i) lws.push_back(NewLW(kPods, &kube::kinds::Pod(), *wm));
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (auto& lw : lws) {
    threads.emplace_back([&go, lw] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) {
        auto w = lw->Watch(Context::Background(), {});
        if (!w) return;
        (*w)->Stop();
      }
    });
  }
  threads.emplace_back([&go, &wm] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 50; ++i) (void)(*wm)->StopWatch(kPods, "");
  });
  go = true;
  threads.clear();
  ASSERT_TRUE((*wm)->Shutdown());
  auto w = lws[0]->Watch(Context::Background(), {});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "failed to start resilient watch via WatchManager: watch manager is stopped");
}

}  // namespace
}  // namespace velka::kclient
