#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/agent/channel/grpc_channel.h"
#include "proxy/testing/channel_feed.h"
#include "shared/base/json.h"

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
// Pushed messages reach the channel one at a time from a thread of the stream's own, as the
// stream's strand hands them over in the server.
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
  velka::testing::ChannelFeed feed_;
};

// A stream channel for agent `agent_id` over a new fake stream.
struct FakeAgent {
  std::shared_ptr<FakeAgentStream> stream;
  std::shared_ptr<channel::GRPCChannel> channel;
};
FakeAgent NewFakeAgent(std::string agent_id, channel::GRPCChannelOptions opts = {});

// A Kubernetes API request the proxy tunnelled to the agent ("k8s_api_request").
struct APIRequest {
  std::string target;    // the URL's path and query, e.g. "/api/v1/pods?limit=5"
  std::string path;      // "/api/v1/pods"
  std::string query;     // "limit=5"
  Json correlation_id;  // to be sent back with the answer
};
// The request a written message carries; nullopt for any other message.
std::optional<APIRequest> ReadAPIRequest(const WireMessage& w);
// Answers the request on the stream ("k8s_api_response") with this code, status text,
// content type and body.
void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code,
                      std::string_view status, std::string_view content_type, std::string_view body);
// The same with a JSON body and the code's usual status text ("200 OK").
void AnswerAPIRequest(FakeAgentStream& s, const WireMessage& w, const APIRequest& req, int code, const Json& body);

}  // namespace velka::kclient::testing
