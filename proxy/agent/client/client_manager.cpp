#include "proxy/agent/client/client_manager.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "kubernetes/client/informer/agent_list_client.h"
#include "kubernetes/client/informer/informer_client.h"
#include "kubernetes/client/shared/shared_client.h"
#include "kubernetes/kube/clients.h"
#include "kubernetes/kube/informer.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/rest.h"
#include "kubernetes/resources/registry.h"
#include "proxy/agent/client/pending/registry.h"
#include "proxy/repository/repository.h"
#include "shared/channel/channel.h"

namespace velka::agentclient {

namespace {

constexpr std::string_view kLoggerName = "proxy.agent.client.client_manager";
constexpr std::string_view kListClientLoggerName = "proxy.agent.client.watch_client";

// Agent stacks built, waited for or shut down at once: hundreds of stored agents start and stop
// in seconds, without a thread per agent.
constexpr size_t kConcurrentStacks = 48;

// Runs fn(i) for every i below n on at most `limit` threads at once; returns when all are done.
void ForEachBounded(size_t n, size_t limit, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  const size_t threads = std::min(n, limit);
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  if (threads > 0) worker();
}

// The agent manager's cluster reads over one agent's shared client.
class SharedClientReader final : public manager::ClusterReader {
 public:
  explicit SharedClientReader(std::shared_ptr<kclient::SharedClient> client) : client_(std::move(client)) {}

  Result<std::string> GetPodLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                                 const manager::PodLogOptions& options) override {
    return client_->CoreV1().Pods(ns).GetLogs(pod, ToKubePodLogOptions(options)).DoRaw(ctx);
  }

  Result<nlohmann::ordered_json> GetObject(const Context& ctx, const std::string& group, const std::string& version,
                                           const std::string& resource, const std::string& ns,
                                           const std::string& name) override {
    auto obj = client_->Dynamic()->Resource({group, version, resource}).Namespace(ns).Get(ctx, name);
    if (!obj) return Fail(obj.error());
    return (*obj)->Doc();
  }

 private:
  std::shared_ptr<kclient::SharedClient> client_;
};

}  // namespace

const std::vector<kube::GroupVersionResource>& DefaultResourceTypes() {
  static const std::vector<kube::GroupVersionResource> kTypes = [] {
    std::vector<kube::GroupVersionResource> types;
    for (const resources::ResourceType* row : resources::StartupCached()) types.push_back(row->GVR());
    return types;
  }();
  return kTypes;
}

ClientManager::ClientManager(manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                             std::shared_ptr<pending::PendingRegistry> pending_registry, AgentLookup is_stored,
                             ClientManagerOptions opts)
    : get_channel_(std::move(get_channel)),
      kv_driver_(std::move(driver)),
      pending_registry_(std::move(pending_registry)),
      is_stored_(std::move(is_stored)),
      opts_(std::move(opts)),
      log_(logger::GetLogger(kLoggerName)),
      resync_tasks_(std::make_shared<kclient::TaskGroup>()) {}

ClientManager::~ClientManager() { StopSharedFactories(); }

std::shared_ptr<ClientManager> NewClientManager(manager::ChannelLookup get_channel,
                                                std::shared_ptr<kvstore::Driver> driver,
                                                std::shared_ptr<pending::PendingRegistry> pending_registry,
                                                AgentLookup is_stored, ClientManagerOptions opts) {
  return std::shared_ptr<ClientManager>(new ClientManager(std::move(get_channel), std::move(driver),
                                                          std::move(pending_registry), std::move(is_stored),
                                                          std::move(opts)));
}

AgentLookup StoredAgentLookup(std::shared_ptr<storage::RecordStorage> storage) {
  auto repo = repository::New(std::move(storage));
  return [repo](const std::string& agent_id) {
    auto agents = repo->Collection(repository::AgentRecords);
    return agents != nullptr && agents->Get(agent_id).has_value();
  };
}

manager::ClientManagerFactory NewClientManagerFactory(std::shared_ptr<storage::RecordStorage> storage,
                                                      ClientManagerOptions opts) {
  AgentLookup is_stored = StoredAgentLookup(std::move(storage));
  return [is_stored, opts](manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                           std::shared_ptr<pending::Registry> registry) -> std::shared_ptr<manager::ClientManagerInterface> {
    return NewClientManager(std::move(get_channel), std::move(driver), std::move(registry), is_stored, opts);
  };
}

// ---- informer managers ----

Result<std::shared_ptr<InformerManager>> ClientManager::GetInformerManager(const std::string& agent_id) {
  {
    std::shared_lock lk(mutex_);
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) return it->second;
  }
  // Only stored agents get a stack: any other id would grow threads and buckets without bound.
  // The look-up reads the record storage, so it runs before the write lock is taken.
  if (!is_stored_ || !is_stored_(agent_id)) {
    return Fail(Wrap(Errorf("agent {} not found", agent_id), "failed to create new agent client"));
  }
  // The stack is built outside the lock, so stacks of different agents build at once; callers
  // asking for the same agent meanwhile wait for that one build.
  std::promise<Result<std::shared_ptr<InformerManager>>> promise;
  {
    std::unique_lock lk(mutex_);
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) return it->second;
    if (auto it = creating_.find(agent_id); it != creating_.end()) {
      auto building = it->second;
      lk.unlock();
      return building.get();
    }
    creating_.emplace(agent_id, promise.get_future().share());
  }
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  auto created = NewInformerManager(agent_id, std::move(ch), kv_driver_, opts_.informer);
  Result<std::shared_ptr<InformerManager>> out =
      created ? Result<std::shared_ptr<InformerManager>>(*created)
              : Result<std::shared_ptr<InformerManager>>(Fail(Wrap(created.error(), "failed to create new agent client")));
  {
    std::unique_lock lk(mutex_);
    creating_.erase(agent_id);
    if (out) agent_clients_[agent_id] = *out;
  }
  promise.set_value(out);
  if (out) log_.Debug("Created new agent client", "agentID", agent_id);
  return out;
}

Result<std::shared_ptr<kclient::InformerClient>> ClientManager::GetInformerClient(const std::string& agent_id,
                                                                                 const std::string& group,
                                                                                 const std::string& version,
                                                                                 const std::string& resource) {
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) return Fail(mgr.error());
  return (*mgr)->GetInformerClient(group, version, resource);
}

bool ClientManager::CacheReady(const std::string& agent_id, const std::string& group, const std::string& version,
                               const std::string& resource) const {
  std::shared_ptr<InformerManager> mgr;
  {
    std::shared_lock lk(mutex_);
    auto it = agent_clients_.find(agent_id);
    if (it == agent_clients_.end()) return false;
    mgr = it->second;
  }
  if (mgr == nullptr) return false;
  auto client = mgr->FindInformerClient(kube::GroupVersionResource{group, version, resource});
  if (client == nullptr) return false;
  const auto& informer = client->Informer();
  return informer != nullptr && informer->HasSynced();
}

Result<std::shared_ptr<manager::ClusterReader>> ClientManager::GetSharedClient(const std::string& agent_id) {
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) return Fail(mgr.error());
  auto client = (*mgr)->GetSharedClient();
  if (!client) return std::shared_ptr<manager::ClusterReader>();
  return std::make_shared<SharedClientReader>(std::move(client));
}

void ClientManager::InitializeInformers(const std::vector<std::string>& agent_ids) {
  // The stacks are built, and their caches read from the store, for many agents at once.
  std::vector<std::shared_ptr<InformerManager>> managers(agent_ids.size());
  ForEachBounded(agent_ids.size(), kConcurrentStacks, [&](size_t i) {
    const std::string& agent_id = agent_ids[i];
    auto log = log_.WithValues("agentID", agent_id);
    auto mgr = GetInformerManager(agent_id);
    if (!mgr) {
      log.Error("Failed to initialize agent client", "error", mgr.error());
      return;
    }
    for (const auto& gvr : DefaultResourceTypes()) {
      log.Debug("Initializing informer for GVR", "gvr", gvr.String());
      if (auto client = (*mgr)->GetInformerClient(gvr.group, gvr.version, gvr.resource); !client) {
        log.Error("Failed to initialize shared client", "gvr", gvr.String(), "error", client.error());
      }
    }
    managers[i] = *mgr;
  });
  for (size_t i = 0; i < agent_ids.size(); ++i) {
    if (managers[i]) clearPending(agent_ids[i]);
  }
  ForEachBounded(agent_ids.size(), kConcurrentStacks, [&](size_t i) {
    if (!managers[i]) return;
    auto log = log_.WithValues("agentID", agent_ids[i]);
    log.Info("Waiting for initial cache sync from store");
    auto synced = managers[i]->WaitForCacheSync(opts_.initial_sync_timeout);
    if (!synced) {
      log.Error("Error waiting for cache sync", "error", synced.error());
    } else if (*synced) {
      log.Info("Initial cache sync complete");
    } else {
      log.Error("Cache sync timed out or failed");
    }
  });
}

void ClientManager::clearPending(const std::string& agent_id) {
  if (pending_registry_) pending_registry_->ClearAgent(agent_id);
}

// ---- list clients ----

Result<std::shared_ptr<kclient::AgentListClient>> ClientManager::GetOrCreateClient(const std::string& agent_id) {
  {
    std::shared_lock lk(mutex_);
    if (auto it = clients_.find(agent_id); it != clients_.end()) return it->second;
  }
  std::unique_lock lk(mutex_);
  if (auto it = clients_.find(agent_id); it != clients_.end()) return it->second;
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  if (!ch) return Fail(Errorf("agent {} not connected", agent_id));
  auto client = kclient::NewAgentListClient(agent_id, std::move(ch), logger::GetLogger(kListClientLoggerName));
  clients_[agent_id] = client;
  return client;
}

void ClientManager::RemoveClient(const std::string& agent_id) {
  std::unique_lock lk(mutex_);
  clients_.erase(agent_id);
}

// ---- connection changes ----

void ClientManager::SetAgentConnected(const std::string& agent_id) {
  auto log = log_.WithValues("agentID", agent_id);
  log.Info("Setting agent connected");
  auto mgr = GetInformerManager(agent_id);
  if (!mgr) {
    log.Error("Cannot set agent connected, failed to get agent client", "error", mgr.error());
    return;
  }
  std::shared_ptr<channel::Channel> ch = get_channel_ ? get_channel_(agent_id) : nullptr;
  if (!ch) {
    log.Error("Cannot set agent connected, channel not found");
    return;
  }
  (*mgr)->SetChannel(std::move(ch));
  (*mgr)->SetConnectionActive(true);
  startCacheResync(agent_id, *mgr);
}

void ClientManager::SetAgentDisconnected(const std::string& agent_id) {
  auto log = log_.WithValues("agentID", agent_id);
  std::shared_ptr<InformerManager> mgr;
  {
    std::shared_lock lk(mutex_);
    if (auto it = agent_clients_.find(agent_id); it != agent_clients_.end()) mgr = it->second;
  }
  if (!mgr) {
    log.Info("No agent client found for disconnected agent, nothing to do");
    return;
  }
  stopCacheResync(agent_id);
  mgr->SetChannel(nullptr);
  mgr->SetConnectionActive(false);
  log.Info("Set agent to disconnected state");
}

// ---- cache resync ----

void ClientManager::startCacheResync(const std::string& agent_id, std::shared_ptr<InformerManager> manager) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::lock_guard lk(resync_mutex_);
  if (auto it = resync_cancels_.find(agent_id); it != resync_cancels_.end()) it->second();
  const uint64_t generation = ++resync_counter_;
  resync_cancels_[agent_id] = cancel;
  resync_generation_[agent_id] = generation;
  // Spawning under the lock is safe: it joins only threads that already finished.
  bool started = resync_tasks_->Spawn([this, agent_id, manager = std::move(manager), ctx = ctx, cancel = cancel,
                                       generation](std::stop_token st) {
    std::stop_callback on_stop(st, cancel);
    resyncLoop(agent_id, manager, ctx, generation);
    {
      std::lock_guard lk(resync_mutex_);
      if (auto it = resync_generation_.find(agent_id); it != resync_generation_.end() && it->second == generation) {
        resync_generation_.erase(it);
        resync_cancels_.erase(agent_id);
      }
    }
    cancel();
    if (opts_.on_resync_exit) opts_.on_resync_exit(agent_id, generation);
  });
  if (!started) {
    resync_generation_.erase(agent_id);
    resync_cancels_.erase(agent_id);
    cancel();
  }
}

void ClientManager::resyncLoop(const std::string& agent_id, const std::shared_ptr<InformerManager>& manager,
                               const Context& ctx, uint64_t generation) {
  auto log = log_.WithValues("agentID", agent_id, "generation", generation);
  log.Info("Cache syncing with live data");
  int attempt = 1;
  std::chrono::nanoseconds pause = opts_.resync_first_pause;
  bool retried = false;
  while (!ctx.Done()) {
    auto synced = manager->WaitForCacheSync(opts_.resync_attempt_timeout, ctx);
    std::optional<Error> err;
    if (!synced) {
      err = synced.error();
      log.Debug("Cache sync attempt failed", "attempt", attempt, "error", *err);
    } else if (*synced) {
      if (retried) {
        log.Info("Cache synced with live data after retrying; this agent's cached resources are served again",
                 "attempts", attempt);
      } else {
        log.Info("Cache synced with live data");
      }
      return;
    } else {
      log.Debug("Cache sync attempt timed out", "attempt", attempt);
    }
    // A cancellation that cut the attempt short ends the loop without a warning.
    if (ctx.Done()) return;
    if (attempt == 1) {
      if (err) {
        log.Warn(
            "Cache not synced for agent; retrying in the background. Informer-backed lists for this agent report "
            "unavailable until it succeeds",
            "error", *err);
      } else {
        log.Warn(
            "Cache not synced for agent; retrying in the background. Informer-backed lists for this agent report "
            "unavailable until it succeeds");
      }
    }
    const bool slept = opts_.sleep ? opts_.sleep(ctx, pause) : ctx.SleepFor(pause);
    if (!slept || ctx.Done()) return;
    ++attempt;
    if (pause < opts_.resync_max_pause) pause = std::min(pause * 2, opts_.resync_max_pause);
    retried = true;
  }
}

void ClientManager::stopCacheResync(const std::string& agent_id) {
  Context::CancelFunc cancel;
  {
    std::lock_guard lk(resync_mutex_);
    if (auto it = resync_cancels_.find(agent_id); it != resync_cancels_.end()) {
      cancel = std::move(it->second);
      resync_cancels_.erase(it);
      resync_generation_.erase(agent_id);
    }
  }
  if (cancel) cancel();
}

void ClientManager::stopAllResyncLoops() {
  std::shared_ptr<kclient::TaskGroup> old;
  std::map<std::string, Context::CancelFunc> cancels;
  {
    std::lock_guard lk(resync_mutex_);
    cancels.swap(resync_cancels_);
    resync_generation_.clear();
    old = std::exchange(resync_tasks_, std::make_shared<kclient::TaskGroup>());
  }
  for (auto& [id, cancel] : cancels) cancel();
  // Each loop's stop request cancels its context too, so a loop waiting on its caches returns.
  old->Stop();
}

std::optional<uint64_t> ClientManager::ResyncGeneration(const std::string& agent_id) const {
  std::lock_guard lk(resync_mutex_);
  if (auto it = resync_generation_.find(agent_id); it != resync_generation_.end()) return it->second;
  return std::nullopt;
}

size_t ClientManager::ResyncThreads() const {
  std::lock_guard lk(resync_mutex_);
  return resync_tasks_->Size();
}

// ---- shutdown ----

void ClientManager::StopSharedFactories() {
  // Resync loops are stopped and joined first, so none outlives the stacks it waits on.
  stopAllResyncLoops();
  std::map<std::string, std::shared_ptr<InformerManager>> detached;
  {
    std::unique_lock lk(mutex_);
    detached.swap(agent_clients_);
  }
  std::vector<std::pair<std::string, std::shared_ptr<InformerManager>>> stacks(detached.begin(), detached.end());
  ForEachBounded(stacks.size(), kConcurrentStacks, [&](size_t i) {
    log_.Info("Shutting down agent client", "agentID", stacks[i].first);
    stacks[i].second->Shutdown();
  });
}

kube::PodLogOptions ToKubePodLogOptions(const manager::PodLogOptions& options) {
  kube::PodLogOptions k;
  k.container = options.Container;
  k.follow = options.Follow;
  k.previous = options.Previous;
  k.since_seconds = options.SinceSeconds;
  k.since_time = options.SinceTime;
  k.timestamps = options.Timestamps;
  k.tail_lines = options.TailLines;
  k.limit_bytes = options.LimitBytes;
  k.insecure_skip_tls_verify_backend = options.InsecureSkipTLSVerifyBackend;
  return k;
}

}  // namespace velka::agentclient
