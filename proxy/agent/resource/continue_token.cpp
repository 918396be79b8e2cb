/*
 * Packs an agent cursor into one URL-safe token and unpacks it strictly, answering nullopt instead
 * of an error for text of another form.
 */
#include "proxy/agent/resource/continue_token.h"

#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::resource {
namespace {

constexpr std::string_view kAgentKey = "agentId";
constexpr std::string_view kContinueKey = "continue";

}  // namespace

std::string EncodeAgentCursor(const AgentCursor& cursor) {
  Json doc = Json::object();
  doc[std::string(kAgentKey)] = cursor.AgentID;
  doc[std::string(kContinueKey)] = cursor.Continue;
  return Base64URLEncode(DumpJson(doc));
}

std::optional<AgentCursor> DecodeAgentCursor(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto raw = Base64URLDecode(token);
  if (!raw) return std::nullopt;
  auto doc = ParseJson(*raw);
  // Exactly two members, together with the two look-ups below, rules out extra keys.
  if (!doc || !doc->is_object() || doc->size() != 2) return std::nullopt;
  auto agent = doc->find(kAgentKey);
  auto cont = doc->find(kContinueKey);
  // Types are checked before get, so a numeric continue such as 4 gives nullopt.
  if (agent == doc->end() || cont == doc->end() || !agent->is_string() || !cont->is_string()) return std::nullopt;
  AgentCursor cursor{agent->get<std::string>(), cont->get<std::string>()};
  // Only the agent must be non-empty.
  if (cursor.AgentID.empty()) return std::nullopt;
  return cursor;
}

}  // namespace velka::resource
