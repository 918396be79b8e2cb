/*
 * A channel that answers requests from a test's function and logs them under a mutex. Only
 * SendRequest reaches the script: Send drops its message and Receive fails at once.
 */
#include "proxy/testing/scripted_channel.h"

#include "shared/logger/logger.h"

namespace velka::testing {

Result<channel::Message> Reply(std::string type, std::string content) {
  channel::Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  return m;
}

ScriptedChannel::ScriptedChannel(Result<channel::Message> reply)
    : script_([reply](const channel::Message&) { return reply; }) {}

Result<channel::Message> ScriptedChannel::Receive() { return Fail("channel closed"); }

Status ScriptedChannel::Send(const channel::Message&) { return Ok(); }

Result<channel::Message> ScriptedChannel::SendRequest(const Context& ctx, channel::Message msg) {
  {
    // The lock covers only the logging, so a script may call Sent() or RequestIDs() without
    // deadlock and already finds its own request there.
    std::lock_guard lock(mu_);
    sent_.push_back(msg);
    request_ids_.push_back(logger::RequestIDFromContext(ctx));
  }
  return script_(msg);
}

std::vector<channel::Message> ScriptedChannel::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> ScriptedChannel::RequestIDs() {
  std::lock_guard lock(mu_);
  return request_ids_;
}

}  // namespace velka::testing
