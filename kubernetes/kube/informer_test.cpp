/*
 * Tests the Indexer, the GenericLister, the SharedIndexInformer and WaitForCacheSync, without a
 * server. The informer tests script a FakeListerWatcher with list answers, run the informer on a
 * thread of its own and feed events into the watch queues that the fake hands out. A Recorder
 * turns handler calls into text lines to compare. Waiting for the n-th watch is the usual meeting
 * point between the threads: a watch after a list opens only once that list has been applied to
 * the cache and told to the handlers.
 */
#include "kubernetes/kube/informer.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "kubernetes/kube/errors.h"
#include "kubernetes/kube/lister.h"
#include "shared/base/json.h"

namespace velka::kube {
namespace {

using namespace std::chrono_literals;

// Guards the waits of these tests against a hang; no assertion depends on it.
constexpr auto kHangGuard = 20s;

// An empty namespace is left out of the document, which makes the object cluster-scoped: its key
// is then the bare name, such as "node-1" rather than "shop/a".
ObjectPtr Pod(const std::string& ns, const std::string& name, const std::string& rv, Labels labels = {}) {
  Json doc = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", name}, {"resourceVersion", rv}}}};
  if (!ns.empty()) doc["metadata"]["namespace"] = ns;
  if (!labels.empty()) doc["metadata"]["labels"] = labels;
  return *Object::FromJson(std::move(doc));
}

// A non-empty `cont` marks the page as incomplete, so the informer asks for another one and the
// test must queue a second answer.
ObjectList PodList(std::string rv, std::vector<ObjectPtr> items, std::string cont = "") {
  ObjectList l;
  l.api_version = "v1";
  l.kind = "PodList";
  l.metadata.resource_version = std::move(rv);
  l.metadata.continue_token = std::move(cont);
  l.items = std::move(items);
  return l;
}

// Once FromObject has turned this status into an error, the informer takes it as an expired
// version and lists again without a back-off.
WatchEvent Expired() {
  ApiStatus st;
  st.status = "Failure";
  st.code = 410;
  st.reason = "Expired";
  st.message = "too old resource version";
  return {EventType::kError, st.ToObject()};
}

// A scripted source: lists answer from a queue (waiting for the test when it is empty) and
// every watch is a QueueWatcher the test feeds.
class FakeListerWatcher : public ListerWatcher {
 public:
  // The call is recorded before it waits for an answer, so WaitListCalls can see a list that is
  // still blocked.
  Result<ObjectList> List(const Context& ctx, const ListOptions& opts) override {
    std::unique_lock lk(mu_);
    list_calls_.push_back(opts);
    cv_.notify_all();
    while (lists_.empty()) {
      if (ctx.Done()) return Fail(*ctx.Err());
      // Cancelling the context does not notify cv_, so the loop wakes every 5 ms to look at it.
      // Without that look, Stop would wait forever for this call on the pool.
      cv_.wait_for(lk, 5ms);
    }
    auto r = std::move(lists_.front());
    lists_.pop_front();
    return r;
  }

  Result<std::unique_ptr<Watcher>> Watch(const Context&, const ListOptions& opts) override {
    std::lock_guard lk(mu_);
    // The options and the queue are stored under one lock, so after WaitWatch(n) the n-th entry of
    // WatchCalls is there as well.
    watch_calls_.push_back(opts);
    auto w = std::make_shared<QueueWatcher>(100);
    watchers_.push_back(w);
    cv_.notify_all();
    // The informer owns a forwarding handle; the test keeps the queue.
    struct Handle : Watcher {
      std::shared_ptr<QueueWatcher> q;
      std::optional<WatchEvent> Next() override { return q->Next(); }
      void Stop() override { q->Stop(); }
    };
    auto h = std::make_unique<Handle>();
    h->q = w;
    return std::unique_ptr<Watcher>(std::move(h));
  }

  void AddList(Result<ObjectList> r) {
    std::lock_guard lk(mu_);
    lists_.push_back(std::move(r));
    cv_.notify_all();
  }

  // Waits for the n-th watch (1-based) and returns its queue.
  std::shared_ptr<QueueWatcher> WaitWatch(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return watchers_.size() >= n; })) << "watch " << n;
    // The failed expectation is already recorded by then; a spare queue lets the test go on to its
    // end instead of reading past the vector.
    return watchers_.size() >= n ? watchers_[n - 1] : std::make_shared<QueueWatcher>(1);
  }
  // Counts the lists that have been asked for, answered or not.
  void WaitListCalls(size_t n) {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return list_calls_.size() >= n; })) << "list " << n;
  }
  std::vector<ListOptions> ListCalls() {
    std::lock_guard lk(mu_);
    return list_calls_;
  }
  std::vector<ListOptions> WatchCalls() {
    std::lock_guard lk(mu_);
    return watch_calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<ObjectList>> lists_;
  std::vector<ListOptions> list_calls_;
  std::vector<ListOptions> watch_calls_;
  std::vector<std::shared_ptr<QueueWatcher>> watchers_;
};

// Records handler calls as text lines and lets the test wait for them.
class Recorder {
 public:
  // add_all_func stays unset, so the informer tells the first list object by object and each
  // object gives a line of its own. The functions capture `this`, so the Recorder must outlive the
  // last call.
  ResourceEventHandlerFuncs Funcs() {
    return {
        [this](const ObjectPtr& o, bool initial) {
          Record(fmt::format("add {}{}", MetaNamespaceKey(*o), initial ? " initial" : ""));
        },
        [this](const ObjectPtr& a, const ObjectPtr& b) {
          // Shows both versions, as in "update shop/a 5->12", which proves that the old object
          // came from the cache and the new one from the event.
          Record(fmt::format("update {} {}->{}", MetaNamespaceKey(*b), a->ResourceVersion(), b->ResourceVersion()));
        },
        [this](const DeleteNotification& n) {
          bool tomb = std::holds_alternative<DeletedFinalStateUnknown>(n);
          Record(fmt::format("delete {}{}", MetaNamespaceKey(*ObjectOf(n)), tomb ? " tombstone" : ""));
        },
    };
  }
  void Record(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits until `n` lines were recorded and returns them all.
  std::vector<std::string> WaitLines(size_t n) {
    // May return more than `n` lines, and fewer after a timeout, so callers compare the whole
    // vector or index from its end.
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, kHangGuard, [&] { return lines_.size() >= n; })) << "lines " << n;
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Pauses of 1 and then 2 ms keep the retry tests quick. The page size and the watch timeout keep
// their defaults, which the tests check as 500 and 300.
InformerOptions FastOptions() {
  InformerOptions o;
  o.name = "pods";
  o.backoff_initial = 1ms;
  o.backoff_max = 2ms;
  return o;
}

TEST(IndexerTest, KeysIndicesAndReplace) {
  Indexer idx;
  idx.Add(Pod("shop", "a", "1"));
  idx.Add(Pod("shop", "b", "1"));
  idx.Add(Pod("", "node-1", "1"));
  EXPECT_EQ(idx.Size(), 3u);
  ASSERT_NE(idx.GetByKey("shop/a"), nullptr);
  ASSERT_NE(idx.GetByKey("node-1"), nullptr);
  EXPECT_EQ(idx.ByIndex("namespace", "shop")->size(), 2u);
  // A cluster-scoped object is indexed under the empty namespace rather than left out of the
  // index.
  EXPECT_EQ(idx.ByIndex("namespace", "")->size(), 1u);
  EXPECT_EQ(idx.ByIndex("nope", "x").error().Message(), "Index with name nope does not exist");
  // The object passed in only supplies the index value; "zzz" itself is not stored.
  EXPECT_EQ(idx.Index("namespace", *Pod("shop", "zzz", "1"))->size(), 2u);

  idx.Update(Pod("shop", "a", "2"));
  EXPECT_EQ(idx.GetByKey("shop/a")->ResourceVersion(), "2");
  // Delete goes by key alone: version "9" removes the entry stored with version "1".
  idx.Delete(*Pod("shop", "b", "9"));
  EXPECT_EQ(idx.IndexKeys("namespace", "shop").value(), (std::vector<std::string>{"shop/a"}));

  // Replace drops whatever is not in the new list, so "shop" and the empty namespace disappear
  // from the index values too.
  idx.Replace({Pod("other", "x", "5")}, "77");
  EXPECT_EQ(idx.ListKeys(), (std::vector<std::string>{"other/x"}));
  EXPECT_EQ(idx.ListIndexFuncValues("namespace"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(idx.LastStoreSyncResourceVersion(), "77");

  Indexers more;
  more["name"] = [](const Object& o) { return std::vector<std::string>{std::string(o.Name())}; };
  // The new index also covers the object that was stored before it was added. Adding the same name
  // a second time is refused.
  ASSERT_TRUE(idx.AddIndexers(more).has_value());
  EXPECT_EQ(idx.ByIndex("name", "x")->size(), 1u);
  EXPECT_FALSE(idx.AddIndexers(more).has_value());

  EXPECT_EQ(SplitMetaNamespaceKey("a/b")->second, "b");
  // A key without a slash is a bare name with an empty namespace, while a second slash makes the
  // key invalid.
  EXPECT_EQ(SplitMetaNamespaceKey("b")->first, "");
  EXPECT_EQ(SplitMetaNamespaceKey("a/b/c").error().Message(), R"(unexpected key format: "a/b/c")");
}

// The index over namespaces is answered by the cache's order rather than a map of its own: it
// must answer as a map kept by the same function would, through every kind of change.
TEST(IndexerTest, TheNamespaceIndexAnswersAsAMapOfTheSameFunctionWould) {
  Indexers as_map;
  // The lambda yields the same values as the default index function; the indexer built from it is
  // the reference side of every comparison in `agree`.
  as_map.emplace("namespace", [](const Object& o) { return MetaNamespaceIndexFunc(o); });
  Indexer by_order;  // the default index, answered by the order
  Indexer by_map(as_map);
  // Starts with no index and gets the namespace index through AddIndexers, so that this way of
  // setting it up is compared as well.
  Indexer added(Indexers{});
  ASSERT_TRUE(added.AddIndexers(NamespaceIndexers()).has_value());
  std::vector<Indexer*> all = {&by_order, &by_map, &added};
  const auto each = [&](const auto& f) {
    for (Indexer* idx : all) f(*idx);
  };
  // The order of the index values is not part of the comparison, unlike the order of objects and
  // keys, which is compared as returned.
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto names = [](const std::vector<ObjectPtr>& objs) {
    std::vector<std::string> out;
    for (const auto& o : objs) out.push_back(MetaNamespaceKey(*o));
    return out;
  };
  const auto agree = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // "a" is a prefix of "ab", so a range over ordered keys that ran too far would show up here.
    // "missing" never has an object, and "" holds the cluster-scoped ones.
    for (const std::string ns : {"", "a", "ab", "b", "missing"}) {
      SCOPED_TRACE(ns);
      EXPECT_EQ(names(*by_order.ByIndex("namespace", ns)), names(*by_map.ByIndex("namespace", ns)));
      EXPECT_EQ(names(*added.ByIndex("namespace", ns)), names(*by_map.ByIndex("namespace", ns)));
      EXPECT_EQ(*by_order.IndexKeys("namespace", ns), *by_map.IndexKeys("namespace", ns));
      EXPECT_EQ(names(*by_order.Index("namespace", *Pod(ns, "any", "1"))),
                names(*by_map.Index("namespace", *Pod(ns, "any", "1"))));
    }
    EXPECT_EQ(sorted(by_order.ListIndexFuncValues("namespace")), sorted(by_map.ListIndexFuncValues("namespace")));
    EXPECT_EQ(sorted(added.ListIndexFuncValues("namespace")), sorted(by_map.ListIndexFuncValues("namespace")));
  };

  each([](Indexer& i) {
    // Added out of key order, so that an ordered answer cannot come from the order of insertion.
    for (const auto& [ns, name] : std::vector<std::pair<std::string, std::string>>{
             {"b", "x"}, {"a", "y"}, {"a", "x"}, {"ab", "a"}, {"", "node-2"}, {"", "node-1"}}) {
      i.Add(Pod(ns, name, "1"));
    }
  });
  agree("after adds");
  // Takes away the only object of "ab" but leaves one of two in the empty namespace, so one index
  // value must vanish and the other must stay.
  each([](Indexer& i) {
    i.Update(Pod("a", "x", "2"));
    i.Delete(*Pod("ab", "a", "1"));
    i.Delete(*Pod("", "node-1", "1"));
  });
  agree("after an update and deletes");
  // The three left are "", "a" and "b".
  EXPECT_EQ(by_order.ListIndexFuncValues("namespace").size(), 3u);
  each([](Indexer& i) { i.Replace({Pod("ab", "z", "3"), Pod("b", "w", "3"), Pod("ab", "c", "3")}, "9"); });
  agree("after a replace");
  // The keys come back sorted, although "ab/z" stood before "ab/c" in the replacing list.
  EXPECT_EQ(*by_order.IndexKeys("namespace", "ab"), (std::vector<std::string>{"ab/c", "ab/z"}));
  each([](Indexer& i) { i.Remove("b/w"); });
  agree("after the last of a namespace went");
}

// An object is held under its own key without a copy of the key; one stored under another key
// keeps that key, through updates that change which it is, and sorts by it among equal names.
TEST(IndexerTest, KeysOtherThanTheObjectsOwn) {
  Indexer idx;
  const auto keys = [&] {
    auto k = idx.ListKeys();
    std::sort(k.begin(), k.end());
    return k;
  };
  const auto page = [&] {
    std::vector<std::string> out;
    // Lists each object by its own key, not by the key it is stored under. That is why "shop/a"
    // appears twice below, once for each of two entries.
    for (const auto& o : idx.Page("", nullptr, 0, 0).items) out.push_back(MetaNamespaceKey(*o));
    return out;
  };
  idx.Put("shop/a", Pod("shop", "a", "1"));
  idx.Put("zz-custom", Pod("shop", "a", "2"));
  idx.Put("node-1", Pod("", "node-1", "1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"node-1", "shop/a", "zz-custom"}));
  EXPECT_EQ(idx.GetByKey("shop/a")->ResourceVersion(), "1");
  EXPECT_EQ(idx.GetByKey("zz-custom")->ResourceVersion(), "2");
  // Get derives the key from the object, so it finds the entry under "shop/a" with version "1" and
  // not the pod of the same name under "zz-custom".
  EXPECT_EQ(idx.Get(*Pod("shop", "a", "9"))->ResourceVersion(), "1");
  // Near misses of a stored key, a bare namespace or a slash too many, must find nothing.
  EXPECT_EQ(idx.GetByKey("shop"), nullptr);
  EXPECT_EQ(idx.GetByKey("shop/"), nullptr);
  EXPECT_EQ(idx.GetByKey("shop/a/"), nullptr);
  EXPECT_EQ(page(), (std::vector<std::string>{"node-1", "shop/a", "shop/a"}));
  // The index value comes from the object's namespace, but the answer names the stored keys.
  EXPECT_EQ(*idx.IndexKeys("namespace", "shop"), (std::vector<std::string>{"shop/a", "zz-custom"}));

  // The custom key now holds an object whose own key it is, and back.
  idx.Put("zz-custom", Pod("", "zz-custom", "3"));
  EXPECT_EQ(idx.GetByKey("zz-custom")->ResourceVersion(), "3");
  // The object now stored under the custom key has no namespace, so the update must also take the
  // key out of "shop".
  EXPECT_EQ(*idx.IndexKeys("namespace", "shop"), (std::vector<std::string>{"shop/a"}));
  idx.Put("zz-custom", Pod("shop", "b", "4"));
  EXPECT_EQ(*idx.IndexKeys("namespace", "shop"), (std::vector<std::string>{"shop/a", "zz-custom"}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"node-1", "shop/a", "zz-custom"}));

  idx.Remove("shop/a");
  idx.Delete(*Pod("", "node-1", "1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"zz-custom"}));
  // The one entry left is stored as "zz-custom" but holds the pod shop/b, and the page shows the
  // latter.
  EXPECT_EQ(page(), (std::vector<std::string>{"shop/b"}));
  idx.Remove("zz-custom");
  EXPECT_EQ(idx.Size(), 0u);
  EXPECT_TRUE(page().empty());
}

TEST(ListerTest, SelectsAndNamesTheGroupResourceWhenMissing) {
  auto idx = std::make_shared<Indexer>();
  idx->Add(Pod("shop", "web-1", "1", {{"app", "web"}}));
  idx->Add(Pod("shop", "db-1", "1", {{"app", "db"}}));
  idx->Add(Pod("lab", "web-2", "1", {{"app", "web"}}));
  GenericLister lister(idx, {"", "pod"});
  EXPECT_EQ(lister.List(Selector::Everything()).size(), 3u);
  EXPECT_EQ(lister.List(*ParseSelector("app=web")).size(), 2u);
  EXPECT_EQ(lister.ByNamespace("shop").List(*ParseSelector("app=web")).size(), 1u);
  EXPECT_EQ(lister.ByNamespace("shop").List(Selector::Everything()).size(), 2u);
  // An empty namespace selects across all namespaces, not just the cluster-scoped objects.
  EXPECT_EQ(lister.ByNamespace("").List(Selector::Everything()).size(), 3u);
  ASSERT_TRUE(lister.ByNamespace("shop").Get("db-1").has_value());

  // "db-1" exists in "shop" only, so the lookup in "lab" must not find it.
  auto missing = lister.ByNamespace("lab").Get("db-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), R"(pod "db-1" not found)");
  EXPECT_TRUE(IsNotFound(missing.error()));

  GenericLister custom(idx, {"agent.quillmesh", "databasecluster"});
  // With a group set, the message names the resource as resource.group; with an empty group, as
  // above, by the resource alone.
  EXPECT_EQ(custom.ByNamespace("x").Get("db").error().Message(), R"(databasecluster.agent.quillmesh "db" not found)");
  // Get without a namespace does not search the namespaces: "web-1" is stored as "shop/web-1" and
  // is not found.
  EXPECT_EQ(custom.Get("web-1").error().Message(), R"(databasecluster.agent.quillmesh "web-1" not found)");
}

TEST(InformerTest, ListsPagesThenWatchesAndRelistsOn410) {
  auto lw = std::make_shared<FakeListerWatcher>();
  lw->AddList(PodList("10", {Pod("shop", "a", "5"), Pod("shop", "b", "6")}, "page-2"));
  // The second page carries a version of its own, to show that the watch starts from the first
  // page's "10" instead.
  lw->AddList(PodList("ignored", {Pod("shop", "c", "7")}));
  SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());
  Recorder rec;
  ASSERT_TRUE(inf.AddEventHandler(rec.Funcs()).has_value());
  EXPECT_FALSE(inf.HasSynced());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });

  auto w1 = lw->WaitWatch(1);
  // Needs no wait: the first watch is opened only after ApplyList has set the synced flag.
  EXPECT_TRUE(inf.HasSynced());
  EXPECT_EQ(rec.WaitLines(3), (std::vector<std::string>{"add shop/a initial", "add shop/b initial", "add shop/c initial"}));
  auto lists = lw->ListCalls();
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].resource_version, "0");
  EXPECT_EQ(lists[0].limit, 500);
  EXPECT_EQ(lists[0].continue_token, "");
  EXPECT_EQ(lists[1].resource_version, "");  // a continued page names no version
  EXPECT_EQ(lists[1].continue_token, "page-2");
  auto watch = lw->WatchCalls().at(0);
  EXPECT_EQ(watch.resource_version, "10");  // the version of the list's first page
  EXPECT_TRUE(watch.allow_watch_bookmarks);
  ASSERT_TRUE(watch.timeout_seconds.has_value());
  // The timeout is drawn from 300 up to but not including 600.
  EXPECT_GE(*watch.timeout_seconds, 300);
  EXPECT_LT(*watch.timeout_seconds, 600);

  w1->Push({EventType::kAdded, Pod("shop", "d", "11")});
  w1->Push({EventType::kModified, Pod("shop", "a", "12")});
  w1->Push({EventType::kDeleted, Pod("shop", "b", "13")});
  w1->Push({EventType::kDeleted, Pod("shop", "never-seen", "14")});  // nothing to delete: no call
  w1->Push({EventType::kBookmark, Pod("", "", "15")});
  // The 410 makes the informer list again at once, from no version.
  lw->AddList(PodList("20", {Pod("shop", "a", "12"), Pod("shop", "e", "19")}));
  // Expired marks the known version as unusable, so the next list names none. The answer was
  // queued first, though List would also have waited for it.
  w1->Push(Expired());

  auto w2 = lw->WaitWatch(2);
  // The second watch opens after the new list has been applied, so all ten lines, three initial
  // and seven later ones, are recorded by now whatever count is waited for here.
  auto lines = rec.WaitLines(9);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"add shop/d", "update shop/a 5->12", "delete shop/b",
                                      // re-list: kept objects update, new ones add, vanished ones go as tombstones
                                      "update shop/a 12->12", "add shop/e", "delete shop/c tombstone",
                                      "delete shop/d tombstone"}))
      << fmt::format("{}", fmt::join(lines, " | "));
  lists = lw->ListCalls();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[2].resource_version, "");
  EXPECT_EQ(lw->WatchCalls().at(1).resource_version, "20");
  EXPECT_EQ(inf.GetIndexer()->Size(), 2u);

  // A watch that the server closes is opened again from the last version seen, without a list.
  w2->Push({EventType::kModified, Pod("shop", "e", "21")});
  w2->Push({EventType::kBookmark, Pod("", "", "25")});
  // Two events have arrived by then, so the close does not count as a very short watch, which
  // would back off and list again.
  w2->Close();
  lw->WaitWatch(3);
  EXPECT_EQ(lw->WatchCalls().at(2).resource_version, "25");
  EXPECT_EQ(lw->ListCalls().size(), 3u);

  runner.request_stop();
  // Run returns only after Stop has finished, so the checks below need no wait.
  runner.join();
  EXPECT_TRUE(inf.IsStopped());
  EXPECT_FALSE(inf.AddEventHandler(rec.Funcs()).has_value());
}

TEST(InformerTest, OtherWatchErrorsAndListFailuresBackOffAndListAgain) {
  auto lw = std::make_shared<FakeListerWatcher>();
  // A plain error is not an expiry, so the informer pauses and then asks again from the same
  // version.
  lw->AddList(Fail(Error("agent channel is not set")));
  lw->AddList(PodList("3", {Pod("shop", "a", "3")}));
  SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  auto w1 = lw->WaitWatch(1);
  EXPECT_TRUE(inf.HasSynced());
  ApiStatus st;
  st.status = "Failure";
  st.reason = "InternalError";
  st.message = "stream failed";
  lw->AddList(PodList("4", {Pod("shop", "a", "4")}));
  // The status does not name an expiry, so the known version "3" stays usable for the next list,
  // unlike after a 410.
  w1->Push({EventType::kError, st.ToObject()});
  lw->WaitWatch(2);
  auto lists = lw->ListCalls();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].resource_version, "0");
  EXPECT_EQ(lists[1].resource_version, "0");  // the failed list changed nothing
  EXPECT_EQ(lists[2].resource_version, "3");  // not expired: list from the version known
  EXPECT_EQ(lists[2].limit, 0);               // served whole from a known version
  EXPECT_EQ(inf.GetIndexer()->GetByKey("shop/a")->ResourceVersion(), "4");
}

TEST(InformerTest, StopEndsABlockedListAndAWatch) {
  auto lw = std::make_shared<FakeListerWatcher>();
  {  // the list never answers until the stop cancels its context
    SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());
    std::jthread runner([&](std::stop_token st) { inf.Run(st); });
    // Makes sure that the list is already blocked on the pool when the stop arrives.
    lw->WaitListCalls(1);
    runner.request_stop();
    runner.join();
    EXPECT_FALSE(inf.HasSynced());
  }
  auto lw2 = std::make_shared<FakeListerWatcher>();
  lw2->AddList(PodList("1", {}));
  SharedIndexInformer inf(lw2, NamespaceIndexers(), FastOptions());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  auto w = lw2->WaitWatch(1);
  runner.request_stop();
  runner.join();
  // The stop reached the test's queue through the forwarding handle that the informer owns.
  EXPECT_TRUE(w->Stopped());
  // This token can never be triggered, so the call would hang if Start did not refuse a second
  // run.
  inf.Run(std::stop_token());  // runs once only: returns at once
}

// Listed and watched objects enter the cache, and reach the handlers, in the transformed form;
// bookmarks are not transformed. Nothing keeps the objects as they were listed.
TEST(InformerTest, ObjectsEnterTheCacheTransformed) {
  auto lw = std::make_shared<FakeListerWatcher>();
  ObjectPtr listed = Pod("shop", "a", "1");
  // Tells whether anything still holds the object as it was listed. The test gives up its own
  // reference by moving it into the list.
  std::weak_ptr<const Object> listed_alive = listed;
  lw->AddList(PodList("1", {std::move(listed)}));
  InformerOptions opts = FastOptions();
  std::atomic<int> calls = 0;
  opts.transform = [&](const ObjectPtr& obj) {
    ++calls;
    return ForCache(obj, kinds::Pod());
  };
  SharedIndexInformer inf(lw, NamespaceIndexers(), opts);
  std::vector<std::string> seen;
  std::mutex mu;
  ResourceEventHandlerFuncs funcs;
  funcs.add_func = [&](const ObjectPtr& o, bool) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(o->TypeName()));
  };
  funcs.update_func = [&](const ObjectPtr&, const ObjectPtr& o) {
    std::lock_guard lk(mu);
    seen.push_back(std::string(o->TypeName()));
  };
  ASSERT_TRUE(inf.AddEventHandler(funcs).has_value());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  auto w = lw->WaitWatch(1);
  // By the first watch the list has been released, and only the transformed object is left in the
  // cache.
  EXPECT_TRUE(listed_alive.expired());
  w->Push({EventType::kAdded, Pod("shop", "b", "2")});
  w->Push({EventType::kModified, Pod("shop", "a", "3")});
  w->Push({EventType::kBookmark, Pod("", "", "4")});
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // The bookmark is the last event pushed and events are applied in order, so version "4" means
  // that the two pods before it are done.
  while (inf.LastSyncResourceVersion() != "4" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  runner.request_stop();
  runner.join();
  // One call for the listed pod and one for each of the two watched pods; the bookmark adds none.
  EXPECT_EQ(calls.load(), 3);
  // Read without the mutex, since no handler can run once the runner has been joined.
  EXPECT_EQ(seen, (std::vector<std::string>{"*v1.Pod", "*v1.Pod", "*v1.Pod"}));
  for (const char* key : {"shop/a", "shop/b"}) {
    ObjectPtr cached = inf.GetIndexer()->GetByKey(key);
    ASSERT_NE(cached, nullptr) << key;
    EXPECT_EQ(cached->Typed(), &kinds::Pod()) << key;
  }
}

TEST(InformerTest, LateHandlersGetTheCacheReplayed) {
  auto lw = std::make_shared<FakeListerWatcher>();
  lw->AddList(PodList("1", {Pod("shop", "a", "1")}));
  SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  auto w = lw->WaitWatch(1);
  Recorder late;
  ASSERT_TRUE(inf.AddEventHandler(late.Funcs()).has_value());
  // The replayed object is marked initial although the informer has long synced; the pod that
  // arrives afterwards is not.
  EXPECT_EQ(late.WaitLines(1), (std::vector<std::string>{"add shop/a initial"}));
  w->Push({EventType::kAdded, Pod("shop", "b", "2")});
  EXPECT_EQ(late.WaitLines(2).back(), "add shop/b");
}

TEST(InformerTest, RemoveEventHandlerWaitsForTheCallInFlight) {
  auto lw = std::make_shared<FakeListerWatcher>();
  lw->AddList(PodList("1", {}));
  SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, remover_started = false, finished = false;
  std::atomic<bool> calls_after_removal{false};
  std::atomic<bool> removed{false};
  auto reg = inf.AddEventHandler({
      [&](const ObjectPtr& o, bool) {
        // Catches a call that starts after RemoveEventHandler has returned.
        if (removed.load()) calls_after_removal = true;
        if (o->Name() != "slow") return;
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        // Holds the call open until the remover thread has started, so that the removal really
        // meets a call in flight.
        cv.wait(lk, [&] { return remover_started; });
        lk.unlock();
        // Gives the remover time to reach its wait; the assertions hold however long it takes.
        std::this_thread::sleep_for(20ms);
        lk.lock();
        // The last act of the handler. If the remover finds it unset, RemoveEventHandler returned
        // too early.
        finished = true;
      },
      nullptr,
      nullptr,
  });
  ASSERT_TRUE(reg.has_value());
  Recorder other;
  ASSERT_TRUE(inf.AddEventHandler(other.Funcs()).has_value());

  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  auto w = lw->WaitWatch(1);
  w->Push({EventType::kAdded, Pod("shop", "slow", "2")});
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kHangGuard, [&] { return entered; }));
  }
  bool finished_when_removed = false;
  std::thread remover([&] {
    {
      std::lock_guard lk(mu);
      remover_started = true;
    }
    cv.notify_all();
    // Blocks on the dispatch lock, which the informer holds while the slow handler runs.
    ASSERT_TRUE(inf.RemoveEventHandler(*reg).has_value());
    removed = true;
    std::lock_guard lk(mu);
    finished_when_removed = finished;
  });
  remover.join();
  EXPECT_TRUE(finished_when_removed);

  w->Push({EventType::kAdded, Pod("shop", "after", "3")});
  // Handlers are called in the order they were added, so once this line is there, a wrong call to
  // the removed handler would already have happened.
  EXPECT_EQ(other.WaitLines(2).back(), "add shop/after");
  EXPECT_FALSE(calls_after_removal);
}

TEST(InformerTest, AHandlerMayRemoveItselfAndOthers) {
  auto lw = std::make_shared<FakeListerWatcher>();
  lw->AddList(PodList("1", {Pod("shop", "a", "1")}));
  SharedIndexInformer inf(lw, NamespaceIndexers(), FastOptions());
  ResourceEventHandlerRegistration self, victim;
  int self_calls = 0, victim_calls = 0;
  // The handler reads both handles by reference, as they are assigned only after AddEventHandler
  // returns. It can remove handlers from within a call because the dispatch lock is recursive.
  self = *inf.AddEventHandler({[&](const ObjectPtr&, bool) {
                                 ++self_calls;
                                 (void)inf.RemoveEventHandler(victim);
                                 (void)inf.RemoveEventHandler(self);
                               },
                               nullptr, nullptr});
  victim = *inf.AddEventHandler({[&](const ObjectPtr&, bool) { ++victim_calls; }, nullptr, nullptr});
  EXPECT_EQ(self_calls, 0);  // nothing cached yet to replay
  Recorder rec;
  ASSERT_TRUE(inf.AddEventHandler(rec.Funcs()).has_value());
  std::jthread runner([&](std::stop_token st) { inf.Run(st); });
  // The recorder was added last, so its line shows that the round has already passed the victim.
  rec.WaitLines(1);
  runner.request_stop();
  runner.join();
  EXPECT_EQ(self_calls, 1);
  // The victim was still in the copy that the round loops over; its removed flag is what kept it
  // from being called.
  EXPECT_EQ(victim_calls, 0);
}

TEST(WaitForCacheSyncTest, TrueWhenAllSyncedFalseOnStop) {
  std::vector<InformerSynced> synced = {[] { return true; }, [] { return true; }};
  EXPECT_TRUE(WaitForCacheSync(std::stop_token(), synced));
  std::vector<InformerSynced> none;
  // With nothing to wait for, the answer is true at once.
  EXPECT_TRUE(WaitForCacheSync(std::stop_token(), none));

  std::atomic<bool> second{false};
  std::vector<InformerSynced> partly = {[] { return true; }, [&] { return second.load(); }};
  std::stop_source stop;
  // The stop is requested before the call, so the answer comes after one look at the functions and
  // without a pause.
  stop.request_stop();
  EXPECT_FALSE(WaitForCacheSync(stop.get_token(), partly));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(WaitForCacheSync(ctx, partly));

  // Flips the flag from another thread while the wait below may already be polling; it is noticed
  // at the next check, at most about 100 ms later.
  std::jthread flip([&] { second = true; });
  EXPECT_TRUE(WaitForCacheSync(Context::Background(), partly));
}

}  // namespace
}  // namespace velka::kube
