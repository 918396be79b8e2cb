#pragma once

#include <chrono>
#include <condition_variable>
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

#include "kubernetes/kube/schema.h"
#include "proxy/agent/client/informer_manager.h"
#include "proxy/manager/client_manager.h"
#include "proxy/manager/manager.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace velka::exec {
class Executor;
}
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
  // The stacks of every informer manager. Its executor also runs the resync loops (unset: the
  // client manager runs a small one of its own, stopped with it).
  InformerManagerOptions informer{};
  // Given a resync loop's pause, the time its timer waits instead; unset: the pause itself.
  // Runs on the executor, so it must not block.
  std::function<std::chrono::nanoseconds(const std::string& agent_id, std::chrono::nanoseconds pause)> resync_pause;
  // Called as a resync loop's last act, with the agent id and the generation: on the executor
  // when the loop ends by itself, on the stopping thread when it is stopped.
  std::function<void(const std::string& agent_id, uint64_t generation)> on_resync_exit;
};

// The per-agent registry of the tunnelled Kubernetes client: makes a stored agent's informer
// manager on first use and keeps it until StopSharedFactories, follows the agents as they
// connect and disconnect, waits for their caches at start and, after every connect, in a
// background resync loop until they have synced. A resync loop is a chain of timers on the
// executor, not a thread: agents connecting in numbers add no threads. Every operation may be
// called from any thread.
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
  bool LiveListsWithoutWaiting(const std::string& agent_id) const override;

  // The generation of the agent's registered resync loop, if one is registered (tests).
  std::optional<uint64_t> ResyncGeneration(const std::string& agent_id) const;
  // Resync loops that have not ended yet, registered or superseded (tests).
  size_t ResyncLoops() const;

 private:
  friend std::shared_ptr<ClientManager> NewClientManager(manager::ChannelLookup, std::shared_ptr<kvstore::Driver>,
                                                         std::shared_ptr<pending::PendingRegistry>, AgentLookup,
                                                         ClientManagerOptions);
  ClientManager(manager::ChannelLookup get_channel, std::shared_ptr<kvstore::Driver> driver,
                std::shared_ptr<pending::PendingRegistry> pending_registry, AgentLookup is_stored,
                ClientManagerOptions opts);

  struct ResyncLoop;
  enum class ResyncStep { kStart, kAttempt, kLook };

  void clearPending(const std::string& agent_id);
  void startCacheResync(const std::string& agent_id, std::shared_ptr<InformerManager> manager);
  void stopCacheResync(const std::string& agent_id);
  // One step of a loop on its strand, under the loop's lock `lk`; it schedules the next one.
  void runResyncStep(const std::shared_ptr<ResyncLoop>& loop, ResyncStep step, std::unique_lock<std::mutex>& lk);
  void scheduleResyncStep(const std::shared_ptr<ResyncLoop>& loop, std::chrono::nanoseconds delay, ResyncStep step);
  // The end of an attempt: whether the caches synced, with the attempt's logs. The caller holds
  // the loop's lock.
  bool finishResyncAttempt(ResyncLoop& loop);
  // Ends a loop from outside; returns once no step of it runs any more.
  void stopResyncLoop(const std::shared_ptr<ResyncLoop>& loop);
  // Unregisters a loop that ended and reports its end.
  void retireResyncLoop(const std::shared_ptr<ResyncLoop>& loop);
  // Stops every loop, registered or superseded, and waits until none runs.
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

  // Runs the resync loops: the informers' executor, or the manager's own (then `owns_executor_`).
  const std::shared_ptr<exec::Executor> executor_;
  const bool owns_executor_;

  // Guards the resync bookkeeping.
  mutable std::mutex resync_mutex_;
  // Signalled whenever a loop leaves `resync_running_`.
  std::condition_variable resync_retired_;
  // The registered loop of each agent: the newest connect's.
  std::map<std::string, std::shared_ptr<ResyncLoop>> resync_current_;
  // Every loop not yet ended, by generation; it keeps the loop alive between its timers.
  std::map<uint64_t, std::shared_ptr<ResyncLoop>> resync_running_;
  uint64_t resync_counter_ = 0;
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
