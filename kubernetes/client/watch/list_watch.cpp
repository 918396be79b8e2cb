#include "kubernetes/client/watch/list_watch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kubernetes/client/cache/shared_cache.h"
#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/store/store.h"
#include "shared/logger/logger.h"

namespace velka::kclient {

// The watch handed to an informer: it reads the list-watch's subscriber queue itself, or has
// the queue's pushes hand the events to a sink, stamping objects with the informer's kind on the
// way, until Stop.
class WatchManagerWatchInterface : public std::enable_shared_from_this<WatchManagerWatchInterface> {
 public:
  WatchManagerWatchInterface(logger::ExtendedLogger log, std::shared_ptr<WatchEventQueue> event_ch,
                             kube::GroupVersionKind gvk)
      : log_(std::move(log)), event_ch_(std::move(event_ch)), gvk_(std::move(gvk)) {}
  WatchManagerWatchInterface(const WatchManagerWatchInterface&) = delete;
  WatchManagerWatchInterface& operator=(const WatchManagerWatchInterface&) = delete;

  // The next event; nullopt once stopped or the queue is closed and drained.
  std::optional<kube::WatchEvent> Next() {
    std::optional<kube::WatchEvent> ev = event_ch_->Pop(stop_.get_token());
    if (!ev) return std::nullopt;
    Stamp(*ev);
    return ev;
  }

  // From now on every event, those queued first, goes to `sink` as the queue receives it.
  bool Deliver(kube::Watcher::Sink sink) {
    {
      std::lock_guard lk(mu_);
      if (sink_ || stop_.stop_requested()) return false;
      sink_ = std::move(sink);
    }
    std::weak_ptr<WatchManagerWatchInterface> weak = weak_from_this();
    event_ch_->OnPush([weak] {
      if (auto self = weak.lock()) self->Drain();
    });
    Drain();
    return true;
  }

  // Ends the watch and wakes a waiting Next; any number of times, from any thread.
  void Stop() { stop_.request_stop(); }

 private:
  void Stamp(kube::WatchEvent& ev) const {
    if (ev.object && !ev.object->IsStatus() && ev.object->GVK() != gvk_) {
      auto stamped = kube::WithGVK(ev.object, gvk_);
      if (stamped) {
        ev.object = std::move(*stamped);
      } else {
        log_.Warn("Failed to set the kind of a watched object", "gvk", gvk_.String(), "error", stamped.error());
      }
    }
  }

  // Hands what is queued to the sink; one caller at a time, and a caller that finds another at
  // it leaves the new events to it, so the order holds across threads.
  void Drain() {
    {
      std::lock_guard lk(mu_);
      if (draining_) {
        again_ = true;
        return;
      }
      draining_ = true;
    }
    while (true) {
      while (!stop_.stop_requested()) {
        std::optional<kube::WatchEvent> ev = event_ch_->TryPop();
        if (!ev) break;
        Stamp(*ev);
        sink_(std::move(ev));
      }
      std::lock_guard lk(mu_);
      if (again_ && !stop_.stop_requested()) {
        again_ = false;
        continue;
      }
      if (!stop_.stop_requested() && event_ch_->Closed() && event_ch_->Size() == 0 && !end_delivered_) {
        end_delivered_ = true;
        draining_ = false;
        // Still under the lock: nothing else of this watch runs the sink any more.
        sink_(std::nullopt);
        return;
      }
      draining_ = false;
      return;
    }
  }

  logger::ExtendedLogger log_;
  std::shared_ptr<WatchEventQueue> event_ch_;
  const kube::GroupVersionKind gvk_;
  std::stop_source stop_;
  std::mutex mu_;
  kube::Watcher::Sink sink_;
  bool draining_ = false;
  bool again_ = false;
  bool end_delivered_ = false;
};

namespace {

// The most threads one list from the store decodes on.
constexpr size_t kMaxDecoders = 8;

// The informer's handle on a watch interface.
class WatchHandle final : public kube::Watcher {
 public:
  explicit WatchHandle(std::shared_ptr<WatchManagerWatchInterface> iface) : iface_(std::move(iface)) {}

  std::optional<kube::WatchEvent> Next() override { return iface_->Next(); }
  void Stop() override { iface_->Stop(); }
  bool Deliver(Sink sink) override { return iface_->Deliver(std::move(sink)); }

 private:
  std::shared_ptr<WatchManagerWatchInterface> iface_;
};

std::string KindName(const kube::KindInfo* object_type) {
  return object_type ? object_type->gvk.kind : std::string("Unstructured");
}

}  // namespace

WatchManagerListWatch::WatchManagerListWatch(std::shared_ptr<WatchManager> watch_manager,
                                             std::shared_ptr<SharedCache> shared_cache,
                                             std::shared_ptr<kube::ListerWatcher> delegate,
                                             std::shared_ptr<ConnectionManager> connection_manager,
                                             kube::GroupVersionResource gvr, std::string ns,
                                             const kube::KindInfo* object_type)
    : watch_manager_(std::move(watch_manager)),
      shared_cache_(std::move(shared_cache)),
      delegate_(std::move(delegate)),
      connection_manager_(std::move(connection_manager)),
      gvr_(std::move(gvr)),
      namespace_(std::move(ns)),
      object_type_(object_type),
      gvk_{gvr_.group, gvr_.version, KindName(object_type)},
      event_ch_(std::make_shared<WatchEventQueue>(kListWatchQueueCapacity)),
      log_(logger::GetLogger("kubernetes.refactor_plan.watchManagerListWatch")) {}

WatchManagerListWatch::~WatchManagerListWatch() {
  std::shared_ptr<WatchManagerWatchInterface> iface;
  {
    std::unique_lock lk(mu_);
    iface = std::move(watch_iface_);
  }
  if (iface) iface->Stop();
  event_ch_->Close();
}

Result<kube::ObjectList> WatchManagerListWatch::List(const Context& ctx, const kube::ListOptions& opts) {
  const std::string gvr_text = gvr_.String();
  if (connection_manager_ && connection_manager_->IsActive()) {
    log_.Info("Connection is active, attempting to list from live API", "gvr", gvr_text);
    Result<kube::ObjectList> live =
        delegate_ ? delegate_->List(ctx, opts) : Result<kube::ObjectList>(Fail("no live list source"));
    if (live) {
      listed_.store(true);
      log_.Info("Successfully listed from live API, hydrating cache", "gvr", gvr_text);
      if (auto st = HydrateCache(*live, opts); !st) {
        log_.Error("Failed to hydrate cache from live API list", "gvr", gvr_text, "error", st.error());
      }
      return live;
    }
    log_.Warn("Failed to list from live API despite active connection, falling back to cache", "gvr", gvr_text,
              "error", live.error());
  } else if (listed_.load() && connection_manager_) {
    // The informer's cache holds what the store does already: rather than read the whole
    // bucket again after every failed watch, the list waits for the connection.
    if (auto st = WaitForConnection(ctx); !st) return Fail(st.error());
    return List(ctx, opts);
  } else {
    log_.Info("Connection is not active, listing directly from cache", "gvr", gvr_text);
  }
  {
    std::lock_guard lk(paging_mu_);
    paging_ = false;
    paged_keys_.clear();
  }
  auto cached = ListFromCache();
  if (cached) listed_.store(true);
  return cached;
}

Status WatchManagerListWatch::WaitForConnection(const Context& ctx) {
  log_.Info("Connection is not active, waiting for it before listing again", "gvr", gvr_.String());
  auto [wait_ctx, wake] = Context::WithCancel(ctx);
  const uint64_t id = connection_manager_->WhenActive([wake] { wake(); });
  wait_ctx.WaitDone(ctx.Deadline());
  connection_manager_->CancelWhenActive(id);
  wake();
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

Status WatchManagerListWatch::HydrateCache(const kube::ObjectList& list, const kube::ListOptions& opts) {
  std::shared_ptr<Store> store = shared_cache_ ? shared_cache_->GetStore() : nullptr;
  // Secrets never go to the persistent store.
  if (!store || IsSecretResource(gvr_)) return Ok();

  // Queued, not waited for: the informer gets its list at once, and objects the store holds in
  // this very version are not written again.
  std::vector<std::string> versions;
  versions.reserve(list.items.size());
  std::vector<StoreWrite> writes;
  writes.reserve(list.items.size());
  std::optional<Error> first;
  for (const auto& item : list.items) {
    if (!item || item->Name().empty()) {
      log_.Warn("item in list does not implement metav1.Object, cannot cache", "type",
                item ? std::string(item->TypeName()) : std::string("<nil>"));
      continue;
    }
    versions.push_back(ObjectVersion(item->ResourceVersion(), item->Text()));
    writes.push_back(StoreWrite{item->Namespace(), item->Name(), versions.back(), item->Text(), item});
  }
  // The page's writes are queued together, under one hold of the store's queue.
  for (auto& [i, cause] : store->WriteAll(gvr_, writes)) {
    Error err(fmt::format("failed to put item {}/{} into cache: {}", writes[i].Namespace, writes[i].Name,
                          cause.Message()),
              cause);
    log_.Error(err.Message());
    if (!first) first = err;
  }

  // Pruning needs every page of an unfiltered list: only then is an absent key really gone.
  bool complete = false;
  std::set<std::string, std::less<>> keep;
  {
    std::lock_guard lk(paging_mu_);
    const bool filtered = !opts.label_selector.empty() || !opts.field_selector.empty();
    if (filtered) {
      paging_ = false;
    } else if (opts.continue_token.empty()) {
      paging_ = true;
      paged_keys_.clear();
    } else if (!paging_ || opts.continue_token != next_continue_) {
      paging_ = false;
    }
    if (paging_) {
      for (const StoreWrite& w : writes) {
        const std::string key = StoreKey(w.Namespace, w.Name);
        const auto size = static_cast<uint32_t>(key.size());
        paged_keys_.append(reinterpret_cast<const char*>(&size), sizeof size);
        paged_keys_.append(key);
      }
      if (list.metadata.continue_token.empty()) {
        complete = true;
        for (size_t at = 0; at + sizeof(uint32_t) <= paged_keys_.size();) {
          uint32_t size = 0;
          std::memcpy(&size, paged_keys_.data() + at, sizeof size);
          at += sizeof size;
          keep.emplace_hint(keep.end(), paged_keys_, at, size);
          at += size;
        }
        paged_keys_.clear();
        paged_keys_.shrink_to_fit();
        paging_ = false;
      } else {
        next_continue_ = list.metadata.continue_token;
      }
    }
    if (!paging_) {
      paged_keys_.clear();
      paged_keys_.shrink_to_fit();
    }
  }
  if (complete) {
    // The store finds what is gone (a read of every key of the bucket when it does not know
    // them) away from the informer, ordered after the writes just queued.
    auto pruned = store->PruneLater(gvr_, namespace_, std::move(keep));
    if (!pruned) {
      Error err(fmt::format("failed to remove cached items absent from the live list: {}", pruned.error().Message()),
                pruned.error());
      log_.Error(err.Message());
      if (!first) first = err;
    }
  }
  if (first) return Fail(*first);
  return Ok();
}

Result<kube::ObjectList> WatchManagerListWatch::ListFromCache() {
  std::shared_ptr<Store> store = shared_cache_ ? shared_cache_->GetStore() : nullptr;
  if (!store) return Fail("persistent store is not configured");
  // Values are decoded on a few threads while the rest of the bucket is still being read: the
  // two together are most of the time a restart takes to answer from the store.
  struct Decoded {
    kube::ObjectPtr item;
    StoredVersion version;
    std::optional<Error> parse_error;
    std::optional<Error> convert_error;
  };
  std::mutex decoded_mu;
  std::map<size_t, std::vector<Decoded>> batches;
  auto decode = [&](size_t first, std::vector<std::string>& values) {
    std::vector<Decoded> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string& v = values[i];
      auto stored = kube::ParseStored(v, object_type_);
      if (!stored) {
        out[i].parse_error = stored.error();
        continue;
      }
      out[i].version = StoredVersion{StoreKey(stored->namespace_name, stored->name),
                                     ObjectVersion(stored->resource_version, v)};
      out[i].item = std::move(stored->object);
      if (stored->convert_error) out[i].convert_error = std::move(*stored->convert_error);
    }
    std::lock_guard lk(decoded_mu);
    batches.emplace(first, std::move(out));
  };
  const size_t decoders = std::max<size_t>(1, std::min<size_t>(kMaxDecoders, std::thread::hardware_concurrency()));
  auto count = store->ListDecoded(gvr_, namespace_, decoders, decode);
  if (!count) return Fail(Wrap(count.error(), "failed to list from store"));
  if (*count == 0) return CreateEmptyListObject();
  const size_t n = *count;
  std::vector<kube::ObjectPtr> items;
  std::vector<StoredVersion> versions;
  std::vector<std::optional<Error>> parse_errors;
  std::vector<std::optional<Error>> convert_errors;
  items.reserve(n);
  versions.reserve(n);
  parse_errors.reserve(n);
  convert_errors.reserve(n);
  for (auto& [first, batch] : batches) {
    for (auto& d : batch) {
      items.push_back(std::move(d.item));
      versions.push_back(std::move(d.version));
      parse_errors.push_back(std::move(d.parse_error));
      convert_errors.push_back(std::move(d.convert_error));
    }
  }
  for (const auto& err : parse_errors) {
    if (err) return Fail(Wrap(*err, "failed to unmarshal cached item"));
  }
  for (const auto& err : convert_errors) {
    if (err) return Fail(Wrap(*err, "failed to convert unstructured object"));
  }
  // What came from the store is not written back when the informer adds it.
  store->Remember(gvr_, versions);
  auto list = CreateListObject(items);
  if (!list) return list;
  list->metadata.resource_version = "1";
  return list;
}

Result<kube::ObjectList> WatchManagerListWatch::CreateListObject(const std::vector<kube::ObjectPtr>& items) const {
  kube::ObjectList list = CreateEmptyListObject();
  list.items.reserve(items.size());
  for (const auto& item : items) {
    if (!object_type_) {
      list.items.push_back(item);
      continue;
    }
    auto typed = kube::ToTyped(item, *object_type_);
    if (!typed) return Fail(Wrap(typed.error(), "failed to convert unstructured object"));
    list.items.push_back(std::move(*typed));
  }
  return list;
}

kube::ObjectList WatchManagerListWatch::CreateEmptyListObject() const {
  kube::ObjectList list;
  list.api_version = kube::GroupVersion{gvr_.group, gvr_.version}.String();
  list.kind = KindName(object_type_) + "List";
  list.metadata.resource_version = "0";
  return list;
}

Result<std::unique_ptr<kube::Watcher>> WatchManagerListWatch::Watch(const Context&, const kube::ListOptions& opts) {
  std::unique_lock lk(mu_);
  // Two watches never read the subscriber queue at once.
  if (watch_iface_) watch_iface_->Stop();
  auto iface = std::make_shared<WatchManagerWatchInterface>(log_, event_ch_, gvk_);
  watch_iface_ = iface;
  if (!watch_manager_) {
    iface->Stop();
    return Fail("failed to start resilient watch via WatchManager: watch manager is not configured");
  }
  // The stream outlives this informer's watch: it gets a context of its own.
  auto st = watch_manager_->StartWatch(Context::Background(), gvr_, namespace_, opts, event_ch_);
  if (!st) {
    iface->Stop();
    return Fail(Wrap(st.error(), "failed to start resilient watch via WatchManager"));
  }
  return std::unique_ptr<kube::Watcher>(std::make_unique<WatchHandle>(std::move(iface)));
}

std::shared_ptr<WatchManagerListWatch> NewWatchManagerListWatch(
    std::shared_ptr<WatchManager> watch_manager, std::shared_ptr<SharedCache> shared_cache,
    std::shared_ptr<kube::ListerWatcher> delegate, std::shared_ptr<ConnectionManager> connection_manager,
    kube::GroupVersionResource gvr, std::string ns, const kube::KindInfo* object_type) {
  return std::make_shared<WatchManagerListWatch>(std::move(watch_manager), std::move(shared_cache),
                                                 std::move(delegate), std::move(connection_manager), std::move(gvr),
                                                 std::move(ns), object_type);
}

}  // namespace velka::kclient
