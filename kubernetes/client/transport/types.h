#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

// The tunnel protocol between the proxy's Kubernetes clients and an agent: the transport's
// own channel abstraction and the JSON contents of the tunnel's messages.
namespace velka::transport {

inline constexpr std::string_view kTypeAPIRequest = "k8s_api_request";
inline constexpr std::string_view kTypeWatchStart = "k8s_watch_start";
inline constexpr std::string_view kTypeWatchEvent = "k8s_watch_event";
inline constexpr std::string_view kTypeWatchStop = "k8s_watch_stop";

// The transport's unit on its channel: a type and JSON content carried byte for byte.
struct Message {
  std::string Type;
  std::string Content;
};

// Sees every unsolicited agent message of the channel it subscribed to.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // Whether the handler took the message. Runs on the agent link's receive loop.
  virtual bool HandleMessage(const Message& msg) = 0;
  virtual std::string Name() const = 0;
};

// The link to one agent as the transport sees it.
class Channel {
 public:
  virtual ~Channel() = default;
  // Sends without waiting for an answer.
  virtual Status SendMessage(const Context& ctx, const Message& msg) = 0;
  // Sends as a request and returns the agent's reply.
  virtual Result<Message> SendRequest(const Context& ctx, const Message& msg) = 0;
  // The same without a waiting thread: `done` runs once with what SendRequest would return, on
  // the thread that completes the request. Links that cannot wait without a thread run
  // SendRequest here and call `done` before returning.
  virtual void SendRequestAsync(const Context& ctx, const Message& msg, std::function<void(Result<Message>)> done) {
    done(SendRequest(ctx, msg));
  }
  // Makes the handler see unsolicited messages from now on; the context ends when the link
  // ends or is replaced (it has ended already when there is no link).
  virtual Context Subscribe(std::shared_ptr<MessageHandler> handler) = 0;
};

// The content of "k8s_api_request".
struct RequestData {
  std::string method;
  std::string url;
  // First value of every header that has one, in name order.
  std::map<std::string, std::string> headers;
  // Left out when empty.
  std::string body;
  std::string body_encoding;
  std::string correlation_id;

  Json ToJson() const;
};

// The content of the agent's reply to "k8s_api_request".
struct ResponseData {
  int status_code = 0;
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string body_encoding;
  std::string correlation_id;

  // Reads the reply; members of the wrong type fail, absent ones read as empty.
  static Result<ResponseData> Parse(std::string_view content);
};

// The reply read in one pass when it has the form agents write: a flat object whose strings
// are printable ASCII without escapes, with an integer status code and string headers. Gives
// nullopt for anything else, which Parse then reads with the general JSON reader.
std::optional<ResponseData> ReadPlainReply(std::string_view content);
// The reply read by the general JSON reader alone: what Parse gives whenever ReadPlainReply
// does not take the reply, and what it must give when it does.
Result<ResponseData> ReadTreeReply(std::string_view content);

// The content of "k8s_watch_start".
struct WatchStartData {
  std::string stream_id;
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;

  Json ToJson() const;
};

// The content of "k8s_watch_event".
struct WatchEventData {
  std::string stream_id;
  std::string type;
  // The event's object as sent (any JSON value); nullopt when absent.
  std::optional<Json> object;
  std::string error;

  static Result<WatchEventData> Parse(std::string_view content);
};

// The content of "k8s_watch_stop".
struct WatchStopData {
  std::string stream_id;

  Json ToJson() const;
};

}  // namespace velka::transport
