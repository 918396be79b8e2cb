/*
 * Turns values and raw JSON into message envelopes, renders an envelope as one JSON object, and
 * maps envelopes to and from agent::Message. Raw JSON passes through CompactJson, both when an
 * envelope is built from it and when MarshalMessage embeds stored content. The wire mappings carry
 * the content bytes without looking at them, so content that is not JSON still travels.
 */
#include "shared/channel/message.h"

#include <nlohmann/json.hpp>

#include "proto/agent.pb.h"
#include "shared/base/json.h"

namespace velka::channel {

namespace {

// Removes white space outside strings from text already known to be valid JSON, keeping every
// other byte (numbers, escapes, member order) as it is.
std::string CompactValidJson(std::string_view text) {
  // For example, `{ "a b" : 1.50 }` becomes `{"a b":1.50}`: the blank inside the key stays and the
  // number keeps its trailing zero.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      // An escaped character never ends the string. In `"\\"` the second backslash clears the
      // flag, so the quote after it closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

Result<std::string> CompactJson(std::string_view text) {
  // The accept call builds no document. ParseJson runs only after a refusal, to get its error, and
  // the generic error covers text that ParseJson itself takes.
  if (!nlohmann::json::accept(text.begin(), text.end())) {
    auto parsed = ParseJson(text);
    return Fail(parsed ? Error("invalid JSON") : parsed.error());
  }
  return CompactValidJson(text);
}

}  // namespace

Result<Message> NewMessage(std::string type, const nlohmann::ordered_json& value) {
  Message msg;
  msg.Type = std::move(type);
  msg.Content = DumpJson(value);
  return msg;
}

Result<Message> NewMessage(std::string type, const RawJson& value) {
  // Empty raw JSON stands for no value at all, which encodes as null.
  auto content = value.text.empty() ? Result<std::string>("null") : CompactJson(value.text);
  if (!content) return Fail(content.error());
  Message msg;
  msg.Type = std::move(type);
  msg.Content = std::move(*content);
  return msg;
}

std::string GetContentString(const Message& msg) { return msg.Content; }

const std::any& GetRawMessage(const Message& msg) { return msg.raw; }

void SetRawMessage(Message& msg, std::any value) { msg.raw = std::move(value); }

Result<std::string> MarshalMessage(const Message& msg) {
  std::string content = "null";
  if (!msg.Content.empty()) {
    auto compact = CompactJson(msg.Content);
    if (!compact) return Fail(Wrap(compact.error(), "invalid message content"));
    content = std::move(*compact);
  }
  // Assembled by hand so that the content goes in as JSON, not as a quoted string; DumpJson
  // escapes the other values.
  std::string out = "{\"type\":" + DumpJson(Json(msg.Type));
  out += ",\"content\":" + content;
  out += ",\"content_type\":" + DumpJson(Json(msg.ContentType));
  if (!msg.RequestID.empty()) out += ",\"requestId\":" + DumpJson(Json(msg.RequestID));
  if (!msg.CorrelationID.empty()) out += ",\"correlationId\":" + DumpJson(Json(msg.CorrelationID));
  out += "}";
  return out;
}

void ToProto(const Message& msg, std::string_view agent_id, agent::Message* out) {
  // Clearing first keeps fields that are not set below from surviving in a reused message.
  out->Clear();
  out->set_agent_id(std::string(agent_id));
  out->set_type(msg.Type);
  out->set_content(msg.Content);
  out->set_request_id(msg.RequestID);
  out->set_correlation_id(msg.CorrelationID);
}

void ToProto(Message&& msg, std::string_view agent_id, agent::Message* out) {
  out->Clear();
  out->set_agent_id(std::string(agent_id));
  out->set_type(std::move(msg.Type));
  out->set_content(std::move(msg.Content));
  out->set_request_id(std::move(msg.RequestID));
  out->set_correlation_id(std::move(msg.CorrelationID));
}

Message FromProto(agent::Message&& wire) {
  Message msg;
  msg.Type = std::move(*wire.mutable_type());
  msg.Content = std::move(*wire.mutable_content());
  msg.RequestID = std::move(*wire.mutable_request_id());
  // Moving the whole wire message must come last, since the lines above take strings out of it.
  msg.raw = std::shared_ptr<const agent::Message>(std::make_shared<agent::Message>(std::move(wire)));
  return msg;
}

Message FromProto(std::shared_ptr<const agent::Message> wire) {
  Message msg;
  // A null pointer gives an empty envelope with no raw value.
  if (!wire) return msg;
  msg.Type = wire->type();
  msg.Content = wire->content();
  msg.RequestID = wire->request_id();
  msg.raw = std::move(wire);
  return msg;
}

}  // namespace velka::channel
