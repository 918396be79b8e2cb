#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/config/config.h"
#include "proxy/manager/client_manager.h"
#include "proxy/manager/manager_interface.h"

namespace velka::channel {
class Manager;
}
namespace velka::repository {
class Repository;
}

namespace velka::manager {

class KeyedQueue;

// Looks up an agent's open channel (nullptr when it has none).
using ChannelLookup = std::function<std::shared_ptr<channel::Channel>(const std::string& agent_id)>;

// Builds the client manager over the agent manager's channel lookup, the key-value driver and
// the pending registry.
using ClientManagerFactory = std::function<std::shared_ptr<ClientManagerInterface>(
    ChannelLookup, std::shared_ptr<kvstore::Driver>, std::shared_ptr<pending::Registry>)>;

// The hub through which the servers and the HTTP API reach the agents' records, channels and
// clients. It owns the repository, the channel manager, the event broker, the client manager and
// the pending registry.
class Manager final : public ManagerInterface {
 public:
  Manager(std::shared_ptr<storage::StorageInterface> storage, config::ProxyConfig config,
          std::shared_ptr<kvstore::Driver> kv_driver, const ClientManagerFactory& client_manager_factory);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<std::string> AddAgent(models::AgentInfo& agent) override;
  bool CompareAndRemoveAgentChannel(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) override;
  Result<models::AgentInfo> GetAgent(const std::string& agent_id) override;
  std::shared_ptr<channel::Channel> GetAgentChannel(const std::string& agent_id) override;
  Result<models::AgentCredentials> GetAgentCredentials(const std::string& credentials_id) override;
  std::vector<models::AgentInfo> GetAllAgents() override;
  std::shared_ptr<events::EventBroker> GetBroker() override { return broker_; }
  std::shared_ptr<ClientManagerInterface> GetClientManager() override { return client_manager_; }
  std::shared_ptr<repository::CollectionInterface> GetCollection(std::string_view name) override;
  const config::ProxyConfig& GetConfig() override { return config_; }
  std::shared_ptr<kvstore::Driver> GetKVDriver() override { return kv_driver_; }
  std::shared_ptr<pending::Registry> GetPendingRegistry() override { return pending_registry_; }
  Result<std::string> GetPodLogs(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                 const std::string& pod, const PodLogOptions& options) override;
  std::shared_ptr<storage::StorageInterface> GetStorage() override { return storage_; }
  void InitializeClient() override;
  Status RemoveAgent(const std::string& agent_id) override;
  void RemoveAgentChannel(const std::string& agent_id) override;
  Status RemoveAgentCredentials(const std::string& credentials_id) override;
  Result<LabelMap> ResolveWorkloadSelector(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                           const std::string& kind, const std::string& name) override;
  Result<std::string> SaveAgent(models::AgentInfo& agent) override;
  Status SaveAgentCredentials(models::AgentCredentials& credentials) override;
  std::shared_ptr<channel::Channel> SetAgentChannel(const std::string& agent_id,
                                                    std::shared_ptr<channel::Channel> ch) override;
  Status UpdateAgent(const models::AgentInfo& agent) override;
  void UpdateAgentHeartbeatData(const std::string& agent_id, const models::AgentStatus& status,
                                const std::string& version) override;
  void UpdateAgentLastHeartbeat(const std::string& agent_id) override;
  void UpdateAgentStatus(const std::string& agent_id, const models::AgentStatus& status) override;

  std::shared_ptr<channel::Channel> ReportConnected(const std::string& agent_id,
                                                    std::shared_ptr<channel::Channel> ch) override;
  Status ReportHeartbeat(const std::string& agent_id, const models::AgentStatus& status,
                         const std::string& version) override;
  StreamEnd ReportDisconnected(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) override;
  void ReportHeartbeatsLate(const std::string& agent_id) override;
  void ReportHeartbeatsStopped(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) override;
  void ReportAllDisconnected() override;

  // Stops the client manager's informers and the pending registry's sweep. The context is not
  // used.
  void Stop(const Context& ctx);
  // Waits until the client stacks' connects and disconnects handed off so far are done.
  void WaitForStackWork();

 private:
  // Read-modify-write updates of one agent record are serialised, so that a late heartbeat
  // cannot write back a record that was deleted or renamed meanwhile.
  std::mutex& RecordLock(const std::string& agent_id);
  Result<std::string> addAgent(models::AgentInfo& agent);
  Result<std::shared_ptr<ClusterReader>> sharedClient(const std::string& agent_id);

  std::shared_ptr<repository::Repository> repo_;
  std::shared_ptr<storage::StorageInterface> storage_;
  std::unique_ptr<channel::Manager> channel_manager_;
  std::shared_ptr<events::EventBroker> broker_;
  std::shared_ptr<ClientManagerInterface> client_manager_;
  const config::ProxyConfig config_;
  std::shared_ptr<kvstore::Driver> kv_driver_;
  std::shared_ptr<pending::Registry> pending_registry_;

  static constexpr size_t kRecordLockStripes = 64;
  std::array<std::mutex, kRecordLockStripes> record_locks_;

  // An agent whose stack is being built before it shows "Active": the heartbeat to write once
  // the stack stands.
  struct Activation {
    uint64_t id = 0;
    models::AgentStatus status;
    std::string version;
  };
  // Writes the agent's last reported heartbeat when activation `id` is still the agent's.
  void finishActivation(const std::string& agent_id, uint64_t id);
  // Forgets the agent's activation: its stream ended before the stack stood. The caller holds
  // the agent's activation lock.
  void dropActivation(const std::string& agent_id);
  // Serialises the status changes of one agent's heartbeats, stack builds and disconnections;
  // taken before activation_mu_ and the record lock, never after.
  std::mutex& ActivationLock(const std::string& agent_id);

  std::array<std::mutex, kRecordLockStripes> activation_locks_;
  // Guards activations_ and activation_counter_.
  std::mutex activation_mu_;
  std::map<std::string, Activation> activations_;
  uint64_t activation_counter_ = 0;
  // Stack work of the client manager, off the agents' sessions: in order per agent, a bounded
  // number of agents at once. Last, so it stops before the rest goes.
  std::unique_ptr<KeyedQueue> stack_work_;
};

// The manager with the default pending registry and the client manager the factory makes (a
// client manager that does nothing when no factory is given). Never fails.
std::shared_ptr<Manager> NewManager(std::shared_ptr<storage::StorageInterface> storage, config::ProxyConfig config,
                                    std::shared_ptr<kvstore::Driver> kv_driver,
                                    const ClientManagerFactory& client_manager_factory = nullptr);

// The label map of a Kubernetes label selector (JSON form): its match labels plus each match
// expression with the operator In and exactly one value; any other expression fails.
Result<LabelMap> LabelSelectorAsMap(const nlohmann::ordered_json& selector);

}  // namespace velka::manager
