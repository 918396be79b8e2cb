/*
 * Holds the agents' current channels in a map behind a shared mutex: lookups share the lock,
 * replacements and removals take it alone. A null channel is not stored, so an entry found in the
 * map can be closed without a check. Replacing hands the old channel to the caller, while both
 * removals close the one they take out.
 */
#include "proxy/agent/channel/manager.h"

#include <mutex>

namespace velka::channel {

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

std::shared_ptr<Channel> Manager::GetChannel(const std::string& agent_id) const {
  std::shared_lock lk(mutex_);
  auto it = channels_.find(agent_id);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<Channel> Manager::SetChannel(const std::string& agent_id, std::shared_ptr<Channel> channel) {
  std::unique_lock lk(mutex_);
  auto it = channels_.find(agent_id);
  std::shared_ptr<Channel> previous;
  if (it != channels_.end()) {
    // Moved out before the entry is overwritten or erased, since this reference is what the caller
    // gets back.
    previous = std::move(it->second);
    if (channel) {
      it->second = std::move(channel);
    } else {
      channels_.erase(it);
    }
  } else if (channel) {
    channels_.emplace(agent_id, std::move(channel));
  }
  return previous;
}

// Closing happens after the lock is released: a channel's Close can wait for its receive loop,
// and every other agent's lookup would wait with it.
void Manager::RemoveChannel(const std::string& agent_id) {
  std::shared_ptr<Channel> removed;
  {
    std::unique_lock lk(mutex_);
    auto it = channels_.find(agent_id);
    if (it == channels_.end()) return;
    removed = std::move(it->second);
    channels_.erase(it);
  }
  removed->Close();
}

bool Manager::CompareAndRemoveChannel(const std::string& agent_id, const std::shared_ptr<Channel>& channel) {
  std::shared_ptr<Channel> removed;
  {
    std::unique_lock lk(mutex_);
    auto it = channels_.find(agent_id);
    // Compares identity, so the late teardown of an old stream leaves the channel of a newer one
    // in place.
    if (it == channels_.end() || !channel || it->second != channel) return false;
    removed = std::move(it->second);
    channels_.erase(it);
  }
  removed->Close();
  return true;
}

}  // namespace velka::channel
