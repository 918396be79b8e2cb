#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/models/agent.h"
#include "shared/base/error.h"
#include "shared/channel/channel.h"

namespace velka::events {
class EventBroker;
}
namespace velka::repository {
class CollectionInterface;
}

// The views of the agent manager that the agent link (registration, the gRPC sessions and the
// heartbeat monitor) works with: looking agents up, reporting what happens on their streams, and
// the records registration writes. The manager alone turns those reports into status changes,
// channel swaps and client stacks.
namespace velka::manager {

// Finds agents' records and their open channels. Every operation may be called from any thread.
class AgentLookup {
 public:
  virtual ~AgentLookup() = default;
  // The stored agent with its credentials attached when they can be read.
  virtual Result<models::AgentInfo> GetAgent(const std::string& agent_id) = 0;
  // Every stored agent in agent id order; empty when the store fails.
  virtual std::vector<models::AgentInfo> GetAllAgents() = 0;
  // The agent's open channel, or nullptr when it has no open stream.
  virtual std::shared_ptr<channel::Channel> GetAgentChannel(const std::string& agent_id) = 0;
};

// How the stream of an agent that reported its disconnection ended for the manager.
enum class StreamEnd {
  kCurrent,   // it was the agent's channel: the agent is "Disconnected" and its client removed
  kReplaced,  // a newer stream of the agent holds the channel: only this one was closed
  kNoChannel, // the agent had no channel any more: this one was closed and its client removed
};

// What the agent link reports about each agent. Every operation may be called from any thread.
class AgentStatusReporter {
 public:
  virtual ~AgentStatusReporter() = default;
  // The agent authenticated on a new stream: `ch` becomes its channel and the agent is
  // "Connected". Returns the channel it replaces, still open, for the caller to close.
  virtual std::shared_ptr<channel::Channel> ReportConnected(const std::string& agent_id,
                                                            std::shared_ptr<channel::Channel> ch) = 0;
  // A heartbeat with the health and version the agent reported; an agent that turns "Active"
  // gets its clients connected first, off the caller's thread, and shows "Active" once they
  // stand. Fails when the agent cannot be read.
  virtual Status ReportHeartbeat(const std::string& agent_id, const models::AgentStatus& status,
                                 const std::string& version) = 0;
  // The stream whose channel is `ch` ended.
  virtual StreamEnd ReportDisconnected(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) = 0;
  // The agent's heartbeats are overdue: it is "Pending".
  virtual void ReportHeartbeatsLate(const std::string& agent_id) = 0;
  // The agent's heartbeats stopped: `ch`, the channel they were judged on (nullptr for none), is
  // closed, the agent is "Disconnected", and the channel is taken out unless a newer one took
  // its place.
  virtual void ReportHeartbeatsStopped(const std::string& agent_id, const std::shared_ptr<channel::Channel>& ch) = 0;
  // No stream is open yet (the agent link starts): every stored agent is "Disconnected".
  virtual void ReportAllDisconnected() = 0;
};

// What registration reads and writes besides the agents it looks up. Every operation may be
// called from any thread.
class AgentRegistrar {
 public:
  virtual ~AgentRegistrar() = default;
  virtual Result<models::AgentCredentials> GetAgentCredentials(const std::string& credentials_id) = 0;
  // Creates or replaces the agent record (and its credentials when it carries a public key);
  // fills an empty AgentID and CredentialsID on the caller's record.
  virtual Result<std::string> SaveAgent(models::AgentInfo& agent) = 0;
  // One of "agent_records", "agent_credentials_records", "user_data_records"; nullptr otherwise.
  virtual std::shared_ptr<repository::CollectionInterface> GetCollection(std::string_view name) = 0;
  virtual std::shared_ptr<events::EventBroker> GetBroker() = 0;
};

// Everything the agent-facing gRPC server takes of the manager.
class AgentLink : public AgentLookup, public AgentStatusReporter, public AgentRegistrar {};

}  // namespace velka::manager
