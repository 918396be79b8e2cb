#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shared/base/time.h"
#include "shared/logger/logger.h"

namespace velka::channel {
class Channel;
}
namespace velka::exec {
class Strand;
class Timer;
}  // namespace velka::exec
namespace velka::manager {
class AgentLookup;
class AgentStatusReporter;
}

namespace velka::grpcserver {

// When each agent's current channel was registered, kept in memory only, so that the monitor
// does not judge a freshly reconnected agent by a heartbeat of its previous stream.
class ChannelRegistrations {
 public:
  void Set(const std::string& agent_id, const channel::Channel* ch, Time at);
  // Forgets the entry only when it is still this channel's.
  void Forget(const std::string& agent_id, const channel::Channel* ch);
  // The time this very channel was registered as the agent's channel, if it was.
  std::optional<Time> RegisteredAt(const std::string& agent_id, const channel::Channel* ch) const;

 private:
  struct Entry {
    const channel::Channel* channel;
    Time at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// Settings of the heartbeat monitor; tests shorten them.
struct HeartbeatMonitorOptions {
  Duration interval = std::chrono::seconds(30);
  Duration pending_after = std::chrono::seconds(60);
  Duration disconnect_after = std::chrono::seconds(120);
  // The wall clock the heartbeat times are compared with.
  std::function<Time()> now = [] { return Time::Now(); };
  // Called after each check (tests wait on it).
  std::function<void()> after_check;
};

// Demotes agents whose heartbeats stop: first to "Pending", then, by closing their channel, to
// "Disconnected".
class HeartbeatMonitor : public std::enable_shared_from_this<HeartbeatMonitor> {
 public:
  // Reads the agents from `agents` and reports late and stopped heartbeats to `reporter`.
  HeartbeatMonitor(std::shared_ptr<manager::AgentLookup> agents, std::shared_ptr<manager::AgentStatusReporter> reporter,
                   std::shared_ptr<const ChannelRegistrations> registrations, HeartbeatMonitorOptions options);

  // Checks every interval on `strand` (the first check one interval after the start) until Stop.
  void Start(std::shared_ptr<exec::Strand> strand);
  // No check starts after it returns (one already running finishes on its strand).
  void Stop();
  // One check of every stored agent.
  void CheckOnce();

 private:
  std::shared_ptr<manager::AgentLookup> agents_;
  std::shared_ptr<manager::AgentStatusReporter> reporter_;
  std::shared_ptr<const ChannelRegistrations> registrations_;
  void ScheduleLocked();
  void Tick();

  HeartbeatMonitorOptions options_;
  logger::ExtendedLogger log_;

  std::mutex mu_;
  bool stopped_ = false;
  std::shared_ptr<exec::Strand> strand_;
  std::shared_ptr<exec::Timer> timer_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velka::grpcserver
