/*
 * Answers channel requests from a replaceable script and records what was asked. SendRequest and
 * Close copy the callback under mu_ and call it after unlocking, so a script or hook may use the
 * same fake without deadlock.
 */
#include "shared/testing/fake_channel.h"

#include "shared/logger/logger.h"

namespace velka::testing {

channel::Message Reply(std::string type, std::string content) {
  channel::Message m;
  m.Type = std::move(type);
  m.Content = std::move(content);
  return m;
}

FakeChannel::FakeChannel(std::string agent_id)
    : FakeChannel(std::move(agent_id), [](const channel::Message&) -> Result<channel::Message> {
        return Fail("not scripted");
      }) {}

FakeChannel::FakeChannel(std::string agent_id, Script script)
    : agent_id_(std::move(agent_id)), script_(std::move(script)) {}


void FakeChannel::Close() {
  // Counted before the hook, which therefore already sees Closed() as true.
  ++closes_;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_close_;
  }
  if (hook) hook();
}

Result<channel::Message> FakeChannel::Receive() { return Fail("channel closed"); }

Result<channel::Message> FakeChannel::SendRequest(const Context& ctx, channel::Message msg) {
  Script script;
  {
    std::lock_guard lock(mu_);
    // Both lists grow under one lock, so entry i of Sent and entry i of RequestIDs describe the
    // same request.
    sent_.push_back(msg);
    request_ids_.push_back(logger::RequestIDFromContext(ctx));
    script = script_;
  }
  return script(msg);
}

void FakeChannel::SetReply(Result<channel::Message> reply) {
  std::lock_guard lock(mu_);
  // The script owns the reply and returns a copy per call, so one reply, or one error, serves any
  // number of requests.
  script_ = [reply = std::move(reply)](const channel::Message&) { return reply; };
}

void FakeChannel::OnClose(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_close_ = std::move(hook);
}

std::vector<channel::Message> FakeChannel::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> FakeChannel::RequestIDs() {
  std::lock_guard lock(mu_);
  return request_ids_;
}

std::shared_ptr<FakeChannel> FakeChannelReplying(Result<channel::Message> reply, std::string agent_id) {
  auto ch = std::make_shared<FakeChannel>(std::move(agent_id));
  // Replaces the default script, which fails each request.
  ch->SetReply(std::move(reply));
  return ch;
}

}  // namespace velka::testing
