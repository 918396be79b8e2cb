#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kubernetes/client/util/task_group.h"
#include "kubernetes/kube/schema.h"
#include "proxy/agent/client/informer_manager.h"
#include "proxy/manager/client_manager.h"
#include "proxy/manager/manager.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::kclient {
class AgentListClient;
}
namespace velka::kube {
struct PodLogOptions;
}
namespace velka::pending {
class PendingRegistry;
}
namespace velka::storage {
class RecordStorage;
}

namespace velka::agentclient {

// Whether an agent id belongs to a stored agent.
using AgentLookup = std::function<bool(const std::string& agent_id)>;

// The resource types whose informers every stored agent gets at start, in order.
const std::vector<kube::GroupVersionResource>& DefaultResourceTypes();

// Waits of the client manager; the defaults are the production ones, tests shorten them.
struct ClientManagerOptions {
  // The wait for one agent's caches at start.
  std::chrono::nanoseconds initial_sync_timeout = std::chrono::seconds(30);
  // The wait of one attempt of the cache-resync loop.
  std::chrono::nanoseconds resync_attempt_timeout = std::chrono::seconds(30);
  // The first pause between resync attempts; each pause doubles the one before up to the longest.
  std::chrono::nanoseconds resync_first_pause = std::chrono::seconds(5);
  std::chrono::nanoseconds resync_max_pause = std::chrono::seconds(30);
  // The stacks of every informer manager.
  InformerManagerOptions informer{};
  // A pause of a resync loop; false when `ctx` ended first. Unset: an interruptible sleep.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep;
  // Called on a resync loop's thread as its last act, with the agent id and the generation.
  std::function<void(const std::string& agent_id, uint64_t generation)> on_resync_exit;
};

// The per-agent registry of the tunnelled Kubernetes client: makes a stored agent's informer
// manager on first use and keeps it until StopSharedFactories, follows the agents as they
// connect and disconnect, waits for their caches at start and, after every connect, in a
// background resync loop until they have synced. Every operation may be called from any thread.
class ClientManager final : public manager::ClientManagerInterface {
 public:
  ~ClientManager() override;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // For each agent in order: its manager, the default informers, its pending entries dropped,
  // then a wait of up to the initial sync timeout for its caches. Reports nothing.
  void InitializeInformers(const std::vector<std::string>& agent_ids) override;
  // The agent's list client, made when the agent has a channel ("agent %s not connected").
  Result<std::shared_ptr<kclient::AgentListClient>> GetOrCreateClient(const std::string& agent_id);
  Result<std::shared_ptr<kclient::InformerClient>> GetInformerClient(const std::string& agent_id,
                                                                    const std::string& group,
                                                                    const std::string& version,
                                                                    const std::string& resource) override;
  // The agent's informer manager, made first when it has none. Only stored agents get one:
  // another id fails with "failed to create new agent client: agent %s not found".
  Result<std::shared_ptr<InformerManager>> GetInformerManager(const std::string& agent_id) override;
  // Stops every agent's resync loop and stack; managers asked for later are made anew.
  void StopSharedFactories() override;
  void RemoveClient(const std::string& agent_id) override;
  // Rebuilds the agent's stack over its current channel and starts a new resync loop.
  void SetAgentConnected(const std::string& agent_id) override;
  // Stops the agent's resync loop and lowers its connection flag; the caches keep serving.
  void SetAgentDisconnected(const std::string& agent_id) override;
  Result<std::shared_ptr<manager::ClusterReader>> GetSharedClient(const std::string& agent_id) override;
  bool CacheReady(const std::string& agent_id, const std::string& group, const std::string& version,
                  const std::string& resource) const override;

  // The generation of the agent's registered resync loop, if one is registered (tests).
  std::optional<uint64_t> ResyncGeneration(const std::string& agent_id) const;
  // Resync loop threads not yet joined, finished or not (tests).
  size_t ResyncThreads() const;

 private:
  friend std::shared_ptr<ClientManager> NewClientManager(manager::ChannelLookup, std::shared_ptr<kvstore::Driver>,
                                                         std::shared_ptr<pending::PendingRegistry>, AgentLookup,
                                                         ClientManagerOptions);
  ClientManager(manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                std::shared_ptr<pending::PendingRegistry> pending_registry, AgentLookup is_stored,
                ClientManagerOptions opts);

  void clearPending(const std::string& agent_id);
  void startCacheResync(const std::string& agent_id, std::shared_ptr<InformerManager> manager);
  void stopCacheResync(const std::string& agent_id);
  void resyncLoop(const std::string& agent_id, const std::shared_ptr<InformerManager>& manager, const Context& ctx,
                  uint64_t generation);
  // Cancels every registered loop and joins every loop thread.
  void stopAllResyncLoops();

  const manager::ChannelLookup get_channel_;
  const std::shared_ptr<kvstore::Driver> kv_driver_;
  const std::shared_ptr<pending::PendingRegistry> pending_registry_;
  const AgentLookup is_stored_;
  const ClientManagerOptions opts_;
  const logger::ExtendedLogger log_;

  // Guards clients_ and agent_clients_.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<kclient::AgentListClient>> clients_;
  std::map<std::string, std::shared_ptr<InformerManager>> agent_clients_;
  // Stacks being built, by agent id; callers for the same id wait for the one build.
  std::map<std::string, std::shared_future<Result<std::shared_ptr<InformerManager>>>> creating_;

  // Guards the resync bookkeeping and the loop threads' group.
  mutable std::mutex resync_mutex_;
  std::map<std::string, Context::CancelFunc> resync_cancels_;
  std::map<std::string, uint64_t> resync_generation_;
  uint64_t resync_counter_ = 0;
  std::shared_ptr<kclient::TaskGroup> resync_tasks_;
};

// A client manager over the agent manager's channel lookup, the key-value driver, the pending
// registry (may be null) and the stored-agent lookup, with empty maps.
std::shared_ptr<ClientManager> NewClientManager(manager::ChannelLookup get_channel,
                                                std::shared_ptr<kvstore::Driver> driver,
                                                std::shared_ptr<pending::PendingRegistry> pending_registry,
                                                AgentLookup is_stored, ClientManagerOptions opts = {});

// Whether the record storage holds an agent record under the id (any read failure: no).
AgentLookup StoredAgentLookup(std::shared_ptr<storage::RecordStorage> storage);

// The agent manager's factory of the client manager, with stored agents looked up in `storage`.
manager::ClientManagerFactory NewClientManagerFactory(std::shared_ptr<storage::RecordStorage> storage,
                                                      ClientManagerOptions opts = {});

// The Kubernetes client's pod-log options for the caller's.
kube::PodLogOptions ToKubePodLogOptions(const manager::PodLogOptions& options);

}  // namespace velka::agentclient
