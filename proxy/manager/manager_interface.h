#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/config/config.h"
#include "proxy/manager/agent_link.h"
#include "proxy/manager/client_manager.h"
#include "proxy/models/agent.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/channel/channel.h"

namespace velka::events {
class EventBroker;
}
namespace velka::kvstore {
class Driver;
}
namespace velka::pending {
class Registry;
}
namespace velka::repository {
class CollectionInterface;
}
namespace velka::storage {
class StorageInterface;
}

namespace velka::manager {

// A label key to value map.
using LabelMap = std::map<std::string, std::string>;

// The agent manager as a whole: what the agent link uses (AgentLink) and what the HTTP API and
// the start-up use besides. Every operation may be called from any thread.
class ManagerInterface : public AgentLink {
 public:
  // Stores a new agent record; an empty AgentID is set to a new UUID on the caller's record.
  virtual Result<std::string> AddAgent(models::AgentInfo& agent) = 0;
  // Takes the agent's channel out and closes it only when it is this very channel.
  virtual bool CompareAndRemoveAgentChannel(const std::string& agent_id,
                                            const std::shared_ptr<channel::Channel>& ch) = 0;
  virtual std::shared_ptr<ClientManagerInterface> GetClientManager() = 0;
  virtual const config::ProxyConfig& GetConfig() = 0;
  virtual std::shared_ptr<kvstore::Driver> GetKVDriver() = 0;
  virtual std::shared_ptr<pending::Registry> GetPendingRegistry() = 0;
  // The raw log of a pod in the agent's cluster.
  virtual Result<std::string> GetPodLogs(const Context& ctx, const std::string& agent_id, const std::string& ns,
                                         const std::string& pod, const PodLogOptions& options) = 0;
  virtual std::shared_ptr<storage::StorageInterface> GetStorage() = 0;
  // Hands the stored agents to the client manager; returns when it is done.
  virtual void InitializeClient() = 0;
  // Deletes the credentials (ignoring a failure), closes the channel, deletes the record.
  virtual Status RemoveAgent(const std::string& agent_id) = 0;
  // Takes the agent's channel out and closes it.
  virtual void RemoveAgentChannel(const std::string& agent_id) = 0;
  virtual Status RemoveAgentCredentials(const std::string& credentials_id) = 0;
  // The label map of a workload's selector.
  virtual Result<LabelMap> ResolveWorkloadSelector(const Context& ctx, const std::string& agent_id,
                                                   const std::string& ns, const std::string& kind,
                                                   const std::string& name) = 0;
  // Creates or replaces the credentials record; fills an empty ID on the caller's record.
  virtual Status SaveAgentCredentials(models::AgentCredentials& credentials) = 0;
  // Stores the agent's channel and returns the previous one, still open.
  virtual std::shared_ptr<channel::Channel> SetAgentChannel(const std::string& agent_id,
                                                            std::shared_ptr<channel::Channel> ch) = 0;
  // Replaces the data of an existing agent record.
  virtual Status UpdateAgent(const models::AgentInfo& agent) = 0;
  // Stores status, version and the heartbeat time (now); failures are logged, not returned.
  virtual void UpdateAgentHeartbeatData(const std::string& agent_id, const models::AgentStatus& status,
                                        const std::string& version) = 0;
  virtual void UpdateAgentLastHeartbeat(const std::string& agent_id) = 0;
  // Stores the status; nothing happens when the agent cannot be read.
  virtual void UpdateAgentStatus(const std::string& agent_id, const models::AgentStatus& status) = 0;
};

}  // namespace velka::manager
