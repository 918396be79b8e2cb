/*
 * Watches how long agents have been silent and reports those that exceed two limits. Start books a
 * one-shot timer on a strand, and each Tick runs CheckOnce and then books the next one, until Stop
 * sets a flag under the same mutex. CheckOnce measures silence from the later of the last
 * heartbeat and the registration time of the current channel, which ChannelRegistrations holds
 * under its own lock. The monitor changes no agent itself: its findings go to the reporter.
 */
#include "proxy/server/grpc/heartbeat_monitor.h"

#include <algorithm>

#include "proxy/manager/agent_link.h"
#include "shared/executor/executor.h"

namespace velka::grpcserver {

void ChannelRegistrations::Set(const std::string& agent_id, const channel::Channel* ch, Time at) {
  std::lock_guard lk(mu_);
  // A newer channel replaces the older entry, so an agent has at most one registration time.
  entries_[agent_id] = Entry{ch, at};
}

void ChannelRegistrations::Forget(const std::string& agent_id, const channel::Channel* ch) {
  std::lock_guard lk(mu_);
  // When an agent reconnects before its old stream is torn down, the late Forget of the old
  // channel finds the new pointer here and leaves the new entry alone.
  if (auto it = entries_.find(agent_id); it != entries_.end() && it->second.channel == ch) entries_.erase(it);
}

std::optional<Time> ChannelRegistrations::RegisteredAt(const std::string& agent_id, const channel::Channel* ch) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(agent_id);
  // The pointer is compared for identity and not dereferenced; a null channel gets no time.
  if (it == entries_.end() || ch == nullptr || it->second.channel != ch) return std::nullopt;
  return it->second.at;
}

HeartbeatMonitor::HeartbeatMonitor(std::shared_ptr<manager::AgentLookup> agents,
                                   std::shared_ptr<manager::AgentStatusReporter> reporter,
                                   std::shared_ptr<const ChannelRegistrations> registrations,
                                   HeartbeatMonitorOptions options)
    : agents_(std::move(agents)),
      reporter_(std::move(reporter)),
      registrations_(std::move(registrations)),
      options_(std::move(options)),
      log_(logger::GetLogger("proxy.server.grpc.heartbeatmonitor")) {}

void HeartbeatMonitor::Start(std::shared_ptr<exec::Strand> strand) {
  log_.Info(fmt::format("Heartbeat monitor started. Checking every {} seconds.",
                        std::chrono::duration_cast<std::chrono::seconds>(options_.interval).count()));
  std::lock_guard lk(mu_);
  // A Stop that came first wins: no timer is booked afterwards.
  if (stopped_) return;
  strand_ = std::move(strand);
  next_ = std::chrono::steady_clock::now() + options_.interval;
  ScheduleLocked();
}

void HeartbeatMonitor::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  if (timer_) timer_->Cancel();
  timer_.reset();
}

void HeartbeatMonitor::ScheduleLocked() {
  // Ticks keep to the interval from the start, however long a check took.
  const auto delay = std::max(next_ - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  // The callback holds a shared pointer, so the monitor must be owned by a shared_ptr and lives at
  // least as long as a waiting tick. Callers hold mu_.
  timer_ = strand_->After(delay, [self = shared_from_this()] { self->Tick(); });
}

void HeartbeatMonitor::Tick() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
  }
  // Runs without mu_, so Stop need not wait for a slow check; stopped_ is therefore read again
  // before rebooking.
  CheckOnce();
  if (options_.after_check) options_.after_check();
  std::lock_guard lk(mu_);
  if (stopped_) return;
  // Advances from the planned time, not from now. With a 30 s interval, a check running from 30 s
  // to 100 s leaves next_ at 60 s; the delay is clamped to zero and ticks follow at once until
  // next_ is ahead again.
  next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.interval);
  ScheduleLocked();
}

void HeartbeatMonitor::CheckOnce() {
  auto agents = agents_->GetAllAgents();
  if (agents.empty()) {
    log_.Debug("No agents registered. Skipping heartbeat check.");
    return;
  }
  log_.Debug(fmt::format("Running heartbeat check for {} agents...", agents.size()));
  for (const auto& listed : agents) {
    const std::string& id = listed.AgentID;
    // Read afresh because the listed copy may be out of date by the time the loop reaches it.
    auto agent = agents_->GetAgent(id);
    if (!agent) {
      log_.Error(fmt::format("Error retrieving agent {} for heartbeat check: {}", id, agent.error().Message()));
      continue;
    }
    if (agent->Status == models::AgentStatusDisconnected) {
      log_.Debug(fmt::format("Agent {} is disconnected. Skipping heartbeat check.", id));
      continue;
    }
    if (agent->LastHeartbeat.IsZero()) {
      log_.Debug(fmt::format(
          "Agent {} has not sent a heartbeat yet (LastHeartbeat is zero). Skipping timeout check. Status: {}", id,
          agent->Status));
      continue;
    }

    // A channel registered after the last heartbeat started a new stream: it gets its full
    // time before the old heartbeat counts against it.
    auto channel = agents_->GetAgentChannel(id);
    Time reference = agent->LastHeartbeat;
    // With a last heartbeat at 10:00:00, a registration at 10:05:00 and a check at 10:05:30,
    // elapsed is 30 s instead of 330 s.
    if (auto registered = registrations_->RegisteredAt(id, channel.get()); registered && *registered > reference) {
      reference = *registered;
    }
    const Duration elapsed = options_.now().Sub(reference);
    const std::string last = agent->LastHeartbeat.FormatRFC3339();
    // Both limits are inclusive. With the defaults, 60 s of silence is still fine, 61 s to 120 s
    // means Pending, and 121 s closes the connection.
    if (elapsed <= options_.pending_after) continue;
    if (elapsed <= options_.disconnect_after) {
      // An agent already Pending is not reported as late again on later ticks.
      if (agent->Status == models::AgentStatusPending) {
        log_.Debug(fmt::format("Agent {} already in Pending status. Last heartbeat: {}.", id, last));
      } else {
        log_.Info(fmt::format("Agent {} exceeded heartbeat timeout (last heartbeat: {}). Setting status to Pending.",
                              id, last));
        reporter_->ReportHeartbeatsLate(id);
      }
      continue;
    }
    log_.Info(fmt::format("Agent {} exceeded {} second heartbeat timeout (last heartbeat: {}). Closing connection.", id,
                          std::chrono::duration_cast<std::chrono::seconds>(options_.disconnect_after).count(), last));
    // Passes the channel fetched before the time was judged, so the report names the stream that
    // was found silent; it may be null.
    reporter_->ReportHeartbeatsStopped(id, channel);
  }
}

}  // namespace velka::grpcserver
