/*
 * Mirrors one Kubernetes resource into an in-memory index and tells handlers about each change.
 * Control moves in short steps on a strand: BeginCycle lists page by page, ApplyList puts the
 * result into the cache, BeginWatch opens a watch from the last version seen, and OnWatchEvent
 * applies its events until the watch ends, which leads to a new watch or a new list. Calls that
 * may block go to a pool and post their results back to the strand. Life counts the steps that
 * run, so that Stop can refuse new ones and wait for the rest.
 */
#include "kubernetes/kube/informer.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kubernetes/kube/errors.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::kube {

namespace {

using Clock = std::chrono::steady_clock;

const logger::ExtendedLogger& Log() {
  static const logger::ExtendedLogger log = logger::GetLogger("kube.reflector");
  return log;
}

// The factor lies in [1, 2): a minimum of 300 s and a draw of 0.5 give 450 s. The spread keeps
// watches opened together from ending together. The generator is per thread, so no lock is needed.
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

// Queued callbacks share ownership of this gate, so one that runs after the informer is destroyed
// can still call Enter, get false and return without touching the informer.
struct SharedIndexInformer::Life {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  int running = 0;

  // The test and the count share one lock: either Stop sees the step in `running` and waits for
  // it, or `stopped` came first and the step is refused. Each true result needs one Leave.
  bool Enter() {
    std::lock_guard lk(mu);
    if (stopped) return false;
    ++running;
    return true;
  }
  void Leave() {
    std::lock_guard lk(mu);
    --running;
    cv.notify_all();
  }
};

SharedIndexInformer::SharedIndexInformer(std::shared_ptr<ListerWatcher> lw, Indexers indexers, InformerOptions options)
    : lw_(std::move(lw)),
      indexer_(std::make_shared<Indexer>(std::move(indexers))),
      options_(std::move(options)),
      life_(std::make_shared<Life>()) {}

// dispatch_mu_ is held across the replay and the registration, so no change can fall between them
// and be missed or told twice.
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
    // Erasing from listeners_ leaves the copy as it was, so this flag is what spares a listener
    // that an earlier handler removed in the same round.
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

void SharedIndexInformer::SetResourceVersion(std::string_view rv) {
  // An object without a version must not wipe the place from which the next watch resumes.
  if (rv.empty()) return;
  std::lock_guard lk(state_mu_);
  last_sync_rv_ = rv;
}

namespace {

// The informer whose step runs on this thread, if any: a Stop from inside it cannot wait for it.
thread_local const void* tl_inside = nullptr;

// Where the sources' blocking calls run (a list through the agent or from the store, a watch
// start): a few threads for the whole process, whatever the number of informers.
exec::Executor& BlockingPool() {
  static exec::Executor pool(4);
  return pool;
}

}  // namespace

// The state of one list, handed from step to step. `resource_version` stays as first asked, while
// `opts` changes with each page. `full` marks the second attempt without paging, `retried` a run
// started because the version had expired.
struct SharedIndexInformer::ListRun {
  std::string resource_version;
  ListOptions opts;
  ObjectList all;
  bool first = true;
  bool full = false;
  bool retried = false;
};

SharedIndexInformer::~SharedIndexInformer() { Stop(); }

// `this` is used only once Enter has succeeded. tl_inside names the informer for the length of the
// step and is then put back, so that a later Stop on the same thread does not count itself as one
// of its steps.
void SharedIndexInformer::OnStrand(std::function<void()> fn) {
  strand_->Post([life = life_, this, fn = std::move(fn)] {
    if (!life->Enter()) return;
    const void* outer = std::exchange(tl_inside, life.get());
    fn();
    tl_inside = outer;
    life->Leave();
  });
}

void SharedIndexInformer::OnPool(std::function<void()> fn) {
  // Counted from now, so that Stop waits for a blocking call that is queued or running.
  if (!life_->Enter()) return;
  BlockingPool().Post([life = life_, fn = std::move(fn)] {
    bool stopped;
    {
      std::lock_guard lk(life->mu);
      stopped = life->stopped;
    }
    // A call still queued when Stop came is skipped but gives its count back; without that Stop
    // would wait forever.
    if (!stopped) fn();
    life->Leave();
  });
}

bool SharedIndexInformer::Start(exec::Executor& executor) {
  {
    std::lock_guard lk(state_mu_);
    if (started_ || stopped_) {
      Log().Warn("Informer has already run", "informer", options_.name);
      return false;
    }
    started_ = true;
  }
  strand_ = executor.MakeStrand();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  // The strand and the context are set before this first step is posted, because the steps read
  // them without a lock.
  OnStrand([this] { BeginCycle(); });
  return true;
}

void SharedIndexInformer::Stop() {
  {
    std::lock_guard lk(life_->mu);
    life_->stopped = true;
  }
  // Cancelled before watch_mu_ is taken. The pool call in BeginWatch checks the context under that
  // lock, so it either sees the cancel and ends its new watch, or has already left it in starting_
  // for the code below.
  if (cancel_) cancel_();
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<Watcher> starting;
  std::shared_ptr<exec::Timer> timer;
  {
    std::lock_guard lk(watch_mu_);
    watcher = watcher_;
    starting = std::move(starting_);
    timer = timer_;
  }
  if (watcher) watcher->Stop();
  if (starting) starting->Stop();
  if (timer) timer->Cancel();
  {
    // A step of this informer on this very thread (a handler calling Stop) ends by itself.
    const int self = tl_inside == life_.get() ? 1 : 0;
    // When a handler calls Stop, `running` includes the handler's own step; waiting for 0 would
    // never end, so the wait is over at 1.
    std::unique_lock lk(life_->mu);
    life_->cv.wait(lk, [&] { return life_->running <= self; });
  }
  // Collected after the wait, because ReadWatch adds readers from within a step and new steps are
  // refused by now.
  std::vector<std::jthread> readers;
  {
    std::lock_guard lk(reader_mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  // Taking dispatch_mu_ lets an AddEventHandler in progress finish; a later one finds stopped_ set
  // and fails.
  std::lock_guard dispatch(dispatch_mu_);
  std::lock_guard lk(state_mu_);
  stopped_ = true;
}

void SharedIndexInformer::Run(std::stop_token stop) {
  exec::Executor executor(1);
  if (!Start(executor)) return;
  {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate never holds and nothing notifies `cv`, so only the stop request ends this
    // wait. Stop then returns before the local executor is destroyed, as Start demands.
    cv.wait(lk, stop, [] { return false; });
  }
  Stop();
}

void SharedIndexInformer::After(Next next) {
  if (next == Next::kStop) return;
  if (next == Next::kRelistNow) {
    BeginCycle();
    return;
  }
  // A timer callback does not pass through OnStrand, so it repeats the same Enter, tl_inside and
  // Leave sequence.
  auto timer = strand_->After(NextBackoff(), [life = life_, this] {
    if (!life->Enter()) return;
    const void* outer = std::exchange(tl_inside, life.get());
    BeginCycle();
    tl_inside = outer;
    life->Leave();
  });
  std::lock_guard lk(watch_mu_);
  timer_ = std::move(timer);
}

// With the defaults, failures in a row pause for 0.8, 1.6, 3.2, 6.4, 12.8, 25.6 and then 30 s,
// where 51.2 meets the cap. The gap is measured between calls of this method, pause included; more
// than 120 s starts again at 0.8.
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

void SharedIndexInformer::BeginCycle() {
  auto run = std::make_shared<ListRun>();
  {
    std::lock_guard lk(state_mu_);
    // After an expiry the version is empty, which asks for the latest state. Before the first list
    // it is "0", which accepts whatever the server has cached. Otherwise it is the last version
    // seen, so that the cache does not go back in time.
    run->resource_version = rv_unavailable_ ? "" : (last_sync_rv_.empty() ? "0" : last_sync_rv_);
  }
  ListPage(std::move(run));
}

void SharedIndexInformer::ListPage(std::shared_ptr<ListRun> run) {
  if (run->first && !run->full && run->opts.continue_token.empty()) {
    ListOptions opts;
    opts.resource_version = run->resource_version;
    bool paginated;
    {
      std::lock_guard lk(state_mu_);
      paginated = paginated_result_;
    }
    // Lists from a known version are served whole from the server's cache unless it pages.
    const std::string& rv = run->resource_version;
    // A run from version "3" asks without a limit (0) until paging has been seen; one from "" or
    // "0" asks for page_size items.
    opts.limit = (!paginated && !rv.empty() && rv != "0") ? 0 : options_.page_size;
    run->opts = std::move(opts);
  }
  if (ctx_.Err()) return;
  OnPool([this, run, lw = lw_, ctx = ctx_, opts = run->opts] {
    auto page = lw->List(ctx, opts);
    OnStrand([this, run, page = std::make_shared<Result<ObjectList>>(std::move(page))]() mutable {
      OnPage(run, std::move(*page));
    });
  });
}

void SharedIndexInformer::OnPage(std::shared_ptr<ListRun> run, Result<ObjectList> page) {
  // The answer to the full attempt is final, list or error; the pages gathered before it in `all`
  // are not used.
  if (run->full) {
    OnListed(std::move(page), run->resource_version, run->retried);
    return;
  }
  if (!page) {
    if (!IsResourceExpired(page.error()) || run->opts.continue_token.empty()) {
      OnListed(Fail(page.error()), run->resource_version, run->retried);
      return;
    }
    // The version of the first page expired while paging: list everything in one go.
    run->full = true;
    run->opts = ListOptions{};
    run->opts.resource_version = run->resource_version;
    ListPage(std::move(run));
    return;
  }
  // Later pages continue the snapshot of the first, so the first page's version stands for the
  // whole list. A watch from it misses nothing that changed while the pages were being read.
  if (run->first) {
    run->all.api_version = page->api_version;
    run->all.kind = page->kind;
    run->all.metadata = page->metadata;
    run->first = false;
  }
  run->all.items.insert(run->all.items.end(), std::make_move_iterator(page->items.begin()),
                        std::make_move_iterator(page->items.end()));
  if (!page->metadata.continue_token.empty()) {
    const std::string& rv = run->resource_version;
    // A server that pages such a list is taken to page lists from a known version too, so from now
    // on those carry the limit as well.
    if (rv.empty() || rv == "0") {
      std::lock_guard lk(state_mu_);
      paginated_result_ = true;
    }
    run->opts.continue_token = page->metadata.continue_token;
    run->opts.resource_version.clear();
    ListPage(std::move(run));
    return;
  }
  run->all.metadata.continue_token.clear();
  run->all.metadata.remaining_item_count.reset();
  OnListed(std::move(run->all), run->resource_version, run->retried);
}

void SharedIndexInformer::OnListed(Result<ObjectList> list, const std::string& rv, bool retried) {
  if (ctx_.Err()) return;
  // `retried` allows one immediate second list. If that one expires too, or no version had been
  // named, the failure takes the back-off below instead of looping without a pause.
  if (!list && !retried && IsExpired(list.error())) {
    if (!rv.empty()) {
      // The version listed from is gone; list the current state at once.
      {
        std::lock_guard lk(state_mu_);
        rv_unavailable_ = true;
      }
      auto run = std::make_shared<ListRun>();
      run->retried = true;
      ListPage(std::move(run));
      return;
    }
  }
  if (!list) {
    Log().Warn("Failed to list", "informer", options_.name, "error", list.error());
    After(Next::kBackoff);
    return;
  }
  ApplyList(*list);
  // The cache holds what it needs of the list; the list itself must not live on with the watch.
  list = ObjectList{};
  BeginWatch();
}

void SharedIndexInformer::ApplyList(ObjectList& list) {
  std::lock_guard dispatch(dispatch_mu_);
  // Read before synced_ changes. A cache that became empty later and is filled again reports its
  // objects as not initial.
  bool initial = !synced_.load();
  for (auto& item : list.items) {
    // Handed over: the transform may take an object that only the list held.
    if (item) item = Transform(std::exchange(item, nullptr));
  }
  std::erase(list.items, nullptr);
  // A cache filled from nothing (at start, from the store or the first live list) takes the
  // whole list at once: nothing in it can be an update or have vanished.
  if (indexer_->Size() == 0) {
    FillEmpty(list.items, list.metadata.resource_version, initial);
    {
      std::lock_guard lk(state_mu_);
      last_sync_rv_ = list.metadata.resource_version;
      rv_unavailable_ = false;
    }
    synced_.store(true);
    return;
  }
  std::unordered_set<std::string> seen;
  seen.reserve(list.items.size());
  for (const ObjectPtr& obj : list.items) {
    std::string key = MetaNamespaceKey(*obj);
    seen.insert(key);
    // An object named twice in the list finds its first entry here and is told as an update. Put
    // precedes Dispatch, so a handler that reads the cache sees the new object.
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
    // The list does not show how a vanished object ended, so handlers get its last cached state,
    // marked as a tombstone.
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
  // Set last, so that HasSynced turns true only after the handlers were called and the version was
  // stored.
  synced_.store(true);
}

void SharedIndexInformer::FillEmpty(const std::vector<ObjectPtr>& items, const std::string& resource_version,
                                    bool initial) {
  indexer_->Replace(items, resource_version);
  if (indexer_->Size() != items.size()) {
    // The list names a key twice: its later entries are updates, told one at a time.
    std::unordered_map<std::string, ObjectPtr> told;
    told.reserve(items.size());
    for (const ObjectPtr& obj : items) {
      // With a@1 and a@2 under one key, the first finds no previous object and is an add; the
      // second finds a@1 and is an update from it.
      ObjectPtr& prev = told[MetaNamespaceKey(*obj)];
      ObjectPtr old = std::exchange(prev, obj);
      Dispatch([&](const ResourceEventHandlerFuncs& f) {
        if (old && f.update_func) f.update_func(old, obj);
        if (!old && f.add_func) f.add_func(obj, initial);
      });
    }
    return;
  }
  bool one_by_one = false;
  Dispatch([&](const ResourceEventHandlerFuncs& f) {
    if (f.add_all_func) {
      f.add_all_func(items, initial);
    } else if (f.add_func) {
      one_by_one = true;
    }
  });
  if (!one_by_one) return;
  // Handlers that take one object at a time: a failure of one call leaves the others to come.
  for (const ObjectPtr& obj : items) {
    Dispatch([&](const ResourceEventHandlerFuncs& f) {
      // The first round has already served the handlers with add_all_func, so they are left out
      // here and not told twice.
      if (!f.add_all_func && f.add_func) f.add_func(obj, initial);
    });
  }
}

// A transform that returns null leaves the object as it came, so an object is never lost to it.
ObjectPtr SharedIndexInformer::Transform(ObjectPtr obj) const {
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
      // The cache decides between add and update, not the event's type: an added event for a key
      // already cached is told as an update.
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
  // Stored after the handlers ran, and also for a delete that matched nothing, so the next watch
  // starts behind this event.
  SetResourceVersion(obj->ResourceVersion());
}

void SharedIndexInformer::BeginWatch() {
  ListOptions opts;
  opts.resource_version = LastSyncResourceVersion();
  opts.allow_watch_bookmarks = true;
  opts.timeout_seconds = RandomWatchTimeout(options_.min_watch_timeout);
  const uint64_t gen = ++watch_gen_;
  auto started = Clock::now();
  OnPool([this, gen, started, lw = lw_, ctx = ctx_, opts] {
    Result<std::shared_ptr<Watcher>> w = lw->Watch(ctx, opts);
    if (w) {
      // Until the strand takes it over, Stop finds the new watch here; a Stop that came first
      // would never see it, so it is ended at once.
      std::lock_guard lk(watch_mu_);
      if (ctx.Err()) {
        (*w)->Stop();
        return;
      }
      starting_ = *w;
    }
    auto result = std::make_shared<Result<std::shared_ptr<Watcher>>>(std::move(w));
    OnStrand([this, gen, started, result] { OnWatchStarted(gen, std::move(*result), started); });
  });
}

void SharedIndexInformer::OnWatchStarted(uint64_t gen, Result<std::shared_ptr<Watcher>> w, Clock::time_point started) {
  if (w) {
    std::lock_guard lk(watch_mu_);
    if (starting_ == *w) starting_.reset();
  }
  if (gen != watch_gen_ || ctx_.Err()) {
    if (w) (*w)->Stop();
    return;
  }
  if (!w) {
    if (IsExpired(w.error())) {
      {
        std::lock_guard lk(state_mu_);
        rv_unavailable_ = true;
      }
      After(Next::kRelistNow);
      return;
    }
    Log().Warn("Failed to watch", "informer", options_.name, "error", w.error());
    After(Next::kBackoff);
    return;
  }
  std::shared_ptr<Watcher> watcher = *w;
  {
    std::lock_guard lk(watch_mu_);
    watcher_ = watcher;
  }
  watch_events_ = 0;
  watch_started_ = started;
  // Stop may have come between the check above and the watcher becoming visible to it.
  if (ctx_.Err()) {
    watcher->Stop();
    return;
  }
  // The callback may arrive on a thread of the source, even after Stop, so it enters Life before
  // it uses `this` and does no more than post a step. An empty `ev` means the watch has ended.
  const bool pushed = watcher->Deliver([life = life_, this, gen](std::optional<WatchEvent> ev) {
    if (!life->Enter()) return;
    OnStrand([this, gen, ev = std::move(ev)]() mutable { OnWatchEvent(gen, std::move(ev)); });
    life->Leave();
  });
  if (!pushed) ReadWatch(gen, watcher);
}

void SharedIndexInformer::ReadWatch(uint64_t gen, std::shared_ptr<Watcher> watcher) {
  std::lock_guard lk(reader_mu_);
  // The thread is not counted in Life while it blocks in Next; it enters only to post. Stop joins
  // it separately, after the steps have drained.
  readers_.emplace_back([life = life_, this, gen, watcher] {
    while (true) {
      std::optional<WatchEvent> ev = watcher->Next();
      const bool end = !ev;
      if (!life->Enter()) return;
      OnStrand([this, gen, ev = std::move(ev)]() mutable { OnWatchEvent(gen, std::move(ev)); });
      life->Leave();
      if (end) return;
    }
  });
}

// The new number makes OnWatchEvent drop the events of this watch that are still queued on the
// strand.
void SharedIndexInformer::EndWatch() {
  std::shared_ptr<Watcher> watcher;
  {
    std::lock_guard lk(watch_mu_);
    watcher.swap(watcher_);
  }
  ++watch_gen_;
  if (watcher) watcher->Stop();
}

void SharedIndexInformer::OnWatchEvent(uint64_t gen, std::optional<WatchEvent> ev) {
  if (gen != watch_gen_ || ctx_.Err()) return;
  if (!ev) {
    EndWatch();
    // Reopening such a watch at once could loop without a pause, so it backs off and lists again.
    // Bookmarks count as events: a watch that closes after 0.2 s with one bookmark is simply
    // reopened.
    if (watch_events_ == 0 && Clock::now() - watch_started_ < std::chrono::seconds(1)) {
      Log().Warn("Very short watch: the watch closed within a second without items", "informer", options_.name);
      After(Next::kBackoff);
      return;
    }
    BeginWatch();
    return;
  }
  if (ev->type == EventType::kError) {
    EndWatch();
    Error err = ev->object ? FromObject(*ev->object) : Error("watch error event without an object");
    if (IsExpired(err)) {
      Log().Info("Watch closed, listing again", "informer", options_.name, "error", err);
      {
        std::lock_guard lk(state_mu_);
        rv_unavailable_ = true;
      }
      After(Next::kRelistNow);
      return;
    }
    Log().Warn("Watch ended with an error", "informer", options_.name, "error", err);
    After(Next::kBackoff);
    return;
  }
  ++watch_events_;
  ApplyEvent(*ev);
}

bool WaitForCacheSync(std::stop_token stop, std::span<const InformerSynced> synced) {
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    // An unset function counts as synced, and an empty span is true at once. The check precedes
    // the stop test, so a finished sync wins over a stop already requested.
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
