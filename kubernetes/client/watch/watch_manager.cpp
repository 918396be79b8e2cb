#include "kubernetes/client/watch/watch_manager.h"

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <condition_variable>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/errors.h"
#include "shared/executor/executor.h"
#include "shared/logger/logger.h"

namespace velka::kclient {
namespace {

using kube::GroupVersionResource;
using kube::WatchEvent;
using Nanos = std::chrono::nanoseconds;

// The list options as a log value: the members that are set.
kube::Json OptionsJson(const kube::ListOptions& o) {
  kube::Json j = kube::Json::object();
  if (!o.label_selector.empty()) j["labelSelector"] = o.label_selector;
  if (!o.field_selector.empty()) j["fieldSelector"] = o.field_selector;
  if (o.watch) j["watch"] = true;
  if (o.allow_watch_bookmarks) j["allowWatchBookmarks"] = true;
  if (!o.resource_version.empty()) j["resourceVersion"] = o.resource_version;
  if (!o.resource_version_match.empty()) j["resourceVersionMatch"] = o.resource_version_match;
  if (o.timeout_seconds) j["timeoutSeconds"] = *o.timeout_seconds;
  if (o.limit != 0) j["limit"] = o.limit;
  if (!o.continue_token.empty()) j["continue"] = o.continue_token;
  return j;
}

// True for an ERROR event whose Status says the watched version is gone (410 Gone/Expired).
bool IsGoneEvent(const WatchEvent& ev) {
  if (ev.type != kube::EventType::kError || !ev.object || !ev.object->IsStatus()) return false;
  kube::ApiStatus st = kube::ApiStatus::FromJson(ev.object->Doc());
  return st.code == 410 && (st.reason == kube::reason::kGone || st.reason == kube::reason::kExpired);
}

// One subscriber of a stream. Events are handed over without waiting: when the subscriber's
// queue is full they wait in a backlog that goes into the queue as it makes room, so the
// subscriber sees them in the stream's order while the stream goes on. Touched on the stream's
// strand only.
class Subscriber {
 public:
  explicit Subscriber(std::shared_ptr<WatchEventQueue> queue) : queue_(std::move(queue)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const std::shared_ptr<WatchEventQueue>& Queue() const { return queue_; }

  // Hands the event over or queues it in the backlog; false when the queue has been closed.
  bool Offer(const WatchEvent& ev) {
    if (closed_) return false;
    if (backlog_.empty() && queue_->TryPush(ev)) return true;
    if (queue_->Closed()) {
      Drop();
      return false;
    }
    backlog_.push_back(ev);
    return true;
  }

  // Moves what the queue has room for from the backlog into it.
  void Pump() {
    while (!backlog_.empty() && !closed_) {
      if (queue_->TryPush(backlog_.front())) {
        backlog_.pop_front();
      } else if (queue_->Closed()) {
        Drop();
      } else {
        return;
      }
    }
  }

  // True once the subscriber's queue has been closed.
  bool Closed() {
    if (!closed_ && queue_->Closed()) Drop();
    return closed_;
  }
  bool Pending() const { return !backlog_.empty(); }
  void DropBacklog() { backlog_.clear(); }

 private:
  void Drop() {
    closed_ = true;
    backlog_.clear();
  }

  std::shared_ptr<WatchEventQueue> queue_;
  std::deque<WatchEvent> backlog_;
  bool closed_ = false;
};

struct Core;

// One shared watch of a resource type in a namespace, run as callbacks on a strand of its own:
// the watch's events, the back-off timer and the connection's return each post the next step.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Core> core, std::string key, GroupVersionResource gvr, std::string ns,
         kube::ListOptions options, Context ctx, Context::CancelFunc cancel, std::shared_ptr<exec::Strand> strand)
      : core_(std::move(core)),
        key_(std::move(key)),
        gvr_(std::move(gvr)),
        ns_(std::move(ns)),
        options_(std::move(options)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        strand_(std::move(strand)) {}

  const std::string& Key() const { return key_; }
  void Cancel() const { cancel_(); }

  // Adds the queue unless it is there already; the caller holds the manager's lock.
  void AddSubscriber(const std::shared_ptr<WatchEventQueue>& queue) {
    {
      std::lock_guard lk(subs_mu_);
      for (const auto& s : subscribers_) {
        if (s->Queue() == queue) return;
      }
      subscribers_.push_back(std::make_shared<Subscriber>(queue));
    }
    std::weak_ptr<Stream> weak = weak_from_this();
    queue->OnRoom([weak] {
      auto self = weak.lock();
      // Most takes find no backlog: they cost no trip to the strand.
      if (self && self->backlogged_.load()) self->Post(&Stream::PumpBacklogs);
    });
  }

  // Begins on the strand; a cancellation of the stream's context ends it wherever it is.
  void Start() {
    std::weak_ptr<Stream> weak = weak_from_this();
    auto reg = ctx_.OnCancel([weak] {
      if (auto self = weak.lock()) self->Post(&Stream::OnCancelled);
    });
    {
      std::lock_guard lk(reg_mu_);
      cancel_reg_.emplace(std::move(reg));
    }
    Post(&Stream::Attempt);
  }

 private:
  // Queued work holds the stream weakly: the manager keeps it until it exits, and work left in
  // a stopped executor must keep nothing alive.
  void Post(void (Stream::*step)()) {
    strand_->Post([weak = weak_from_this(), step] {
      if (auto self = weak.lock()) (self.get()->*step)();
    });
  }

  // One start of the watch, and what follows from its outcome.
  void Attempt();
  Result<std::shared_ptr<kube::Watcher>> StartWatchOnce();
  Result<std::unique_ptr<kube::Watcher>> OpenTypedWatch(const kube::ListOptions& opts) const;
  void OnEvent(uint64_t watch, std::optional<WatchEvent> ev);
  void OnWatchClosed();
  void OnStartFailed(const Error& err);
  void RetryWhenConnected();
  void OnConnected();
  void OnCancelled();
  void PumpBacklogs();
  // Stops the current watch, if any.
  void EndWatch();
  // Hands the event to every subscriber; false when a subscriber's queue turned out closed.
  bool FanOut(const WatchEvent& ev);
  // Takes the stream out of the manager's map before its last event goes out, so no
  // subscriber joins a stream that is ending.
  void DeliverTerminal(const WatchEvent& ev);
  // Takes the stream out of the manager's map when the map still holds this very stream.
  void RemoveStream();
  // Drops subscribers whose queue was closed; when none is left, takes the stream out of the
  // map (unless a subscriber joined meanwhile) and says so.
  bool NoSubscribersLeft();
  std::vector<std::shared_ptr<Subscriber>> Subscribers();
  // The end of the run: hand-overs still waiting for a slow subscriber go on (unless the
  // stream was cancelled), then the stream exits.
  void Finish();
  void ExitIfDrained();

  std::shared_ptr<Core> core_;
  const std::string key_;
  const GroupVersionResource gvr_;
  const std::string ns_;
  const kube::ListOptions options_;
  const Context ctx_;
  const Context::CancelFunc cancel_;
  const std::shared_ptr<exec::Strand> strand_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;

  std::mutex reg_mu_;
  std::optional<Context::Registration> cancel_reg_;

  // Touched only on the strand.
  int retry_count_ = 0;
  std::string last_rv_;
  std::shared_ptr<kube::Watcher> watcher_;
  // Tells the current watch's events from those of one stopped before.
  uint64_t watch_seq_ = 0;
  std::shared_ptr<exec::Timer> backoff_;
  uint64_t connection_wait_ = 0;
  std::optional<Error> retry_cause_;
  // Whether a subscriber has events waiting in its backlog; read off the strand by the queues'
  // take callbacks.
  std::atomic<bool> backlogged_{false};
  bool finished_ = false;
  bool exited_ = false;
};

// What the manager shares with its streams.
struct Core {
  std::shared_ptr<SharedClient> client;
  std::shared_ptr<ConnectionManager> connection_manager;
  WatchManagerConfig config;
  WatchManagerHooks hooks;
  logger::ExtendedLogger log;
  // Not owned: its owner stops it after the manager, and its last reference must not be
  // dropped on one of its own threads.
  std::weak_ptr<exec::Executor> executor;

  std::shared_mutex streams_mu;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  bool stopped = false;

  // Every stream that has not exited, in the map or not; Shutdown waits for none to be left.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::map<const Stream*, std::shared_ptr<Stream>> live;

  void Exited(const Stream* s) {
    std::shared_ptr<Stream> last;
    {
      std::lock_guard lk(live_mu);
      if (auto it = live.find(s); it != live.end()) {
        last = std::move(it->second);
        live.erase(it);
      }
    }
    live_cv.notify_all();
    // The last reference may go here, on the strand, which is safe: the strand outlives it.
  }
};

void Stream::Attempt() {
  if (finished_) return;
  if (ctx_.Done() || NoSubscribersLeft()) {
    Finish();
    return;
  }
  auto started = StartWatchOnce();
  if (!started) {
    OnStartFailed(started.error());
    return;
  }
  retry_count_ = 0;
  watcher_ = *started;
  const uint64_t seq = ++watch_seq_;
  std::weak_ptr<Stream> weak = weak_from_this();
  const bool delivering = watcher_->Deliver([weak, seq](std::optional<WatchEvent> ev) {
    auto self = weak.lock();
    if (!self) return;
    self->strand_->Post([weak, seq, ev = std::move(ev)]() mutable {
      if (auto self = weak.lock()) self->OnEvent(seq, std::move(ev));
    });
  });
  if (!delivering) {
    EndWatch();
    OnStartFailed(Error(fmt::format("failed to start watch for {} in namespace {}: the watch does not deliver "
                                    "its events by itself",
                                    gvr_.String(), ns_)));
  }
}

Result<std::shared_ptr<kube::Watcher>> Stream::StartWatchOnce() {
  const auto& log = core_->log;
  kube::ListOptions opts = options_;
  if (!last_rv_.empty()) {
    opts.resource_version = last_rv_;
    log.Info("[Watch stream] resuming watch from resource version", "lastRV", last_rv_);
  }
  log.Info("[Watch stream] starting watch", "gvr", gvr_.String(), "namespace", ns_, "options", OptionsJson(opts));
  auto w = OpenTypedWatch(opts);
  if (!w) {
    const Error& cause = w.error();
    if (auto st = kube::StatusOf(cause)) {
      log.Error("[Watch stream] Failed to start watch due to API error", "gvr", gvr_.String(), "namespace", ns_,
                "statusCode", st->code, "reason", st->reason, "error", cause);
    } else {
      log.Error("[Watch stream] Failed to start watch", "gvr", gvr_.String(), "namespace", ns_, "error", cause);
    }
    return Fail(Error(fmt::format("failed to start watch for {} in namespace {}: {}", gvr_.String(), ns_,
                                  cause.Message()),
                      cause));
  }
  return std::shared_ptr<kube::Watcher>(std::move(*w));
}

Result<std::unique_ptr<kube::Watcher>> Stream::OpenTypedWatch(const kube::ListOptions& opts) const {
  const SharedClient& c = *core_->client;
  const std::string& g = gvr_.group;
  const std::string& v = gvr_.version;
  const std::string& r = gvr_.resource;
  if (g.empty() && v == "v1") {
    const auto& core = c.CoreV1();
    if (r == "pods") return core.Pods(ns_).Watch(ctx_, opts);
    if (r == "services") return core.Services(ns_).Watch(ctx_, opts);
    if (r == "configmaps") return core.ConfigMaps(ns_).Watch(ctx_, opts);
    if (r == "secrets") return core.Secrets(ns_).Watch(ctx_, opts);
    if (r == "namespaces") return core.Namespaces().Watch(ctx_, opts);
    if (r == "nodes") return core.Nodes().Watch(ctx_, opts);
  } else if (g == "apps" && v == "v1") {
    const auto& apps = c.AppsV1();
    if (r == "deployments") return apps.Deployments(ns_).Watch(ctx_, opts);
    if (r == "statefulsets") return apps.StatefulSets(ns_).Watch(ctx_, opts);
    if (r == "daemonsets") return apps.DaemonSets(ns_).Watch(ctx_, opts);
  } else if (g == crd::client::kinds::DatabaseCluster().gvk.group &&
             v == crd::client::kinds::DatabaseCluster().gvk.version) {
    auto clientset = c.AgentClientset();
    if (!clientset) return Fail("the custom resource clientset is not available");
    const auto& agent = clientset->AgentV1alpha1();
    if (r == "databaseoperators") return agent.DatabaseOperators(ns_).Watch(ctx_, opts);
    if (r == "databasebackups") return agent.DatabaseBackups(ns_).Watch(ctx_, opts);
    if (r == "databasebackupschedules") return agent.DatabaseBackupSchedules(ns_).Watch(ctx_, opts);
    if (r == "databaseclusters") return agent.DatabaseClusters(ns_).Watch(ctx_, opts);
    if (r == "appbundles") return agent.AppBundles(ns_).Watch(ctx_, opts);
    if (r == "clusterchangerequests") return agent.ClusterChangeRequests(ns_).Watch(ctx_, opts);
  } else if (g == "batch" && v == "v1") {
    if (r == "jobs") return c.BatchV1().Jobs(ns_).Watch(ctx_, opts);
  } else if (g == "storage.k8s.io" && v == "v1") {
    if (r == "storageclasses") return c.StorageV1().StorageClasses().Watch(ctx_, opts);
  }
  return Fail("unsupported watch for resource " + gvr_.String());
}


void Stream::OnEvent(uint64_t seq, std::optional<WatchEvent> ev) {
  if (finished_ || seq != watch_seq_ || !watcher_) return;
  const auto& log = core_->log;
  if (!ev) {
    if (ctx_.Done()) {
      log.Info("[Watch stream] context done during event processing.");
      EndWatch();
      log.Info("[Watch stream] Exiting run loop due to terminal event.");
      Finish();
      return;
    }
    log.Info("[Watch stream] channel closed.");
    OnWatchClosed();
    return;
  }
  if (ctx_.Done()) {
    log.Info("[Watch stream] context done during event processing.");
    EndWatch();
    Finish();
    return;
  }
  std::string rv = ev->object ? std::string(ev->object->ResourceVersion()) : std::string();
  if (IsGoneEvent(*ev)) {
    DeliverTerminal(*ev);
    log.Warn(
        "[Watch stream] detected 410 Gone error. This is a terminal event. Resetting resource version to force "
        "re-list.");
    last_rv_.clear();
    EndWatch();
    log.Info("[Watch stream] Exiting run loop due to terminal event.");
    Finish();
    return;
  }
  if (!FanOut(*ev) && NoSubscribersLeft()) {
    EndWatch();
    log.Info("[Watch stream] Exiting run loop due to terminal event.");
    Finish();
    return;
  }
  if (ev->type == kube::EventType::kError) return;
  if (!rv.empty()) {
    log.Debug("[Watch stream] updating last resource version", "lastRV", rv);
    last_rv_ = std::move(rv);
  }
}

void Stream::OnWatchClosed() {
  const auto& log = core_->log;
  EndWatch();
  log.Info("[Watch stream] watch stream stopped, checking restart policy");
  if (ctx_.Done()) {
    log.Info("[Watch stream] Context cancelled after watch stopped, not restarting.");
    Finish();
    return;
  }
  if (core_->config.ForceRelistOnFailure) {
    log.Warn("[Watch stream] ForceRelistOnFailure is true, terminating with synthetic 'Gone' error.");
    DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Watch stopped cleanly"));
    Finish();
    return;
  }
  Attempt();
}

void Stream::OnStartFailed(const Error& err) {
  const auto& log = core_->log;
  const auto& config = core_->config;
  const std::string gvr_text = gvr_.String();
  if (kube::CodeForError(err) == 410) {
    log.Warn("[Watch stream] Watch failed with 410 Gone error, forcing re-list.");
    last_rv_.clear();
    DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Failed to start watch with expired resource version"));
    Finish();
    return;
  }
  log.Error("[Watch stream] Failed to start watch", "gvr", gvr_text, "namespace", ns_, "error", err);
  if (config.ForceRelistOnFailure) {
    log.Warn("[Watch stream] ForceRelistOnFailure is true, terminating with synthetic 'Gone' error.");
    DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Failed to start watch"));
    Finish();
    return;
  }
  if (retry_count_ >= config.MaxRetries) {
    log.Error("[Watch stream] Max retries exceeded, terminating watch.", "gvr", gvr_text, "namespace", ns_, "error",
              err);
    Finish();
    return;
  }
  log.Debug("[Watch stream] Watch failed, checking connection status before retry.");
  retry_cause_ = err;
  RetryWhenConnected();
}

void Stream::RetryWhenConnected() {
  if (core_->connection_manager->IsActive()) {
    OnConnected();
    return;
  }
  // Nothing is tried while the agent is away: its return wakes the stream.
  if (core_->hooks.on_connection_wait) core_->hooks.on_connection_wait(key_);
  std::weak_ptr<Stream> weak = weak_from_this();
  connection_wait_ = core_->connection_manager->WhenActive([weak] {
    if (auto self = weak.lock()) self->Post(&Stream::OnConnected);
  });
}

void Stream::OnConnected() {
  if (finished_) return;
  connection_wait_ = 0;
  const auto& log = core_->log;
  if (!core_->connection_manager->IsActive()) {
    // Lowered again before this step ran.
    RetryWhenConnected();
    return;
  }
  log.Debug("[Watch stream] Connection is active, proceeding with retry.");
  Nanos backoff = CalculateBackoff(core_->config, retry_count_);
  log.Error("[Watch stream] Retrying watch", "gvr", gvr_.String(), "namespace", ns_, "error",
            retry_cause_ ? *retry_cause_ : Error("watch failed"), "backoff", backoff);
  Nanos wait = core_->hooks.pause ? core_->hooks.pause(backoff) : backoff;
  std::weak_ptr<Stream> weak = weak_from_this();
  backoff_ = strand_->After(wait, [weak] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->backoff_.reset();
    ++self->retry_count_;
    self->Attempt();
  });
}

void Stream::OnCancelled() {
  if (exited_) return;
  if (!finished_) {
    EndWatch();
    Finish();
    return;
  }
  // Finished and still handing over to a slow subscriber: a cancellation drops the rest.
  for (const auto& s : Subscribers()) s->DropBacklog();
  ExitIfDrained();
}

void Stream::PumpBacklogs() {
  if (exited_) return;
  bool pending = false;
  for (const auto& s : Subscribers()) {
    s->Pump();
    pending = pending || s->Pending();
  }
  backlogged_.store(pending);
  if (finished_) ExitIfDrained();
}

void Stream::EndWatch() {
  if (!watcher_) return;
  ++watch_seq_;
  auto w = std::move(watcher_);
  w->Stop();
}

bool Stream::FanOut(const WatchEvent& ev) {
  const auto& log = core_->log;
  if (logger::Enabled(logger::Level::Debug)) {
    log.Debug("[Watch stream] fanning out event", "type", kube::EventTypeName(ev.type), "gvr", gvr_.String(),
              "namespace", ns_, "objectName", ev.object ? ev.object->Name() : std::string(), "resourceVersion",
              ev.object ? ev.object->ResourceVersion() : std::string());
  }
  // Objects are immutable, so every subscriber can hold the same one: nothing a subscriber
  // does to its event reaches another.
  bool all_taken = true;
  bool backlogged = false;
  for (const auto& s : Subscribers()) {
    if (!s->Offer(ev)) all_taken = false;
    backlogged = backlogged || s->Pending();
  }
  if (backlogged) {
    // A take from now on posts a pump; one that came before the flag was raised is made up
    // for by pumping once more now.
    backlogged_.store(true);
    PumpBacklogs();
  }
  return all_taken;
}

std::vector<std::shared_ptr<Subscriber>> Stream::Subscribers() {
  std::lock_guard lk(subs_mu_);
  return subscribers_;
}

void Stream::DeliverTerminal(const WatchEvent& ev) {
  RemoveStream();
  (void)FanOut(ev);
}

void Stream::RemoveStream() {
  std::unique_lock lk(core_->streams_mu);
  auto it = core_->streams.find(key_);
  if (it == core_->streams.end() || it->second.get() != this) return;
  core_->streams.erase(it);
  lk.unlock();
  core_->log.Info("[Watch Manager] Removed stream", "key", key_);
}

bool Stream::NoSubscribersLeft() {
  std::vector<std::shared_ptr<Subscriber>> closed;
  {
    std::lock_guard lk(subs_mu_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      if ((*it)->Closed()) {
        closed.push_back(*it);
        it = subscribers_.erase(it);
      } else {
        ++it;
      }
    }
    if (!subscribers_.empty()) {
      if (closed.empty()) return false;
    }
  }
  for (size_t i = 0; i < closed.size(); ++i) {
    core_->log.Warn("[Watch stream] subscriber channel closed, removing subscriber", "gvr", gvr_.String());
  }
  // Subscribers join under the manager's lock, so the check and the removal are one step.
  std::unique_lock lk(core_->streams_mu);
  {
    std::lock_guard slk(subs_mu_);
    if (!subscribers_.empty()) return false;
  }
  auto it = core_->streams.find(key_);
  if (it != core_->streams.end() && it->second.get() == this) core_->streams.erase(it);
  lk.unlock();
  core_->log.Info("[Watch stream] no subscribers left, stopping", "key", key_);
  return true;
}

void Stream::Finish() {
  if (finished_) return;
  finished_ = true;
  EndWatch();
  if (backoff_) {
    backoff_->Cancel();
    backoff_.reset();
  }
  if (connection_wait_ != 0) {
    core_->connection_manager->CancelWhenActive(connection_wait_);
    connection_wait_ = 0;
  }
  RemoveStream();
  core_->log.Info("[Watch stream] run() loop exited and stream cleaned up", "gvr", gvr_.String(), "namespace", ns_);
  if (ctx_.Done()) {
    for (const auto& s : Subscribers()) s->DropBacklog();
  }
  ExitIfDrained();
}

void Stream::ExitIfDrained() {
  if (exited_) return;
  for (const auto& s : Subscribers()) {
    if (s->Pending()) return;
  }
  exited_ = true;
  {
    std::lock_guard lk(reg_mu_);
    // Released on the strand: a cancellation running now only posts a step that finds the
    // stream exited.
    cancel_reg_.reset();
  }
  if (core_->hooks.on_stream_exit) core_->hooks.on_stream_exit(key_);
  core_->Exited(this);
}

class WatchManagerImpl final : public WatchManager {
 public:
  explicit WatchManagerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~WatchManagerImpl() override { (void)Shutdown(); }

  Status Shutdown() override {
    std::map<std::string, std::shared_ptr<Stream>> streams;
    {
      std::unique_lock lk(core_->streams_mu);
      core_->stopped = true;
      streams.swap(core_->streams);
    }
    std::vector<std::shared_ptr<Stream>> live;
    {
      std::lock_guard lk(core_->live_mu);
      for (const auto& [p, s] : core_->live) live.push_back(s);
    }
    // Cancelling stops open watches, which may send to the agent: done without the locks.
    for (auto& s : live) s->Cancel();
    live.clear();
    streams.clear();
    std::unique_lock lk(core_->live_mu);
    core_->live_cv.wait(lk, [&] { return core_->live.empty(); });
    return Ok();
  }

  Status StartWatch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                    const kube::ListOptions& opts, std::shared_ptr<WatchEventQueue> queue) override {
    if (!queue) return Fail("subscriber queue cannot be nil");
    std::shared_ptr<Stream> stream;
    {
      std::unique_lock lk(core_->streams_mu);
      if (core_->stopped) return Fail("watch manager is stopped");
      std::string key = StreamKey(gvr, ns);
      if (auto it = core_->streams.find(key); it != core_->streams.end()) {
        it->second->AddSubscriber(queue);
        return Ok();
      }
      auto executor = core_->executor.lock();
      if (!executor) return Fail("watch manager is stopped");
      auto [sctx, cancel] = Context::WithCancel(ctx);
      core_->log.Info("[Watch stream] starting watch in StartWatch", "gvr", gvr.String(), "namespace", ns, "options",
                      OptionsJson(opts));
      stream = std::make_shared<Stream>(core_, key, gvr, ns, opts, sctx, cancel, executor->MakeStrand());
      stream->AddSubscriber(queue);
      core_->streams.emplace(key, stream);
      std::lock_guard live_lk(core_->live_mu);
      core_->live.emplace(stream.get(), stream);
    }
    stream->Start();
    return Ok();
  }

  Status StopWatch(const GroupVersionResource& gvr, const std::string& ns) override {
    std::shared_ptr<Stream> stream;
    {
      std::unique_lock lk(core_->streams_mu);
      auto it = core_->streams.find(StreamKey(gvr, ns));
      if (it == core_->streams.end()) return Ok();
      stream = std::move(it->second);
      core_->streams.erase(it);
    }
    stream->Cancel();
    return Ok();
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::string StreamKey(const GroupVersionResource& gvr, const std::string& ns) {
  return fmt::format("{}/{}/{}/{}", gvr.group, gvr.version, gvr.resource, ns);
}

Nanos CalculateBackoff(const WatchManagerConfig& config, int retry_count) {
  double product = static_cast<double>(config.BackoffBase.count()) * std::pow(2.0, retry_count);
  if (product > static_cast<double>(config.BackoffMax.count())) return config.BackoffMax;
  return Nanos(static_cast<Nanos::rep>(product));
}

kube::WatchEvent CreateGoneErrorEvent(const GroupVersionResource& gvr, const std::string& ns,
                                      const std::string& cause) {
  kube::ApiStatus st;
  st.status = "Failure";
  st.reason = std::string(kube::reason::kGone);
  st.code = 410;
  st.message = fmt::format(
      "Watch stream for {} in namespace {} failed: {}. ForceRelistOnFailure is enabled, forcing a re-list.",
      gvr.String(), ns, cause);
  return kube::WatchEvent{kube::EventType::kError, st.ToObject()};
}

Result<std::shared_ptr<WatchManager>> NewWatchManager(std::shared_ptr<SharedClient> client,
                                                      std::shared_ptr<ConnectionManager> connection_manager,
                                                      std::optional<WatchManagerConfig> config,
                                                      WatchManagerHooks hooks,
                                                      std::shared_ptr<exec::Executor> executor) {
  if (!client) return Fail("client cannot be nil");
  if (!connection_manager) return Fail("connectionManager cannot be nil");
  if (!executor) return Fail("executor cannot be nil");
  auto core = std::make_shared<Core>();
  core->client = std::move(client);
  core->connection_manager = std::move(connection_manager);
  core->config = config.value_or(WatchManagerConfig{});
  core->hooks = std::move(hooks);
  core->executor = std::move(executor);
  core->log = logger::GetLogger("kubernetes.refactor_plan.watchManager");
  return std::shared_ptr<WatchManager>(std::make_shared<WatchManagerImpl>(std::move(core)));
}

}  // namespace velka::kclient
