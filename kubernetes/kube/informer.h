#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::exec {
class Executor;
class Strand;
class Timer;
}  // namespace velka::exec

namespace velka::kube {

// The source of an informer: a list and a watch of one resource. `ctx` ends when the informer
// stops; a source that honours it lets the informer stop without waiting for a slow list.
class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  virtual Result<ObjectList> List(const Context& ctx, const ListOptions& opts) = 0;
  virtual Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const ListOptions& opts) = 0;
};

// A ListerWatcher made of two functions.
class ListWatchFuncs final : public ListerWatcher {
 public:
  using ListFunc = std::function<Result<ObjectList>(const Context&, const ListOptions&)>;
  using WatchFunc = std::function<Result<std::unique_ptr<Watcher>>(const Context&, const ListOptions&)>;
  ListWatchFuncs(ListFunc list, WatchFunc watch) : list_(std::move(list)), watch_(std::move(watch)) {}
  Result<ObjectList> List(const Context& ctx, const ListOptions& opts) override { return list_(ctx, opts); }
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const ListOptions& opts) override {
    return watch_(ctx, opts);
  }

 private:
  ListFunc list_;
  WatchFunc watch_;
};

// What an informer tells a handler; unset functions are skipped.
struct ResourceEventHandlerFuncs {
  // A new object; `is_in_initial_list` while the first list is applied or replayed to a new handler.
  std::function<void(const ObjectPtr& obj, bool is_in_initial_list)> add_func;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> update_func;
  // The deleted object, or a tombstone when a re-list found it gone.
  std::function<void(const DeleteNotification& obj)> delete_func;
  // The objects of a list that filled an empty cache, in one call instead of one add_func call
  // each; unset, add_func is called for each.
  std::function<void(const std::vector<ObjectPtr>& objs, bool is_in_initial_list)> add_all_func;
};

// The handle of one added handler, for RemoveEventHandler.
class ResourceEventHandlerRegistration {
 public:
  ResourceEventHandlerRegistration() = default;
  bool Valid() const { return listener_ != nullptr; }

 private:
  friend class SharedIndexInformer;
  explicit ResourceEventHandlerRegistration(std::shared_ptr<const void> listener) : listener_(std::move(listener)) {}
  std::shared_ptr<const void> listener_;
};

// Settings of an informer's reflector.
struct InformerOptions {
  // A name for log lines (the resource).
  std::string name;
  // Items per list page; the first list asks resourceVersion "0" with this limit.
  int64_t page_size = 500;
  // Pauses after failed lists and watches: doubling from the first to the cap; back at the first
  // after `backoff_reset` without a failure.
  std::chrono::milliseconds backoff_initial{800};
  std::chrono::milliseconds backoff_max{30'000};
  std::chrono::milliseconds backoff_reset{120'000};
  // Watches ask the server to end them after a random time between this and twice this.
  std::chrono::seconds min_watch_timeout{300};
  // Gives the form in which a listed or watched object enters the cache and reaches the
  // handlers (such as its typed form, made once here rather than by every reader); unset: the
  // object as it came. It gets the only reference to a listed object that nothing else holds,
  // which it may take from (TakeForCache): the object is not read again.
  std::function<ObjectPtr(const ObjectPtr&)> transform;
};

// Keeps an indexed cache of one resource in step with the API: lists (page by page), then
// watches from the list's resource version; an expired version (410) lists again at once, other
// failures list again after a back-off. The informer runs as callbacks and timers on a strand
// of an executor; lists and watch starts, which may block, run on a small shared pool, and the
// watch's events come by push. Handlers run on the strand, one notification at a time, in order.
class SharedIndexInformer {
 public:
  SharedIndexInformer(std::shared_ptr<ListerWatcher> lw, Indexers indexers = NamespaceIndexers(),
                      InformerOptions options = {});
  SharedIndexInformer(const SharedIndexInformer&) = delete;
  SharedIndexInformer& operator=(const SharedIndexInformer&) = delete;
  // Stops it and waits for its work.
  ~SharedIndexInformer();

  // Adds a handler; the objects already cached are replayed to it as adds first. Fails once
  // the informer has stopped.
  Result<ResourceEventHandlerRegistration> AddEventHandler(ResourceEventHandlerFuncs funcs);
  // Removes a handler. Returns once no call of it is in flight (unless called from inside a
  // handler, which cannot wait for itself); it gets no call afterwards. Unknown handles are
  // ignored.
  Status RemoveEventHandler(const ResourceEventHandlerRegistration& reg);

  // Starts the reflector on a strand of `executor`, which must outlive the informer's Stop.
  // Runs once: false for a second call or a call after Stop.
  bool Start(exec::Executor& executor);
  // Ends the reflector and returns once none of its work runs (from inside a handler, once
  // nothing else of it runs); nothing of it runs afterwards. Any number of calls.
  void Stop();
  // Starts the reflector on an executor of its own and stops it once `stop` is requested: for
  // callers that give the informer a thread of their own. Runs once, as Start.
  void Run(std::stop_token stop);

  // True once the first list has been applied; stays true.
  bool HasSynced() const { return synced_.load(); }
  bool IsStopped() const;
  const std::shared_ptr<Indexer>& GetIndexer() const { return indexer_; }
  std::string LastSyncResourceVersion() const;

 private:
  struct Listener;
  struct Life;
  struct ListRun;
  enum class Next { kRelistNow, kBackoff, kStop };

  // Each step runs on the strand (or, for the blocking calls of the source, on the pool) unless
  // the informer has stopped; Stop waits for the steps that run.
  void OnStrand(std::function<void()> fn);
  void OnPool(std::function<void()> fn);
  void After(Next next);
  void BeginCycle();
  void ListPage(std::shared_ptr<ListRun> run);
  void OnPage(std::shared_ptr<ListRun> run, Result<ObjectList> page);
  void OnListed(Result<ObjectList> list, const std::string& rv, bool retried);
  void BeginWatch();
  void OnWatchStarted(uint64_t gen, Result<std::shared_ptr<Watcher>> w, std::chrono::steady_clock::time_point started);
  void OnWatchEvent(uint64_t gen, std::optional<WatchEvent> ev);
  // Reads a watch that cannot push its events on a thread of its own.
  void ReadWatch(uint64_t gen, std::shared_ptr<Watcher> watcher);
  void EndWatch();
  // Takes the list's objects: each is transformed in its place, so that the list's form of an
  // object is gone before the next one is made.
  void ApplyList(ObjectList& list);
  // Fills the empty cache with the transformed `items` at once and tells each handler in one
  // call (a list that names a key twice, one object at a time).
  void FillEmpty(const std::vector<ObjectPtr>& items, const std::string& resource_version, bool initial);
  void ApplyEvent(const WatchEvent& ev);
  void SetResourceVersion(std::string_view rv);
  // Takes `obj` by value: the transform's reference may be the only one.
  ObjectPtr Transform(ObjectPtr obj) const;
  // Calls `fn` for each handler; the caller holds dispatch_mu_.
  template <typename Fn>
  void Dispatch(Fn&& fn);
  std::chrono::steady_clock::duration NextBackoff();

  std::shared_ptr<ListerWatcher> lw_;
  std::shared_ptr<Indexer> indexer_;
  InformerOptions options_;

  // Held while the cache changes and handlers are called, and by handler (de)registration.
  std::recursive_mutex dispatch_mu_;
  std::vector<std::shared_ptr<Listener>> listeners_;

  mutable std::mutex state_mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::string last_sync_rv_;
  bool rv_unavailable_ = false;
  bool paginated_result_ = false;

  std::atomic<bool> synced_{false};

  // Back-off state; touched only on the strand.
  std::chrono::steady_clock::duration backoff_current_{};
  std::chrono::steady_clock::time_point backoff_last_{};

  const std::shared_ptr<Life> life_;
  std::shared_ptr<exec::Strand> strand_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  // The current watch and its number; events of an earlier number are dropped. Strand only,
  // but Stop reads the watcher under the lock to end it.
  std::mutex watch_mu_;
  std::shared_ptr<Watcher> watcher_;
  // A watch opened on the pool that the strand has not taken over yet.
  std::shared_ptr<Watcher> starting_;
  std::shared_ptr<exec::Timer> timer_;
  uint64_t watch_gen_ = 0;
  int watch_events_ = 0;
  std::chrono::steady_clock::time_point watch_started_{};
  std::mutex reader_mu_;
  std::vector<std::jthread> readers_;
};

// A function that says whether one informer has synced.
using InformerSynced = std::function<bool()>;

// Waits (checking every 100 ms) until every function reports true; false when the stop or the
// context comes first.
bool WaitForCacheSync(std::stop_token stop, std::span<const InformerSynced> synced);
bool WaitForCacheSync(const Context& ctx, std::span<const InformerSynced> synced);

}  // namespace velka::kube
