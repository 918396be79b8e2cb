#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/channel/channel.h"

namespace velka::testing {

// A reply message of this type and content.
Result<channel::Message> Reply(std::string type, std::string content);

// The channel of agent "agent-1" whose replies a test scripts; it keeps each request it was
// sent and the request id its context carried.
class ScriptedChannel : public channel::Channel {
 public:
  using Script = std::function<Result<channel::Message>(const channel::Message&)>;
  explicit ScriptedChannel(Script script) : script_(std::move(script)) {}
  // Every request gets this reply.
  explicit ScriptedChannel(Result<channel::Message> reply);

  void Close() override {}
  std::string GetAgentID() const override { return "agent-1"; }
  Result<channel::Message> Receive() override;
  Status Send(const channel::Message&) override;
  Result<channel::Message> SendRequest(const Context& ctx, channel::Message msg) override;
  Context Subscribe(std::shared_ptr<channel::MessageSubscriber>) override { return Context::Background(); }
  void Unsubscribe(const std::shared_ptr<channel::MessageSubscriber>&) override {}

  std::vector<channel::Message> Sent();
  std::vector<std::string> RequestIDs();

 private:
  Script script_;
  std::mutex mu_;
  std::vector<channel::Message> sent_;
  std::vector<std::string> request_ids_;
};

}  // namespace velka::testing
