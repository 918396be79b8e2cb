#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "kubernetes/client/watch/watch_manager.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

class SharedCache;
class ConnectionManager;
class WatchManagerWatchInterface;

// Room in the subscriber queue of a list-watch.
inline constexpr size_t kListWatchQueueCapacity = 100;

// The list-and-watch source of one informer of an agent: lists live while the agent's
// connection is active (writing what it lists into the persistent store), from the store
// otherwise or when the live list fails; watches through the watch manager's shared stream,
// whose events the informer's watch takes straight from the subscriber queue, stamping each
// object with the informer's kind.
class WatchManagerListWatch final : public kube::ListerWatcher {
 public:
  // Use NewWatchManagerListWatch.
  WatchManagerListWatch(std::shared_ptr<WatchManager> watch_manager, std::shared_ptr<SharedCache> shared_cache,
                        std::shared_ptr<kube::ListerWatcher> delegate,
                        std::shared_ptr<ConnectionManager> connection_manager, kube::GroupVersionResource gvr,
                        std::string ns, const kube::KindInfo* object_type);
  WatchManagerListWatch(const WatchManagerListWatch&) = delete;
  WatchManagerListWatch& operator=(const WatchManagerListWatch&) = delete;
  // Stops the current watch and closes the subscriber queue, so its stream drops it.
  ~WatchManagerListWatch() override;

  // Live through the delegate when connected (then hydrating the store), else from the store.
  Result<kube::ObjectList> List(const Context& ctx, const kube::ListOptions& opts) override;
  // Stops the current watch, makes a new one over the subscriber queue and joins the stream
  // of this gvr and namespace (or starts it with `opts`).
  Result<std::unique_ptr<kube::Watcher>> Watch(const Context& ctx, const kube::ListOptions& opts) override;
  // Informers on this source list, then watch; they never ask for a streamed watch-list.
  bool IsWatchListSemanticsUnSupported() const { return true; }

  const kube::GroupVersionResource& GVR() const { return gvr_; }
  const std::string& NamespaceName() const { return namespace_; }
  // The kind stamped on watched objects: the gvr's group and version, the object type's kind.
  const kube::GroupVersionKind& GVK() const { return gvk_; }
  // The queue subscribed to the watch manager (capacity 100), shared by all watches.
  const std::shared_ptr<WatchEventQueue>& EventQueue() const { return event_ch_; }

 private:
  // Writes the listed objects into the store; once the last page of a complete list has been
  // written, drops the stored entries that the list no longer holds.
  Status HydrateCache(const kube::ObjectList& list, const kube::ListOptions& opts);
  Result<kube::ObjectList> ListFromCache();
  // Blocks until the connection is active (Ok) or `ctx` ends (its error).
  Status WaitForConnection(const Context& ctx);
  Result<kube::ObjectList> CreateListObject(const std::vector<kube::ObjectPtr>& items) const;
  kube::ObjectList CreateEmptyListObject() const;

  std::shared_ptr<WatchManager> watch_manager_;
  std::shared_ptr<SharedCache> shared_cache_;
  std::shared_ptr<kube::ListerWatcher> delegate_;
  std::shared_ptr<ConnectionManager> connection_manager_;
  kube::GroupVersionResource gvr_;
  std::string namespace_;
  const kube::KindInfo* object_type_;
  kube::GroupVersionKind gvk_;
  std::shared_ptr<WatchEventQueue> event_ch_;
  logger::ExtendedLogger log_;

  // Guards watch_iface_; taken before the watch manager's lock.
  std::shared_mutex mu_;
  std::shared_ptr<WatchManagerWatchInterface> watch_iface_;

  // Keys of the live list being paged through, until its last page arrives.
  std::mutex paging_mu_;
  bool paging_ = false;
  std::string next_continue_;
  // The store keys of the pages listed so far, each after its length (4 bytes): one buffer
  // instead of a node per key, which would be left scattered between the cached objects.
  std::string paged_keys_;
  // A list succeeded once: the informer holds its objects from then on.
  std::atomic<bool> listed_{false};
};

// A list-watch of (gvr, ns) for an informer whose objects are of `object_type` (null: generic
// objects). Checks nothing and starts nothing.
std::shared_ptr<WatchManagerListWatch> NewWatchManagerListWatch(
    std::shared_ptr<WatchManager> watch_manager, std::shared_ptr<SharedCache> shared_cache,
    std::shared_ptr<kube::ListerWatcher> delegate, std::shared_ptr<ConnectionManager> connection_manager,
    kube::GroupVersionResource gvr, std::string ns, const kube::KindInfo* object_type);

}  // namespace velka::kclient
