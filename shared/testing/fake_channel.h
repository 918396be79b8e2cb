#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/channel/channel.h"

namespace velka::testing {

// A reply message of this type and content.
channel::Message Reply(std::string type, std::string content);

// A channel whose replies a test scripts. It keeps each request it was sent with the request id
// its context carried, and counts its closes. Nothing arrives unsolicited: Receive reports a
// closed channel and subscriptions never end.
class FakeChannel : public channel::Channel {
 public:
  using Script = std::function<Result<channel::Message>(const channel::Message&)>;

  // No request is answered ("not scripted").
  explicit FakeChannel(std::string agent_id = "agent-1");
  FakeChannel(std::string agent_id, Script script);

  void Close() override;
  std::string GetAgentID() const override { return agent_id_; }
  Result<channel::Message> Receive() override;
  Status Send(const channel::Message&) override { return Ok(); }
  Result<channel::Message> SendRequest(const Context& ctx, channel::Message msg) override;
  Context Subscribe(std::shared_ptr<channel::MessageSubscriber>) override { return Context::Background(); }
  void Unsubscribe(const std::shared_ptr<channel::MessageSubscriber>&) override {}

  // Every later request gets this reply.
  void SetReply(Result<channel::Message> reply);
  // Runs on every Close, after it is counted.
  void OnClose(std::function<void()> hook);

  // The requests, in the order they were sent.
  std::vector<channel::Message> Sent();
  std::vector<std::string> RequestIDs();
  int Closes() const { return closes_.load(); }
  bool Closed() const { return Closes() > 0; }

 private:
  const std::string agent_id_;
  std::atomic<int> closes_{0};
  std::mutex mu_;
  Script script_;
  std::function<void()> on_close_;
  std::vector<channel::Message> sent_;
  std::vector<std::string> request_ids_;
};

// A fake channel that gives every request this reply.
std::shared_ptr<FakeChannel> FakeChannelReplying(Result<channel::Message> reply, std::string agent_id = "agent-1");

}  // namespace velka::testing
