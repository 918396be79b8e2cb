#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/channel/grpc_channel.h"
#include "shared/testing/channel_feed.h"

namespace agent {
class Message;
}

// An agent played by a test, at the far end of a real stream channel.
namespace velka::testing {

// What the proxy wrote to the agent, as plain fields.
struct WireMessage {
  std::string type;
  std::string content;
  std::string request_id;
  std::string correlation_id;
  std::string agent_id;
  std::string content_type;
  std::string session_signature;
};

// An in-memory agent stream: the test pushes agent messages and reads what the proxy wrote.
// Pushed messages reach the channel one at a time from a thread of the stream's own, as the
// stream's strand hands them over in the server. A test that needs a stream whose writes fail
// overrides Write.
class FakeAgentStream : public channel::MessageStream {
 public:
  // The channel that receives what is pushed.
  void Attach(const std::shared_ptr<channel::GRPCChannel>& ch);

  // Called on the writing thread for every message the proxy writes (after it is recorded),
  // with this stream to answer on.
  using Responder = std::function<void(FakeAgentStream&, const WireMessage&)>;

  Status Write(const agent::Message& msg) override;

  // The agent sends a message.
  void Push(std::string type, std::string content, std::string request_id = "");
  // The stream ends: writes fail from now on, and the channel learns it after what was pushed.
  void End(std::string reason);
  void SetResponder(Responder responder);

  // Waits until at least `n` messages were written and returns all of them.
  std::vector<WireMessage> WaitWritten(size_t n);
  std::vector<WireMessage> Written();
  // The written messages of one type.
  std::vector<WireMessage> WrittenOfType(const std::string& type);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WireMessage> written_;
  Responder responder_;
  // Last: its thread stops before the rest of the stream goes.
  ChannelFeed feed_;
};

// A stream channel for agent `agent_id` over a new fake stream.
struct FakeAgent {
  std::shared_ptr<FakeAgentStream> stream;
  std::shared_ptr<channel::GRPCChannel> channel;
};
FakeAgent NewFakeAgent(std::string agent_id, channel::GRPCChannelOptions opts = {});

}  // namespace velka::testing
