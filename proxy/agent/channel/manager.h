#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "shared/channel/channel.h"

namespace velka::channel {

// Maps each agent id to its current channel.
class Manager {
 public:
  // The agent's channel, or nullptr when the agent has no open stream.
  std::shared_ptr<Channel> GetChannel(const std::string& agent_id) const;
  // Stores `channel` as the agent's channel and returns the one it replaced, still open (the
  // caller closes it). A null channel leaves the agent without one.
  std::shared_ptr<Channel> SetChannel(const std::string& agent_id, std::shared_ptr<Channel> channel);
  // Takes the agent's channel out and closes it; nothing when it has none.
  void RemoveChannel(const std::string& agent_id);
  // Takes the agent's channel out and closes it only when it is this very channel.
  bool CompareAndRemoveChannel(const std::string& agent_id, const std::shared_ptr<Channel>& channel);

 private:
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
  mutable std::shared_mutex mutex_;
};

std::unique_ptr<Manager> NewManager();

}  // namespace velka::channel
