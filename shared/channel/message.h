#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.h"

namespace agent {
class Message;
}

namespace velka::channel {

// One message in the proxy's hands, on its way to an agent or received from one.
struct Message {
  std::string Type;
  // The payload as the exact bytes received or to be sent; never checked to be JSON.
  std::string Content;
  // Kept in the envelope only; never put on the stream.
  std::string ContentType;
  std::string RequestID;
  std::string CorrelationID;
  // The agent::Message (as std::shared_ptr<const agent::Message>) a received envelope was made from.
  std::any raw;
};

// JSON text that is to be carried as it is (after compaction) rather than encoded as a string.
struct RawJson {
  std::string text;
};

// An envelope of this type whose content is the JSON encoding of `value`.
Result<Message> NewMessage(std::string type, const nlohmann::ordered_json& value);
// An envelope whose content is `value` itself with insignificant white space removed; fails when
// the text is not valid JSON.
Result<Message> NewMessage(std::string type, const RawJson& value);

std::string GetContentString(const Message& msg);
const std::any& GetRawMessage(const Message& msg);
void SetRawMessage(Message& msg, std::any value);

// The envelope's JSON form, for the log: "type", "content" (embedded as JSON), "content_type",
// then "requestId" and "correlationId" when set. Fails when the content is not valid JSON.
Result<std::string> MarshalMessage(const Message& msg);

// The wire message the proxy sends for this envelope on the stream of `agent_id`.
void ToProto(const Message& msg, std::string_view agent_id, agent::Message* out);
// The same, moving the envelope's strings into the wire message.
void ToProto(Message&& msg, std::string_view agent_id, agent::Message* out);
// The envelope of a received wire message: only type, content and request id are read; the
// wire message is kept as the raw value.
Message FromProto(std::shared_ptr<const agent::Message> wire);
// The same for a wire message handed over: type, content and request id are moved into the
// envelope (the content is not copied), and the raw value keeps the rest of the wire message.
Message FromProto(agent::Message&& wire);

}  // namespace velka::channel
