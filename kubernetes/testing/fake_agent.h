#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "proxy/agent/channel/grpc_channel.h"

namespace agent {
class Message;
}

// An agent played by a test, at the far end of a real stream channel.
namespace velka::kclient::testing {

// What the proxy wrote to the agent, as plain fields.
struct WireMessage {
  std::string type;
  std::string content;
  std::string request_id;
  std::string correlation_id;
};

// An in-memory agent stream: the test pushes agent messages and reads what the proxy wrote.
class FakeAgentStream : public channel::MessageStream {
 public:
  // Called on the writing thread for every message the proxy writes (after it is recorded),
  // with this stream to answer on.
  using Responder = std::function<void(FakeAgentStream&, const WireMessage&)>;

  Status Read(agent::Message& out, std::stop_token stop) override;
  Status Write(const agent::Message& msg) override;

  // The agent sends a message.
  void Push(std::string type, std::string content, std::string request_id = "");
  // The stream ends: reads and writes fail from now on.
  void End(std::string reason);
  void SetResponder(Responder responder);

  // Waits until at least `n` messages were written and returns all of them.
  std::vector<WireMessage> WaitWritten(size_t n);
  std::vector<WireMessage> Written();
  // The written messages of one type.
  std::vector<WireMessage> WrittenOfType(const std::string& type);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<agent::Message>> incoming_;
  std::vector<WireMessage> written_;
  std::optional<std::string> end_;
  Responder responder_;
};

// A stream channel for agent `agent_id` over a new fake stream.
struct FakeAgent {
  std::shared_ptr<FakeAgentStream> stream;
  std::shared_ptr<channel::GRPCChannel> channel;
};
FakeAgent NewFakeAgent(std::string agent_id, channel::GRPCChannelOptions opts = {});

}  // namespace velka::kclient::testing
