#include "kubernetes/client/watch/watch_manager.h"

#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kubernetes/client/connection/connection.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/client/util/task_group.h"
#include "kubernetes/crd/client/kinds.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/errors.h"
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
// queue is full they wait in a backlog that a helper thread feeds into the queue, so the
// subscriber sees them in the stream's order while the stream's thread goes on.
class Subscriber {
 public:
  explicit Subscriber(std::shared_ptr<WatchEventQueue> queue) : queue_(std::move(queue)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;
  ~Subscriber() { Join(); }

  const std::shared_ptr<WatchEventQueue>& Queue() const { return queue_; }

  // Hands the event over or queues it in the backlog; false when the queue has been closed.
  // A backlog waits until the queue takes it or `ctx` ends (then it is dropped).
  bool Offer(const WatchEvent& ev, const Context& ctx) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (draining_) {
      backlog_.push_back(ev);
      return true;
    }
    if (queue_->TryPush(ev)) return true;
    if (queue_->Closed()) {
      closed_ = true;
      return false;
    }
    backlog_.push_back(ev);
    draining_ = true;
    // The previous helper has left its loop (draining_ was false); this only reaps its thread.
    if (drainer_.joinable()) drainer_.join();
    drainer_ = std::thread([this, ctx] { Drain(ctx); });
    return true;
  }

  // True once the subscriber's queue has been closed.
  bool Closed() {
    std::lock_guard lk(mu_);
    if (!closed_ && queue_->Closed()) closed_ = true;
    return closed_;
  }

  // Waits until the backlog has been handed over or dropped.
  void Join() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      t = std::move(drainer_);
    }
    if (t.joinable()) t.join();
  }

 private:
  void Drain(const Context& ctx) {
    while (true) {
      WatchEvent ev;
      {
        std::lock_guard lk(mu_);
        if (backlog_.empty()) {
          draining_ = false;
          return;
        }
        ev = backlog_.front();
      }
      bool ok = queue_->Push(std::move(ev), ctx);
      std::lock_guard lk(mu_);
      if (!ok) {
        if (queue_->Closed()) closed_ = true;
        backlog_.clear();
        draining_ = false;
        return;
      }
      backlog_.pop_front();
    }
  }

  std::shared_ptr<WatchEventQueue> queue_;
  std::mutex mu_;
  std::deque<WatchEvent> backlog_;
  bool draining_ = false;
  bool closed_ = false;
  std::thread drainer_;
};

struct Core;

// One shared watch of a resource type in a namespace, run by a thread of its own.
class Stream {
 public:
  Stream(std::shared_ptr<Core> core, std::string key, GroupVersionResource gvr, std::string ns,
         kube::ListOptions options, Context ctx, Context::CancelFunc cancel)
      : core_(std::move(core)),
        key_(std::move(key)),
        gvr_(std::move(gvr)),
        ns_(std::move(ns)),
        options_(std::move(options)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  const std::string& Key() const { return key_; }
  void Cancel() const { cancel_(); }

  // Adds the queue unless it is there already; the caller holds the manager's lock.
  void AddSubscriber(const std::shared_ptr<WatchEventQueue>& queue) {
    std::lock_guard lk(subs_mu_);
    for (const auto& s : subscribers_) {
      if (s->Queue() == queue) return;
    }
    subscribers_.push_back(std::make_shared<Subscriber>(queue));
  }

  void Run();

 private:
  enum class End { kTerminal, kClosed };

  Result<std::shared_ptr<kube::Watcher>> StartWatchOnce();
  Result<std::unique_ptr<kube::Watcher>> OpenTypedWatch(const kube::ListOptions& opts) const;
  End ProcessEvents(kube::Watcher& watcher);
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
  bool Sleep(Nanos d) const;
  void Cleanup();

  std::shared_ptr<Core> core_;
  const std::string key_;
  const GroupVersionResource gvr_;
  const std::string ns_;
  const kube::ListOptions options_;
  const Context ctx_;
  const Context::CancelFunc cancel_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;

  // Touched only by the stream's thread.
  int retry_count_ = 0;
  std::string last_rv_;
};

// What the manager shares with its streams' threads.
struct Core {
  std::shared_ptr<SharedClient> client;
  std::shared_ptr<ConnectionManager> connection_manager;
  WatchManagerConfig config;
  WatchManagerHooks hooks;
  logger::ExtendedLogger log;

  std::shared_mutex streams_mu;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  bool stopped = false;
};

void Stream::Run() {
  const auto& log = core_->log;
  const auto& config = core_->config;
  const std::string gvr_text = gvr_.String();
  while (true) {
    if (ctx_.Done()) break;
    if (NoSubscribersLeft()) break;
    auto started = StartWatchOnce();
    if (started) {
      retry_count_ = 0;
      std::shared_ptr<kube::Watcher> watcher = *started;
      End end;
      {
        auto stop_on_cancel = ctx_.OnCancel([watcher] { watcher->Stop(); });
        end = ProcessEvents(*watcher);
      }
      watcher->Stop();
      if (end == End::kTerminal) {
        log.Info("[Watch stream] Exiting run loop due to terminal event.");
        break;
      }
      log.Info("[Watch stream] watch stream stopped, checking restart policy");
      if (ctx_.Done()) {
        log.Info("[Watch stream] Context cancelled after watch stopped, not restarting.");
        break;
      }
      if (config.ForceRelistOnFailure) {
        log.Warn("[Watch stream] ForceRelistOnFailure is true, terminating with synthetic 'Gone' error.");
        DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Watch stopped cleanly"));
        break;
      }
      continue;
    }

    const Error err = started.error();
    if (kube::CodeForError(err) == 410) {
      log.Warn("[Watch stream] Watch failed with 410 Gone error, forcing re-list.");
      last_rv_.clear();
      DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Failed to start watch with expired resource version"));
      break;
    }
    log.Error("[Watch stream] Failed to start watch", "gvr", gvr_text, "namespace", ns_, "error", err);
    if (config.ForceRelistOnFailure) {
      log.Warn("[Watch stream] ForceRelistOnFailure is true, terminating with synthetic 'Gone' error.");
      DeliverTerminal(CreateGoneErrorEvent(gvr_, ns_, "Failed to start watch"));
      break;
    }
    if (retry_count_ >= config.MaxRetries) {
      log.Error("[Watch stream] Max retries exceeded, terminating watch.", "gvr", gvr_text, "namespace", ns_, "error",
                err);
      break;
    }
    log.Debug("[Watch stream] Watch failed, checking connection status before retry.");
    bool cancelled = false;
    while (!core_->connection_manager->IsActive()) {
      if (!Sleep(core_->hooks.connection_poll)) {
        log.Debug("[Watch stream] Context cancelled while waiting for connection.");
        cancelled = true;
        break;
      }
    }
    if (cancelled) break;
    log.Debug("[Watch stream] Connection is active, proceeding with retry.");
    Nanos backoff = CalculateBackoff(config, retry_count_);
    log.Error("[Watch stream] Retrying watch", "gvr", gvr_text, "namespace", ns_, "error", err, "backoff", backoff);
    // A cancellation cuts the pause short; the next round notices it.
    Sleep(backoff);
    ++retry_count_;
  }
  Cleanup();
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

Stream::End Stream::ProcessEvents(kube::Watcher& watcher) {
  const auto& log = core_->log;
  while (true) {
    if (ctx_.Done()) {
      log.Info("[Watch stream] context done during event processing.");
      return End::kTerminal;
    }
    std::optional<WatchEvent> ev = watcher.Next();
    if (!ev) {
      if (ctx_.Done()) {
        log.Info("[Watch stream] context done during event processing.");
        return End::kTerminal;
      }
      log.Info("[Watch stream] channel closed.");
      return End::kClosed;
    }
    std::string rv = ev->object ? ev->object->ResourceVersion() : std::string();
    if (IsGoneEvent(*ev)) {
      DeliverTerminal(*ev);
      log.Warn(
          "[Watch stream] detected 410 Gone error. This is a terminal event. Resetting resource version to force "
          "re-list.");
      last_rv_.clear();
      return End::kTerminal;
    }
    if (!FanOut(*ev) && NoSubscribersLeft()) return End::kTerminal;
    if (ev->type == kube::EventType::kError) continue;
    if (!rv.empty()) {
      log.Debug("[Watch stream] updating last resource version", "lastRV", rv);
      last_rv_ = std::move(rv);
    }
  }
}

bool Stream::FanOut(const WatchEvent& ev) {
  const auto& log = core_->log;
  if (logger::Enabled(logger::Level::Debug)) {
    log.Debug("[Watch stream] fanning out event", "type", kube::EventTypeName(ev.type), "gvr", gvr_.String(),
              "namespace", ns_, "objectName", ev.object ? ev.object->Name() : std::string(), "resourceVersion",
              ev.object ? ev.object->ResourceVersion() : std::string());
  }
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lk(subs_mu_);
    subs = subscribers_;
  }
  // Objects are immutable, so every subscriber can hold the same one: nothing a subscriber
  // does to its event reaches another.
  bool all_taken = true;
  for (const auto& s : subs) {
    if (!s->Offer(ev, ctx_)) all_taken = false;
  }
  return all_taken;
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

bool Stream::Sleep(Nanos d) const {
  if (core_->hooks.sleep) return core_->hooks.sleep(ctx_, d);
  return ctx_.SleepFor(d);
}

void Stream::Cleanup() {
  RemoveStream();
  core_->log.Info("[Watch stream] run() loop exited and stream cleaned up", "gvr", gvr_.String(), "namespace", ns_);
  // Hand-overs still waiting for a slow subscriber finish (or are dropped when the stream is
  // cancelled) before the thread ends.
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::lock_guard lk(subs_mu_);
    subs = subscribers_;
  }
  for (const auto& s : subs) s->Join();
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
    // Cancelling stops open watches, which may send to the agent: done without the lock.
    for (auto& [key, s] : streams) s->Cancel();
    // Streams that already left the map are stopped through their threads' stop tokens.
    tasks_.Stop();
    return Ok();
  }

  Status StartWatch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                    const kube::ListOptions& opts, std::shared_ptr<WatchEventQueue> queue) override {
    if (!queue) return Fail("subscriber queue cannot be nil");
    std::unique_lock lk(core_->streams_mu);
    if (core_->stopped) return Fail("watch manager is stopped");
    std::string key = StreamKey(gvr, ns);
    if (auto it = core_->streams.find(key); it != core_->streams.end()) {
      it->second->AddSubscriber(queue);
      return Ok();
    }
    auto [sctx, cancel] = Context::WithCancel(ctx);
    core_->log.Info("[Watch stream] starting watch in StartWatch", "gvr", gvr.String(), "namespace", ns, "options",
                    OptionsJson(opts));
    auto stream = std::make_shared<Stream>(core_, key, gvr, ns, opts, sctx, cancel);
    stream->AddSubscriber(queue);
    core_->streams.emplace(key, stream);
    auto core = core_;
    tasks_.Spawn([stream, core](std::stop_token st) {
      std::stop_callback cancel_on_stop(st, [stream] { stream->Cancel(); });
      stream->Run();
      if (core->hooks.on_stream_exit) core->hooks.on_stream_exit(stream->Key());
    });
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
  TaskGroup tasks_;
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
                                                      WatchManagerHooks hooks) {
  if (!client) return Fail("client cannot be nil");
  if (!connection_manager) return Fail("connectionManager cannot be nil");
  auto core = std::make_shared<Core>();
  core->client = std::move(client);
  core->connection_manager = std::move(connection_manager);
  core->config = config.value_or(WatchManagerConfig{});
  core->hooks = std::move(hooks);
  core->log = logger::GetLogger("kubernetes.refactor_plan.watchManager");
  return std::shared_ptr<WatchManager>(std::make_shared<WatchManagerImpl>(std::move(core)));
}

}  // namespace velka::kclient
