#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace velka::agentclient {
class InformerManager;
}
namespace velka::kclient {
class InformerClient;
}

namespace velka::manager {

// The Kubernetes core v1 pod-log options, as the caller gives them.
struct PodLogOptions {
  std::string Container;
  bool Follow = false;
  bool Previous = false;
  std::optional<int64_t> SinceSeconds;
  std::optional<Time> SinceTime;
  bool Timestamps = false;
  std::optional<int64_t> TailLines;
  std::optional<int64_t> LimitBytes;
  bool InsecureSkipTLSVerifyBackend = false;
};

// The reads the agent manager makes through one agent's tunnelled Kubernetes client.
class ClusterReader {
 public:
  virtual ~ClusterReader() = default;
  // The raw log of a pod; the Kubernetes client's error unchanged.
  virtual Result<std::string> GetPodLogs(const Context& ctx, const std::string& ns, const std::string& pod,
                                         const PodLogOptions& options) = 0;
  // One object read by name with default get options ("apps"/"v1"/"deployments"); the
  // Kubernetes client's error unchanged (a not-found error among them).
  virtual Result<nlohmann::ordered_json> GetObject(const Context& ctx, const std::string& group,
                                                   const std::string& version, const std::string& resource,
                                                   const std::string& ns, const std::string& name) = 0;
};

// What the agent manager and the agent sessions need of the per-agent client manager.
class ClientManagerInterface {
 public:
  virtual ~ClientManagerInterface() = default;
  // Builds the stored agents' informers from the persistent caches, one agent after another.
  virtual void InitializeInformers(const std::vector<std::string>& agent_ids) = 0;
  // The agent turned "Active": rebuild its client stack over its current channel.
  virtual void SetAgentConnected(const std::string& agent_id) = 0;
  // The agent's stream ended: its stack stops using the channel; caches keep serving.
  virtual void SetAgentDisconnected(const std::string& agent_id) = 0;
  // Drops the agent's list client.
  virtual void RemoveClient(const std::string& agent_id) = 0;
  // Stops every agent's informers at shutdown.
  virtual void StopSharedFactories() = 0;
  // The agent's shared client for cluster reads: an error when its informer manager cannot be
  // made, nullptr while its client stack is not built.
  virtual Result<std::shared_ptr<ClusterReader>> GetSharedClient(const std::string& agent_id) = 0;
  // The agent's informer manager, made on first use for a stored agent. Without client stacks:
  // an error.
  virtual Result<std::shared_ptr<agentclient::InformerManager>> GetInformerManager(const std::string& agent_id) {
    return Fail(Errorf("failed to create new agent client: no client stacks for agent {}", agent_id));
  }
  // The informer-cache client of one resource type of the agent.
  virtual Result<std::shared_ptr<kclient::InformerClient>> GetInformerClient(const std::string& agent_id,
                                                                            const std::string& group,
                                                                            const std::string& version,
                                                                            const std::string& resource) {
    (void)group, (void)version, (void)resource;
    return Fail(Errorf("failed to create new agent client: no client stacks for agent {}", agent_id));
  }
  // Whether a live list through the agent's client stack completes without a thread waiting for
  // the agent's reply: the stack stands over a channel that answers without one. Found without
  // making anything and without waiting.
  virtual bool LiveListsWithoutWaiting(const std::string& agent_id) const {
    (void)agent_id;
    return false;
  }
  // Whether the agent's cache of the resource type stands and has synced, found without making
  // anything and without waiting (a list from it answers from memory).
  virtual bool CacheReady(const std::string& agent_id, const std::string& group, const std::string& version,
                          const std::string& resource) const {
    (void)agent_id, (void)group, (void)version, (void)resource;
    return false;
  }
};

// Stands in until the tunnelled client stack exists: every call does nothing, and no agent
// has a shared client.
class NoopClientManager final : public ClientManagerInterface {
 public:
  void InitializeInformers(const std::vector<std::string>&) override {}
  void SetAgentConnected(const std::string&) override {}
  void SetAgentDisconnected(const std::string&) override {}
  void RemoveClient(const std::string&) override {}
  void StopSharedFactories() override {}
  Result<std::shared_ptr<ClusterReader>> GetSharedClient(const std::string&) override { return nullptr; }
};

}  // namespace velka::manager
