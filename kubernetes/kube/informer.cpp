#include "kubernetes/kube/informer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <random>
#include <unordered_set>

#include "kubernetes/kube/errors.h"
#include "shared/logger/logger.h"

namespace velka::kube {

namespace {

using Clock = std::chrono::steady_clock;

const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kube.reflector");
  return log;
}

// Sleeps for `d` unless a stop is requested first.
void SleepFor(std::stop_token stop, Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
}

int64_t RandomWatchTimeout(std::chrono::seconds min) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  return static_cast<int64_t>(static_cast<double>(min.count()) * (1.0 + dist(rng)));
}

bool IsExpired(const Error& err) { return IsResourceExpired(err) || IsGone(err); }

}  // namespace

struct SharedIndexInformer::Listener {
  ResourceEventHandlerFuncs funcs;
  // Set under dispatch_mu_ by RemoveEventHandler; a removed listener gets no further call.
  bool removed = false;
};

SharedIndexInformer::SharedIndexInformer(std::shared_ptr<ListerWatcher> lw, Indexers indexers, InformerOptions options)
    : lw_(std::move(lw)), indexer_(std::make_shared<Indexer>(std::move(indexers))), options_(std::move(options)) {}

Result<ResourceEventHandlerRegistration> SharedIndexInformer::AddEventHandler(ResourceEventHandlerFuncs funcs) {
  std::lock_guard dispatch(dispatch_mu_);
  if (IsStopped()) return Fail("handler was not added to shared informer because it has stopped already");
  auto listener = std::make_shared<Listener>();
  listener->funcs = std::move(funcs);
  if (listener->funcs.add_func) {
    for (const auto& obj : indexer_->List()) {
      try {
        listener->funcs.add_func(obj, true);
      } catch (const std::exception& e) {
        Log().Error("Event handler failed", "informer", options_.name, "error", std::string_view(e.what()));
      } catch (...) {
        Log().Error("Event handler failed", "informer", options_.name);
      }
    }
  }
  listeners_.push_back(listener);
  return ResourceEventHandlerRegistration(std::shared_ptr<const void>(listener));
}

Status SharedIndexInformer::RemoveEventHandler(const ResourceEventHandlerRegistration& reg) {
  // Taking the dispatch lock waits for the notification in flight, if any.
  std::lock_guard dispatch(dispatch_mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->get() == reg.listener_.get()) {
      (*it)->removed = true;
      listeners_.erase(it);
      break;
    }
  }
  return Ok();
}

template <typename Fn>
void SharedIndexInformer::Dispatch(Fn&& fn) {
  // A copy, so handlers that add or remove handlers do not disturb the loop.
  std::vector<std::shared_ptr<Listener>> listeners = listeners_;
  for (const auto& l : listeners) {
    if (l->removed) continue;
    try {
      fn(l->funcs);
    } catch (const std::exception& e) {
      Log().Error("Event handler failed", "informer", options_.name, "error", std::string_view(e.what()));
    } catch (...) {
      Log().Error("Event handler failed", "informer", options_.name);
    }
  }
}

bool SharedIndexInformer::IsStopped() const {
  std::lock_guard lk(state_mu_);
  return stopped_;
}

std::string SharedIndexInformer::LastSyncResourceVersion() const {
  std::lock_guard lk(state_mu_);
  return last_sync_rv_;
}

void SharedIndexInformer::SetResourceVersion(const std::string& rv) {
  if (rv.empty()) return;
  std::lock_guard lk(state_mu_);
  last_sync_rv_ = rv;
}

void SharedIndexInformer::Run(std::stop_token stop) {
  {
    std::lock_guard lk(state_mu_);
    if (started_ || stopped_) {
      Log().Warn("Informer has already run", "informer", options_.name);
      return;
    }
    started_ = true;
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    while (!stop.stop_requested()) {
      Next next = ListAndWatch(stop, ctx);
      if (next == Next::kStop || stop.stop_requested()) break;
      if (next == Next::kBackoff) SleepFor(stop, NextBackoff());
    }
  }
  cancel();
  std::lock_guard dispatch(dispatch_mu_);
  std::lock_guard lk(state_mu_);
  stopped_ = true;
}

Clock::duration SharedIndexInformer::NextBackoff() {
  auto now = Clock::now();
  if (backoff_current_ == Clock::duration::zero() || now - backoff_last_ > options_.backoff_reset) {
    backoff_current_ = options_.backoff_initial;
  } else {
    backoff_current_ = std::min<Clock::duration>(backoff_current_ * 2, options_.backoff_max);
  }
  backoff_last_ = now;
  return backoff_current_;
}

SharedIndexInformer::Next SharedIndexInformer::ListAndWatch(std::stop_token stop, const Context& ctx) {
  std::string rv;
  {
    std::lock_guard lk(state_mu_);
    rv = rv_unavailable_ ? "" : (last_sync_rv_.empty() ? "0" : last_sync_rv_);
  }
  auto list = ListAllPages(ctx, rv);
  if (!list && !rv.empty() && IsExpired(list.error())) {
    // The version listed from is gone; list the current state at once.
    {
      std::lock_guard lk(state_mu_);
      rv_unavailable_ = true;
    }
    list = ListAllPages(ctx, "");
  }
  if (stop.stop_requested()) return Next::kStop;
  if (!list) {
    Log().Warn("Failed to list", "informer", options_.name, "error", list.error());
    return Next::kBackoff;
  }
  ApplyList(*list);
  // The cache holds what it needs of the list; the list itself must not live on with the watch.
  list = ObjectList{};
  return WatchLoop(stop, ctx);
}

Result<ObjectList> SharedIndexInformer::ListAllPages(const Context& ctx, const std::string& resource_version) {
  ListOptions opts;
  opts.resource_version = resource_version;
  bool paginated;
  {
    std::lock_guard lk(state_mu_);
    paginated = paginated_result_;
  }
  // Lists from a known version are served whole from the server's cache unless it pages.
  opts.limit = (!paginated && !resource_version.empty() && resource_version != "0") ? 0 : options_.page_size;
  ObjectList all;
  bool first = true;
  while (true) {
    if (auto done = ctx.Err()) return Fail(*done);
    auto page = lw_->List(ctx, opts);
    if (!page) {
      if (!IsResourceExpired(page.error()) || opts.continue_token.empty()) return Fail(page.error());
      // The version of the first page expired while paging: list everything in one go.
      ListOptions full;
      full.resource_version = resource_version;
      return lw_->List(ctx, full);
    }
    if (first) {
      all.api_version = page->api_version;
      all.kind = page->kind;
      all.metadata = page->metadata;
      first = false;
    }
    all.items.insert(all.items.end(), std::make_move_iterator(page->items.begin()),
                     std::make_move_iterator(page->items.end()));
    if (page->metadata.continue_token.empty()) break;
    if (resource_version.empty() || resource_version == "0") {
      std::lock_guard lk(state_mu_);
      paginated_result_ = true;
    }
    opts.continue_token = page->metadata.continue_token;
    opts.resource_version.clear();
  }
  all.metadata.continue_token.clear();
  all.metadata.remaining_item_count.reset();
  return all;
}

void SharedIndexInformer::ApplyList(ObjectList& list) {
  std::lock_guard dispatch(dispatch_mu_);
  bool initial = !synced_.load();
  std::unordered_set<std::string> seen;
  seen.reserve(list.items.size());
  for (auto& item : list.items) {
    if (!item) continue;
    item = Transform(item);
    const ObjectPtr& obj = item;
    std::string key = MetaNamespaceKey(*obj);
    seen.insert(key);
    ObjectPtr old = indexer_->GetByKey(key);
    indexer_->Put(key, obj);
    if (old) {
      Dispatch([&](const ResourceEventHandlerFuncs& f) {
        if (f.update_func) f.update_func(old, obj);
      });
    } else {
      Dispatch([&](const ResourceEventHandlerFuncs& f) {
        if (f.add_func) f.add_func(obj, initial);
      });
    }
  }
  std::vector<std::string> keys = indexer_->ListKeys();
  std::sort(keys.begin(), keys.end());  // vanished objects are reported in key order
  for (const auto& key : keys) {
    if (seen.contains(key)) continue;
    ObjectPtr old = indexer_->GetByKey(key);
    indexer_->Remove(key);
    DeleteNotification tombstone = DeletedFinalStateUnknown{key, old};
    Dispatch([&](const ResourceEventHandlerFuncs& f) {
      if (f.delete_func) f.delete_func(tombstone);
    });
  }
  indexer_->Bookmark(list.metadata.resource_version);
  {
    std::lock_guard lk(state_mu_);
    last_sync_rv_ = list.metadata.resource_version;
    rv_unavailable_ = false;
  }
  synced_.store(true);
}

ObjectPtr SharedIndexInformer::Transform(const ObjectPtr& obj) const {
  if (!options_.transform) return obj;
  ObjectPtr out = options_.transform(obj);
  return out ? out : obj;
}

void SharedIndexInformer::ApplyEvent(const WatchEvent& ev) {
  if (!ev.object) return;
  if (ev.type == EventType::kBookmark) {
    SetResourceVersion(ev.object->ResourceVersion());
    return;
  }
  const ObjectPtr obj = Transform(ev.object);
  {
    std::lock_guard dispatch(dispatch_mu_);
    std::string key = MetaNamespaceKey(*obj);
    ObjectPtr old = indexer_->GetByKey(key);
    if (ev.type == EventType::kDeleted) {
      if (old) {
        indexer_->Remove(key);
        DeleteNotification n = obj;
        Dispatch([&](const ResourceEventHandlerFuncs& f) {
          if (f.delete_func) f.delete_func(n);
        });
      }
    } else {
      indexer_->Put(key, obj);
      if (old) {
        Dispatch([&](const ResourceEventHandlerFuncs& f) {
          if (f.update_func) f.update_func(old, obj);
        });
      } else {
        Dispatch([&](const ResourceEventHandlerFuncs& f) {
          if (f.add_func) f.add_func(obj, false);
        });
      }
    }
  }
  SetResourceVersion(obj->ResourceVersion());
}

SharedIndexInformer::Next SharedIndexInformer::WatchLoop(std::stop_token stop, const Context& ctx) {
  while (!stop.stop_requested()) {
    ListOptions opts;
    opts.resource_version = LastSyncResourceVersion();
    opts.allow_watch_bookmarks = true;
    opts.timeout_seconds = RandomWatchTimeout(options_.min_watch_timeout);
    auto started = Clock::now();
    auto w = lw_->Watch(ctx, opts);
    if (stop.stop_requested()) {
      if (w) (*w)->Stop();
      return Next::kStop;
    }
    if (!w) {
      if (IsExpired(w.error())) {
        std::lock_guard lk(state_mu_);
        rv_unavailable_ = true;
        return Next::kRelistNow;
      }
      Log().Warn("Failed to watch", "informer", options_.name, "error", w.error());
      return Next::kBackoff;
    }
    std::shared_ptr<Watcher> watcher = std::move(*w);
    std::stop_callback on_stop(stop, [watcher] { watcher->Stop(); });
    int events = 0;
    while (auto ev = watcher->Next()) {
      if (ev->type == EventType::kError) {
        watcher->Stop();
        Error err = ev->object ? FromObject(*ev->object) : Error("watch error event without an object");
        if (IsExpired(err)) {
          Log().Info("Watch closed, listing again", "informer", options_.name, "error", err);
          std::lock_guard lk(state_mu_);
          rv_unavailable_ = true;
          return Next::kRelistNow;
        }
        Log().Warn("Watch ended with an error", "informer", options_.name, "error", err);
        return Next::kBackoff;
      }
      ++events;
      ApplyEvent(*ev);
    }
    watcher->Stop();
    if (stop.stop_requested()) return Next::kStop;
    if (events == 0 && Clock::now() - started < std::chrono::seconds(1)) {
      Log().Warn("Very short watch: the watch closed within a second without items", "informer", options_.name);
      return Next::kBackoff;
    }
  }
  return Next::kStop;
}

bool WaitForCacheSync(std::stop_token stop, std::span<const InformerSynced> synced) {
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    bool all = std::all_of(synced.begin(), synced.end(), [](const InformerSynced& f) { return !f || f(); });
    if (all) return true;
    if (stop.stop_requested()) return false;
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, std::chrono::milliseconds(100), [] { return false; });
  }
}

bool WaitForCacheSync(const Context& ctx, std::span<const InformerSynced> synced) {
  while (true) {
    bool all = std::all_of(synced.begin(), synced.end(), [](const InformerSynced& f) { return !f || f(); });
    if (all) return true;
    if (ctx.Done()) return false;
    ctx.WaitDone(Clock::now() + std::chrono::milliseconds(100));
  }
}

}  // namespace velka::kube
