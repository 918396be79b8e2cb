#include "kubernetes/client/informer/factory.h"

#include <dirent.h>

#include <algorithm>
#include <tuple>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/testing/fake_transport.h"
#include "kubernetes/testing/memory_store.h"
#include "shared/base/json.h"
#include "shared/kvstore/jetstream.h"
#include "shared/testing/nats_test_server.h"

namespace velka::kclient {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kJobs{"batch", "v1", "jobs"};

std::string PodJson(const std::string& ns, const std::string& name, const std::string& rv) {
  return DumpJson(Json{{"apiVersion", "v1"},
                       {"kind", "Pod"},
                       {"metadata", {{"name", name}, {"namespace", ns}, {"resourceVersion", rv}}}});
}

// A watch manager that records subscriptions; the test plays the shared streams.
class FakeWatchManager : public WatchManager {
 public:
  Status Shutdown() override { return Ok(); }
  Status StartWatch(const Context&, const kube::GroupVersionResource& gvr, const std::string& ns,
                    const kube::ListOptions&, std::shared_ptr<WatchEventQueue> queue) override {
    std::lock_guard lk(mu_);
    queues_[StreamKey(gvr, ns)] = std::move(queue);
    ++starts_[StreamKey(gvr, ns)];
    cv_.notify_all();
    return Ok();
  }
  Status StopWatch(const kube::GroupVersionResource&, const std::string&) override { return Ok(); }

  // The queue subscribed to (gvr, ns), waiting for the subscription.
  std::shared_ptr<WatchEventQueue> Subscriber(const kube::GroupVersionResource& gvr, const std::string& ns = "") {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queues_.contains(StreamKey(gvr, ns)); });
    return queues_[StreamKey(gvr, ns)];
  }

  // Waits until watches of (gvr, all namespaces) have been started `n` times.
  void WaitStarts(const kube::GroupVersionResource& gvr, int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return starts_[StreamKey(gvr, "")] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<WatchEventQueue>> queues_;
  std::map<std::string, int> starts_;
};

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::RestConfig config;
    config.host = "http://localhost:00000";
    config.transport = transport_;
    auto client = NewClient(&config);
    ASSERT_TRUE(client);
    client_ = *client;
    auto factory = NewSharedInformerFactoryWithWatchManager(client_, wm_, cache_, conn_, std::chrono::seconds(0),
                                                            FactoryOptions{std::chrono::milliseconds(1)});
    ASSERT_TRUE(factory);
    factory_ = *factory;
  }

  // The live API: every pod list answers with the pods in `live_pods_`.
  Result<kube::HttpResponse> Answer(const kube::HttpRequest& req) {
    if (req.url.path != "/api/v1/pods") return kube::testing::MakeResponse(404, R"({"kind":"Status","code":404})");
    std::lock_guard lk(mu_);
    std::string items;
    for (const auto& p : live_pods_) items += (items.empty() ? "" : ",") + p;
    return kube::testing::MakeResponse(
        200, R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"10"},"items":[)" + items + "]}");
  }

  static bool Synced(const SyncResult& r, const kube::GroupVersionResource& gvr) {
    auto it = r.find(gvr);
    return it != r.end() && it->second;
  }

  SyncResult WaitSynced() {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    return factory_->WaitForCacheSync(ctx);
  }

  std::mutex mu_;
  std::vector<std::string> live_pods_;
  std::shared_ptr<kube::testing::FakeTransport> transport_ = std::make_shared<kube::testing::FakeTransport>(
      [this](const kube::HttpRequest& req) { return Answer(req); });
  std::shared_ptr<SharedClient> client_;
  std::shared_ptr<FakeWatchManager> wm_ = std::make_shared<FakeWatchManager>();
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<SharedCache> cache_ = NewSharedCache(store_);
  std::shared_ptr<ConnectionManager> conn_ = NewManager();
  std::shared_ptr<SharedInformerFactory> factory_;
};

TEST_F(FactoryTest, ConstructorChecksItsPartsInOrder) {
  auto r = NewSharedInformerFactoryWithWatchManager(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(r.error().Message(), "client cannot be nil");
  r = NewSharedInformerFactoryWithWatchManager(client_, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(r.error().Message(), "watchManager cannot be nil");
  r = NewSharedInformerFactoryWithWatchManager(client_, wm_, nullptr, nullptr, {});
  EXPECT_EQ(r.error().Message(), "sharedCache cannot be nil");
  r = NewSharedInformerFactoryWithWatchManager(client_, wm_, cache_, nullptr, {});
  EXPECT_EQ(r.error().Message(), "connectionManager cannot be nil");
}

TEST_F(FactoryTest, OneInformerPerResourceMadeOnFirstUse) {
  auto a = factory_->CoreV1().Pods().Informer();
  auto b = factory_->CoreV1().Pods().Informer();
  EXPECT_EQ(a, b);
  EXPECT_EQ(factory_->InformerFor(kPods, nullptr), a);
  // A lister makes its informer too.
  auto jobs = factory_->BatchV1().Jobs().Lister();
  EXPECT_EQ(factory_->InformerFor(kJobs, nullptr)->GetIndexer(), jobs.GetIndexer());
  EXPECT_EQ(jobs.Resource(), (kube::GroupResource{"batch", "job"}));
  auto clusters = factory_->AgentV1alpha1().DatabaseClusters().Lister();
  EXPECT_EQ(factory_->InformerFor(crd::client::kinds::DatabaseCluster().GVR(), nullptr)->GetIndexer().get(),
            factory_->AgentV1alpha1().DatabaseClusters().Informer()->GetIndexer().get());
  EXPECT_TRUE(clusters.List(kube::Selector::Everything()).empty());
  EXPECT_EQ(factory_->StorageV1().StorageClasses().Lister().Resource(),
            (kube::GroupResource{"storage.k8s.io", "storageclass"}));
  // Nothing runs before Start.
  EXPECT_FALSE(a->HasSynced());
  EXPECT_EQ(store_->lists(), 0);
}

TEST_F(FactoryTest, OfflineInformersFillFromTheStore) {
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", PodJson("shop", "web-1", "3")));
  ASSERT_TRUE(store_->Put(kPods, "blog", "web-2", PodJson("blog", "web-2", "4")));
  auto pods = factory_->CoreV1().Pods();
  // The group and kind holders make nothing; the informer comes with Informer or Lister.
  EXPECT_THAT(factory_->WaitForCacheSync(Context::Background()), IsEmpty());
  pods.Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  factory_->Start(ctx);
  auto synced = WaitSynced();
  EXPECT_TRUE(Synced(synced, kPods));
  EXPECT_EQ(synced.size(), 1u);
  auto objs = pods.Lister().List(kube::Selector::Everything());
  ASSERT_EQ(objs.size(), 2u);
  for (const auto& o : objs) {
    ASSERT_NE(o->Typed(), nullptr);
    EXPECT_EQ(o->Typed()->gvk.kind, "Pod");
  }
  // One informer, one list, though Start was called twice.
  EXPECT_EQ(store_->lists(), 1);
  EXPECT_EQ(transport_->Count(), 0u);

  // An informer asked for after Start runs at once.
  auto jobs = factory_->BatchV1().Jobs().Informer();
  synced = WaitSynced();
  EXPECT_TRUE(Synced(synced, kJobs));
  EXPECT_TRUE(jobs->HasSynced());
  cancel();
  factory_->Shutdown();
}

TEST_F(FactoryTest, LiveListsAndWatchEventsWriteThrough) {
  conn_->SetActive(true);
  live_pods_ = {PodJson("shop", "web-1", "8")};
  auto pods = factory_->CoreV1().Pods();
  auto informer = pods.Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  EXPECT_TRUE(Synced(WaitSynced(), kPods));
  EXPECT_EQ(store_->KeysOf(kPods), std::vector<std::string>{"shop/web-1"});

  // The informer's watch joins the watch manager's stream of all-namespace pods.
  auto queue = wm_->Subscriber(kPods);
  std::promise<void> seen;
  kube::ResourceEventHandlerFuncs after;
  after.add_func = [&](const kube::ObjectPtr& obj, bool) {
    if (obj->Name() == "web-9") seen.set_value();
  };
  ASSERT_TRUE(informer->AddEventHandler(after));
  auto ev = kube::Object::Parse(PodJson("shop", "web-9", "9"));
  ASSERT_TRUE(queue->TryPush({kube::EventType::kAdded, *ev}));
  seen.get_future().wait();
  EXPECT_THAT(store_->KeysOf(kPods), ElementsAre("shop/web-1", "shop/web-9"));
  ASSERT_TRUE(pods.Lister().ByNamespace("shop").Get("web-9"));
  cancel();
  factory_->Shutdown();
}

// A kind's informer converts each object once, as it enters from the live list or the watch:
// its cache holds typed objects, and the store keeps the text as the agent's API gave it.
TEST_F(FactoryTest, ObjectsAreTypedOnceAsTheyEnter) {
  conn_->SetActive(true);
  live_pods_ = {PodJson("shop", "web-1", "8")};
  auto informer = factory_->CoreV1().Pods().Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  EXPECT_TRUE(Synced(WaitSynced(), kPods));
  std::promise<void> seen;
  kube::ResourceEventHandlerFuncs after;
  after.add_func = [&](const kube::ObjectPtr& obj, bool) {
    if (obj->Name() == "web-9") seen.set_value();
  };
  ASSERT_TRUE(informer->AddEventHandler(after));
  ASSERT_TRUE(wm_->Subscriber(kPods)->TryPush({kube::EventType::kAdded, *kube::Object::Parse(PodJson("shop", "web-9", "9"))}));
  seen.get_future().wait();
  for (const char* name : {"web-1", "web-9"}) {
    const std::string key = std::string("shop/") + name;
    kube::ObjectPtr cached = informer->GetIndexer()->GetByKey(key);
    ASSERT_NE(cached, nullptr) << key;
    EXPECT_EQ(cached->Typed(), &kube::kinds::Pod()) << key;
    EXPECT_EQ(*kube::ToTyped(cached, kube::kinds::Pod()), cached) << key;
    EXPECT_EQ(store_->Value(kPods, key), cached->Text()) << key;
  }
  cancel();
  factory_->Shutdown();
}

// A factory that takes over from an earlier one (a stack rebuilt on reconnect) keeps what it
// lists unchanged as the very objects the earlier cache holds, and only what changed as new ones.
TEST_F(FactoryTest, ARefillKeepsTheEarlierCachesObjectsThatDidNotChange) {
  conn_->SetActive(true);
  live_pods_ = {PodJson("shop", "web-1", "8"), PodJson("shop", "web-2", "8")};
  auto first = factory_->CoreV1().Pods().Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  ASSERT_TRUE(Synced(WaitSynced(), kPods));
  const kube::ObjectPtr kept = first->GetIndexer()->GetByKey("shop/web-1");
  const kube::ObjectPtr changed = first->GetIndexer()->GetByKey("shop/web-2");
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(changed, nullptr);

  live_pods_ = {PodJson("shop", "web-1", "8"), PodJson("shop", "web-2", "9"), PodJson("shop", "web-3", "9")};
  FactoryOptions opts{std::chrono::milliseconds(1)};
  std::weak_ptr<kube::Indexer> earlier = first->GetIndexer();
  opts.earlier = [&](const kube::GroupVersionResource& gvr) {
    return gvr == kPods ? earlier : std::weak_ptr<kube::Indexer>();
  };
  auto next = NewSharedInformerFactoryWithWatchManager(client_, wm_, cache_, conn_, std::chrono::seconds(0), opts);
  ASSERT_TRUE(next);
  auto second = (*next)->CoreV1().Pods().Informer();
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  (*next)->Start(ctx2);
  auto [wait, stop_wait] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(Synced((*next)->WaitForCacheSync(wait), kPods));

  EXPECT_EQ(second->GetIndexer()->GetByKey("shop/web-1"), kept);
  const kube::ObjectPtr now = second->GetIndexer()->GetByKey("shop/web-2");
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, changed);
  EXPECT_EQ(now->ResourceVersion(), "9");
  EXPECT_EQ(now->Typed(), &kube::kinds::Pod());
  ASSERT_NE(second->GetIndexer()->GetByKey("shop/web-3"), nullptr);
  // Kept or new, every cached object is in the same form.
  EXPECT_EQ(kept->Typed(), &kube::kinds::Pod());
  cancel2();
  (*next)->Shutdown();
  cancel();
  factory_->Shutdown();
}

TEST_F(FactoryTest, ShutdownStopsEveryInformerAndLeavesNoThread) {
  // The factory's own executor runs from its making; the pool for blocking lists from the first.
  const size_t before = ThreadCount();
  auto pods = factory_->CoreV1().Pods().Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  ASSERT_TRUE(Synced(WaitSynced(), kPods));
  const size_t pool = ThreadCount() - before;
  auto jobs = factory_->BatchV1().Jobs().Informer();
  ASSERT_TRUE(Synced(WaitSynced(), kJobs));

  // The caller's signal ends the informers that Start ran; Shutdown ends the rest and joins.
  // (Whether Shutdown still finds the factory started depends on whether the factory has seen
  // the signal yet; either way every informer has stopped when it returns.)
  cancel();
  factory_->Shutdown();
  EXPECT_TRUE(pods->IsStopped());
  EXPECT_TRUE(jobs->IsStopped());
  EXPECT_GE(store_->cleanups(), 1);
  pods.reset();
  jobs.reset();
  factory_.reset();
  // The factory's executor ends with it; the pool, shared by the process, stays.
  EXPECT_EQ(ThreadCount(), before - 1 + pool);
}

// An object of `kind` named `name`, in "shop" unless the kind has no namespace.
kube::ObjectPtr ObjectOf(const kube::KindInfo& kind, const std::string& name, const std::string& rv) {
  Json meta = {{"name", name}, {"resourceVersion", rv}};
  if (kind.namespaced) meta["namespace"] = "shop";
  const std::string api_version = kind.gvk.group.empty() ? kind.gvk.version : kind.gvk.group + "/" + kind.gvk.version;
  return *kube::Object::Parse(DumpJson(Json{{"apiVersion", api_version}, {"kind", kind.gvk.kind}, {"metadata", meta}}));
}

// Informers of many kinds through their whole cycle, none of which starts a thread: the first
// lists of an offline agent come from the store; once it connects, a failed watch backs off,
// lists live (or from the store where the live list fails) and watches again, and the events of
// the new watch arrive; a 410 makes the pods list again at once.
TEST_F(FactoryTest, InformersRunTheirWholeCycleWithoutThreadsOfTheirOwn) {
  // One informer first, so that the executor and the pool for blocking lists run.
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", PodJson("shop", "web-1", "3")));
  factory_->CoreV1().Pods().Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  ASSERT_TRUE(Synced(WaitSynced(), kPods));
  const size_t base = ThreadCount();

  const std::vector<const kube::KindInfo*> kinds = {
      &kube::kinds::Pod(),     &kube::kinds::Job(),    &kube::kinds::Namespace(),   &kube::kinds::Service(),
      &kube::kinds::ConfigMap(), &kube::kinds::Secret(), &kube::kinds::StorageClass()};
  std::vector<std::shared_ptr<kube::SharedIndexInformer>> informers;
  for (const auto* kind : kinds) informers.push_back(factory_->InformerFor(kind->GVR(), kind));
  auto synced = WaitSynced();
  for (const auto* kind : kinds) {
    EXPECT_TRUE(Synced(synced, kind->GVR())) << kind->gvk.kind;
    wm_->WaitStarts(kind->GVR(), 1);
  }
  // None started (one left by an earlier test may have ended meanwhile).
  EXPECT_LE(ThreadCount(), base);

  conn_->SetActive(true);
  live_pods_ = {PodJson("shop", "web-1", "8")};
  const Json failure = {{"apiVersion", "v1"}, {"kind", "Status"},          {"status", "Failure"},
                        {"code", 500},        {"reason", "InternalError"}, {"message", "stream failed"}};
  for (const auto* kind : kinds) {
    ASSERT_TRUE(wm_->Subscriber(kind->GVR())->TryPush({kube::EventType::kError, *kube::Object::Parse(DumpJson(failure))}));
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    wm_->WaitStarts(kinds[i]->GVR(), 2);
    ASSERT_TRUE(wm_->Subscriber(kinds[i]->GVR())->TryPush({kube::EventType::kAdded, ObjectOf(*kinds[i], "x-9", "9")}));
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string key = kinds[i]->namespaced ? "shop/x-9" : "x-9";
    while (!informers[i]->GetIndexer()->GetByKey(key)) std::this_thread::yield();
  }
  EXPECT_GE(transport_->Count(), 1u);

  // The expired version: the pods list again at once and watch from the new list.
  const Json gone = {{"apiVersion", "v1"}, {"kind", "Status"}, {"status", "Failure"},
                     {"code", 410},        {"reason", "Expired"}, {"message", "too old resource version"}};
  ASSERT_TRUE(wm_->Subscriber(kPods)->TryPush({kube::EventType::kError, *kube::Object::Parse(DumpJson(gone))}));
  wm_->WaitStarts(kPods, 3);
  EXPECT_EQ(informers[0]->LastSyncResourceVersion(), "10");
  EXPECT_LE(ThreadCount(), base);

  cancel();
  factory_->Shutdown();
  for (const auto& informer : informers) EXPECT_TRUE(informer->IsStopped());
}

TEST_F(FactoryTest, ShutdownWhileStartedRemovesHandlersAndEmptiesTheMaps) {
  auto pods = factory_->CoreV1().Pods().Informer();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  factory_->Start(ctx);
  ASSERT_TRUE(Synced(WaitSynced(), kPods));
  factory_->Shutdown();
  EXPECT_EQ(store_->cleanups(), 1);
  EXPECT_TRUE(pods->IsStopped());
  EXPECT_NE(factory_->InformerFor(kPods, nullptr), pods);
  // Shutdown ends the informers even while the caller's signal is still up.
  cancel();
}

TEST_F(FactoryTest, ShutdownBeforeStartOnlyCleansTheStoreUp) {
  auto pods = factory_->CoreV1().Pods().Informer();
  factory_->Shutdown();
  EXPECT_EQ(store_->cleanups(), 1);
  EXPECT_EQ(factory_->CoreV1().Pods().Informer(), pods);
  EXPECT_EQ(store_->lists(), 0);
}

TEST_F(FactoryTest, WaitForCacheSync) {
  EXPECT_THAT(factory_->WaitForCacheSync(Context::Background()), IsEmpty());
  factory_->CoreV1().Pods().Informer();
  factory_->CoreV1().Namespaces().Informer();
  // Never started and the context already over: nothing synced, nothing fails.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = factory_->WaitForCacheSync(ctx);
  EXPECT_THAT(r, UnorderedElementsAre(std::pair{kPods, false},
                                      std::pair{kube::GroupVersionResource{"", "v1", "namespaces"}, false}));
}

TEST_F(FactoryTest, ForNamespaceMakesAnEmptyFactoryOfOneNamespace) {
  auto pods = factory_->CoreV1().Pods().Informer();
  auto shop = factory_->ForNamespace("shop");
  ASSERT_TRUE(store_->Put(kPods, "shop", "web-1", PodJson("shop", "web-1", "3")));
  ASSERT_TRUE(store_->Put(kPods, "blog", "web-2", PodJson("blog", "web-2", "4")));
  auto shop_pods = shop->CoreV1().Pods().Informer();
  EXPECT_NE(shop_pods, pods);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  shop->Start(ctx);
  auto [wctx, wcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  EXPECT_TRUE(Synced(shop->WaitForCacheSync(wctx), kPods));
  auto keys = shop_pods->GetIndexer()->ListKeys();
  EXPECT_THAT(keys, ElementsAre("shop/web-1"));
  cancel();
  shop->Shutdown();
}

// One agent stack over a real persistent store: the live API answers with `live` pods.
struct Stack {
  Stack(std::shared_ptr<Store> store, bool connected, std::vector<std::string> live) : live_pods(std::move(live)) {
    kube::RestConfig config;
    config.host = "http://localhost:00000";
    config.transport = std::make_shared<kube::testing::FakeTransport>(
        [this](const kube::HttpRequest& req) -> Result<kube::HttpResponse> {
          std::string items;
          for (const auto& p : live_pods) items += (items.empty() ? "" : ",") + p;
          if (req.url.path != "/api/v1/pods") return kube::testing::MakeResponse(404, "{}");
          return kube::testing::MakeResponse(
              200, R"({"apiVersion":"v1","kind":"PodList","metadata":{"resourceVersion":"10"},"items":[)" + items + "]}");
        });
    conn->SetActive(connected);
    factory = *NewSharedInformerFactoryWithWatchManager(*NewClient(&config), std::make_shared<FakeWatchManager>(),
                                                        NewSharedCache(std::move(store)), conn, {},
                                                        FactoryOptions{std::chrono::milliseconds(1)});
  }
  ~Stack() {
    cancel();
    factory->Shutdown();
  }
  // Starts the pods informer and waits for its first list.
  bool StartAndSync() {
    factory->CoreV1().Pods().Informer();
    factory->Start(ctx);
    auto [wctx, wcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = factory->WaitForCacheSync(wctx);
    return r.contains(kPods) && r[kPods];
  }

  std::vector<std::string> live_pods;
  std::shared_ptr<ConnectionManager> conn = NewManager();
  std::shared_ptr<SharedInformerFactory> factory;
  Context ctx = Context::Background();
  Context::CancelFunc cancel = [] {};
};

std::shared_ptr<Store> JetStreamStoreOf(natsConnection* nc) {
  auto driver = kvstore::NewJetStreamDriver(nc);
  EXPECT_TRUE(driver);
  auto store = NewJetStreamStore(*driver, "proxy-a1");
  EXPECT_TRUE(store);
  return *store;
}

std::vector<std::string> StoredKeys(Store& store) {
  auto keys = store.Keys(kPods, "");
  EXPECT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  return *keys;
}

// The stored keys once they are `want`, or as they stand after a while: writes and the prune
// after a complete list reach the bucket after the informer has synced.
std::vector<std::string> StoredKeysSettled(Store& store, const std::vector<std::string>& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> keys = StoredKeys(store);
  while (keys != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    keys = StoredKeys(store);
  }
  return keys;
}

// The cache across stacks and processes: live lists fill the buckets, an object gone from the
// cluster leaves them at the next complete live list, and an offline start reads them back.
TEST(FactoryWithJetStreamTest, BucketsFollowLiveListsAndServeOfflineStarts) {
  velka::testing::NatsTestServer server;
  ASSERT_TRUE(server.Ok());
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  auto store = JetStreamStoreOf(nc);
  {
    Stack stack(store, true, {PodJson("shop", "web-1", "8"), PodJson("shop", "web-2", "9")});
    std::tie(stack.ctx, stack.cancel) = Context::WithCancel(Context::Background());
    ASSERT_TRUE(stack.StartAndSync());
    EXPECT_THAT(StoredKeysSettled(*store, {"shop/web-1", "shop/web-2"}), ElementsAre("shop/web-1", "shop/web-2"));
  }
  {
    // web-2 was deleted while no informer watched.
    Stack stack(store, true, {PodJson("shop", "web-1", "11")});
    std::tie(stack.ctx, stack.cancel) = Context::WithCancel(Context::Background());
    ASSERT_TRUE(stack.StartAndSync());
    EXPECT_THAT(StoredKeysSettled(*store, {"shop/web-1"}), ElementsAre("shop/web-1"));
  }
  // A new process (own connection, driver and store) while the agent is away.
  natsConnection* nc2 = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc2, server.Url().c_str()), NATS_OK);
  {
    Stack stack(JetStreamStoreOf(nc2), false, {});
    std::tie(stack.ctx, stack.cancel) = Context::WithCancel(Context::Background());
    ASSERT_TRUE(stack.StartAndSync());
    auto pods = stack.factory->CoreV1().Pods().Lister().List(kube::Selector::Everything());
    ASSERT_EQ(pods.size(), 1u);
    EXPECT_EQ(pods[0]->Name(), "web-1");
    EXPECT_EQ(pods[0]->ResourceVersion(), "11");
    ASSERT_NE(pods[0]->Typed(), nullptr);
  }
  store.reset();
  natsConnection_Destroy(nc2);
  natsConnection_Destroy(nc);
}

}  // namespace
}  // namespace velka::kclient
