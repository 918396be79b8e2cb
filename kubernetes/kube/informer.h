#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/kube/watch.h"
#include "shared/base/context.h"
#include "shared/base/error.h"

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
  // object as it came.
  std::function<ObjectPtr(const ObjectPtr&)> transform;
};

// Keeps an indexed cache of one resource in step with the API: lists (page by page), then
// watches from the list's resource version; an expired version (410) lists again at once, other
// failures list again after a back-off. Handlers run on the thread that calls Run, one
// notification at a time, in order.
class SharedIndexInformer {
 public:
  SharedIndexInformer(std::shared_ptr<ListerWatcher> lw, Indexers indexers = NamespaceIndexers(),
                      InformerOptions options = {});
  SharedIndexInformer(const SharedIndexInformer&) = delete;
  SharedIndexInformer& operator=(const SharedIndexInformer&) = delete;

  // Adds a handler; the objects already cached are replayed to it as adds first. Fails once
  // the informer has stopped.
  Result<ResourceEventHandlerRegistration> AddEventHandler(ResourceEventHandlerFuncs funcs);
  // Removes a handler. Returns once no call of it is in flight (unless called from inside a
  // handler, which cannot wait for itself); it gets no call afterwards. Unknown handles are
  // ignored.
  Status RemoveEventHandler(const ResourceEventHandlerRegistration& reg);

  // Runs the reflector on the calling thread until `stop` is requested. Runs once: a second
  // call, or a call after the stop, returns at once.
  void Run(std::stop_token stop);

  // True once the first list has been applied; stays true.
  bool HasSynced() const { return synced_.load(); }
  bool IsStopped() const;
  const std::shared_ptr<Indexer>& GetIndexer() const { return indexer_; }
  std::string LastSyncResourceVersion() const;

 private:
  struct Listener;
  enum class Next { kRelistNow, kBackoff, kStop };

  Next ListAndWatch(std::stop_token stop, const Context& ctx);
  Result<ObjectList> ListAllPages(const Context& ctx, const std::string& resource_version);
  Next WatchLoop(std::stop_token stop, const Context& ctx);
  // Takes the list's objects: each is transformed in its place, so that the list's form of an
  // object is gone before the next one is made.
  void ApplyList(ObjectList& list);
  void ApplyEvent(const WatchEvent& ev);
  void SetResourceVersion(const std::string& rv);
  ObjectPtr Transform(const ObjectPtr& obj) const;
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

  // Back-off state; touched only by the Run thread.
  std::chrono::steady_clock::duration backoff_current_{};
  std::chrono::steady_clock::time_point backoff_last_{};
};

// A function that says whether one informer has synced.
using InformerSynced = std::function<bool()>;

// Waits (checking every 100 ms) until every function reports true; false when the stop or the
// context comes first.
bool WaitForCacheSync(std::stop_token stop, std::span<const InformerSynced> synced);
bool WaitForCacheSync(const Context& ctx, std::span<const InformerSynced> synced);

}  // namespace velka::kube
