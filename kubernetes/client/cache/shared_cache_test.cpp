/*
 * Checks the shared cache against an in-memory store: what the handlers write and erase, what they
 * leave out, and how the cache's own operations behave. Most tests take the handlers of one
 * resource type and call them directly, then compare the store's keys, values or counters. The
 * last one registers them on a running informer fed by a list and a queue of watch events, and
 * uses a marker object to know when the events have been handled.
 */
#include "kubernetes/client/cache/shared_cache.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kubernetes/testing/memory_store.h"
#include "shared/base/json.h"
#include "shared/testing/log_capture.h"

namespace velka::kclient {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const GroupVersionResource kPods{"", "v1", "pods"};
const GroupVersionResource kNamespaces{"", "v1", "namespaces"};
const GroupVersionResource kSecrets{"", "v1", "secrets"};

// Builds a minimal object through the JSON path. An empty namespace is left out of the metadata
// altogether, which makes the object cluster-scoped with its bare name as key.
kube::ObjectPtr Obj(std::string ns, std::string name, std::string rv = "1", std::string kind = "Pod") {
  Json meta{{"name", name}, {"resourceVersion", rv}};
  if (!ns.empty()) meta["namespace"] = ns;
  auto obj = kube::Object::FromJson(Json{{"apiVersion", "v1"}, {"kind", kind}, {"metadata", meta}});
  EXPECT_TRUE(obj);
  return *obj;
}

// GoogleTest makes a new fixture for each test, so the store's contents and counters start afresh.
// The store is declared first because the cache is built from it.
class SharedCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<SharedCache> cache_ = NewSharedCache(store_);
};

// Follows one pod through add, update and delete; comparing with Text() shows that the store holds
// the object's own JSON, not a new encoding of it.
TEST_F(SharedCacheTest, HandlersWriteThrough) {
  auto h = cache_->ResourceEventHandlerFuncs(kPods);
  auto web = Obj("shop", "web-1");
  h.add_func(web, true);
  EXPECT_EQ(store_->Value(kPods, "shop/web-1"), web->Text());

  auto web2 = Obj("shop", "web-1", "2");
  h.update_func(web, web2);
  EXPECT_EQ(store_->Value(kPods, "shop/web-1"), web2->Text());

  // Cluster-scoped objects sit under their name, in their own resource's bucket.
  auto ns = Obj("", "shop", "3", "Namespace");
  cache_->ResourceEventHandlerFuncs(kNamespaces).add_func(ns, false);
  EXPECT_EQ(store_->Value(kNamespaces, "shop"), ns->Text());

  // The notification carries the updated object, yet the entry first written for web-1 goes, since
  // both states share one key.
  h.delete_func(kube::DeleteNotification{web2});
  EXPECT_EQ(store_->Value(kPods, "shop/web-1"), std::nullopt);
}

// The informer keeps its objects itself: the handlers hold no second copy of them, whether one
// object comes at a time or a whole list.
TEST_F(SharedCacheTest, HandlersKeepNoCopyOfTheObjects) {
  auto h = cache_->ResourceEventHandlerFuncs(kPods);
  h.add_func(Obj("shop", "web-1"), true);
  h.add_all_func({Obj("shop", "web-2"), Obj("shop", "web-3")}, true);
  h.update_func(Obj("shop", "web-1"), Obj("shop", "web-1", "2"));
  // All three keys are in the store, those from the single add and those from the list, while the
  // two checks below find the cache itself empty.
  EXPECT_THAT(store_->KeysOf(kPods), ElementsAre("shop/web-1", "shop/web-2", "shop/web-3"));
  EXPECT_THAT(cache_->ListKeys(), IsEmpty());
  EXPECT_EQ(cache_->Get("shop/web-1"), nullptr);
}

// The cache's own operations are those of an indexed store.
TEST_F(SharedCacheTest, OwnOperationsIndexWhatTheyAreGiven) {
  auto web = Obj("shop", "web-1");
  auto ns = Obj("", "shop", "3", "Namespace");
  cache_->Add("shop/web-1", web);
  cache_->Add("shop", ns);
  EXPECT_EQ(cache_->Get("shop/web-1"), web);
  auto by_ns = cache_->ByIndex(kube::kNamespaceIndex, "shop");
  ASSERT_TRUE(by_ns);
  // Only the pod is indexed under "shop". The Namespace object has that as its name but carries no
  // namespace of its own, so it must not appear.
  EXPECT_THAT(*by_ns, ElementsAre(web));
  auto web2 = Obj("shop", "web-1", "2");
  cache_->Update("shop/web-1", web2);
  EXPECT_EQ(cache_->Get("shop/web-1"), web2);
  cache_->Delete("shop/web-1");
  EXPECT_EQ(cache_->Get("shop/web-1"), nullptr);
  // Add, Update and Delete on the cache stay in memory; only the handlers write to the store.
  EXPECT_EQ(store_->puts(), 0);
}

TEST_F(SharedCacheTest, TombstoneDeletesTheObjectInside) {
  auto h = cache_->ResourceEventHandlerFuncs(kPods);
  auto web = Obj("shop", "web-1");
  h.add_func(web, false);
  // The tombstone stands for a delete whose event was missed: it holds the key and the last known
  // object, and the handler must erase by the object inside.
  h.delete_func(kube::DeleteNotification{kube::DeletedFinalStateUnknown{"shop/web-1", web}});
  EXPECT_THAT(store_->KeysOf(kPods), IsEmpty());
}

// Goes through three failures: an erase of an unknown key, a refused write and a null object. Each
// handler call has to return normally and leave its message in the captured log.
TEST_F(SharedCacheTest, FailuresAreLoggedAndNeverReachTheInformer) {
  velka::testing::LogCapture log;
  auto h = cache_->ResourceEventHandlerFuncs(kPods);
  // Never written through: the delete fails in the store and is only logged.
  h.delete_func(kube::DeleteNotification{Obj("shop", "ghost")});
  EXPECT_THAT(log.Text(), HasSubstr("Failed to delete full Kubernetes object from backing store"));
  EXPECT_THAT(log.Text(), HasSubstr("kvstore: key not found"));

  // From here on the store refuses writes, so the add below takes the error branch of
  // storeFullKubernetesObject.
  store_->FailWritesWith(Error("bucket gone"));
  auto web = Obj("shop", "web-1");
  h.add_func(web, false);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to persist full Kubernetes object to backing store"));

  // A null object must be stopped before its key is read for the debug message.
  h.add_func(nullptr, false);
  EXPECT_THAT(log.Text(), HasSubstr("sharedCache→AddFunc: Failed to extract object meta"));
  EXPECT_THAT(log.Text(), HasSubstr("does not implement metav1.Object"));
}

// Runs all three handlers for Secrets and checks the store's counters rather than its keys, so
// that a write followed by an erase would be noticed too.
TEST_F(SharedCacheTest, SecretsAreMirroredButNeverPersisted) {
  auto h = cache_->ResourceEventHandlerFuncs(kSecrets);
  auto secret = Obj("shop", "creds", "1", "Secret");
  h.add_func(secret, false);
  h.update_func(secret, secret);
  h.delete_func(kube::DeleteNotification{secret});
  EXPECT_EQ(store_->puts(), 0);
  EXPECT_EQ(store_->deletes(), 0);
}

// With a null store the handlers still can be made and called; they simply have nothing to write
// to.
TEST(SharedCacheNoStoreTest, WorksWithoutAStore) {
  auto cache = NewSharedCache(nullptr);
  EXPECT_EQ(cache->GetStore(), nullptr);
  auto h = cache->ResourceEventHandlerFuncs(kPods);
  h.add_func(Obj("a", "b"), false);
  h.delete_func(kube::DeleteNotification{Obj("a", "b")});
  EXPECT_THAT(cache->ListKeys(), IsEmpty());
}

// The handlers on a real informer: the first list and each watch event reach the store.
TEST_F(SharedCacheTest, InformerNotificationsWriteThrough) {
  auto watcher = std::make_shared<kube::QueueWatcher>(10);
  auto lw = std::make_shared<kube::ListWatchFuncs>(
      [](const Context&, const kube::ListOptions&) -> Result<kube::ObjectList> {
        kube::ObjectList list;
        list.api_version = "v1";
        list.kind = "PodList";
        // The list stands at version 5, and the events pushed later carry 6, 7 and 8, continuing
        // from it.
        list.metadata.resource_version = "5";
        list.items = {Obj("shop", "web-1"), Obj("shop", "web-2")};
        return list;
      },
      [watcher](const Context&, const kube::ListOptions&) -> Result<std::unique_ptr<kube::Watcher>> {
        // Hands out a watcher that relays the shared queue.
        struct Relay : kube::Watcher {
          // The informer wants a watcher it owns alone, while the test must go on pushing into the
          // same queue; this wrapper is owned by the informer and shares the queue.
          std::shared_ptr<kube::QueueWatcher> q;
          std::optional<kube::WatchEvent> Next() override { return q->Next(); }
          void Stop() override { q->Stop(); }
        };
        auto r = std::make_unique<Relay>();
        r->q = watcher;
        return std::unique_ptr<kube::Watcher>(std::move(r));
      });
  auto informer = std::make_shared<kube::SharedIndexInformer>(lw);
  // Registered before the informer runs, so the first list passes through the handler.
  ASSERT_TRUE(informer->AddEventHandler(cache_->ResourceEventHandlerFuncs(kPods)));
  // Handlers run in order, so this one sees the marker after the cache's handler wrote it.
  std::promise<void> marker_seen;
  kube::ResourceEventHandlerFuncs marker;
  // Sets the promise only for the object named "marker". A promise can be set once, so just one
  // such object may be added.
  marker.add_func = [&](const kube::ObjectPtr& obj, bool) {
    if (obj->Name() == "marker") marker_seen.set_value();
  };
  ASSERT_TRUE(informer->AddEventHandler(marker));
  // Declared after the promise and the informer, so the thread is joined before either is
  // destroyed.
  std::jthread run([informer](std::stop_token st) { informer->Run(st); });
  const kube::InformerSynced synced[] = {[&] { return informer->HasSynced(); }};
  ASSERT_TRUE(kube::WaitForCacheSync(Context::Background(), synced));
  EXPECT_THAT(store_->KeysOf(kPods), ElementsAre("shop/web-1", "shop/web-2"));

  ASSERT_TRUE(watcher->Push({kube::EventType::kDeleted, Obj("shop", "web-1", "6")}));
  ASSERT_TRUE(watcher->Push({kube::EventType::kAdded, Obj("shop", "web-3", "7")}));
  // A marker event: once it is cached, the two before it have been handled.
  ASSERT_TRUE(watcher->Push({kube::EventType::kAdded, Obj("zz", "marker", "8")}));
  marker_seen.get_future().wait();
  // Starting from web-1 and web-2, the delete takes out web-1 and the two adds bring web-3 and the
  // marker.
  EXPECT_THAT(store_->KeysOf(kPods), ElementsAre("shop/web-2", "shop/web-3", "zz/marker"));
  run.request_stop();
}

}  // namespace
}  // namespace velka::kclient
