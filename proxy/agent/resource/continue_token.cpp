#include "proxy/agent/resource/continue_token.h"

#include "shared/base/encoding.h"
#include "shared/base/json.h"

namespace velka::resource {
namespace {

constexpr std::string_view kAgentKey = "agentId";
constexpr std::string_view kContinueKey = "continue";

std::string ToURLSafe(std::string std_b64) {
  while (!std_b64.empty() && std_b64.back() == '=') std_b64.pop_back();
  for (char& c : std_b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std_b64;
}

std::optional<std::string> FromURLSafe(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 3);
  for (char c : text) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) {
      out += c;
    } else if (c == '-') {
      out += '+';
    } else if (c == '_') {
      out += '/';
    } else {
      return std::nullopt;
    }
  }
  while (out.size() % 4 != 0) out += '=';
  auto raw = Base64Decode(out);
  if (!raw) return std::nullopt;
  return std::move(*raw);
}

}  // namespace

std::string EncodeAgentCursor(const AgentCursor& cursor) {
  Json doc = Json::object();
  doc[std::string(kAgentKey)] = cursor.AgentID;
  doc[std::string(kContinueKey)] = cursor.Continue;
  return ToURLSafe(Base64Encode(DumpJson(doc)));
}

std::optional<AgentCursor> DecodeAgentCursor(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto raw = FromURLSafe(token);
  if (!raw) return std::nullopt;
  auto doc = ParseJson(*raw);
  if (!doc || !doc->is_object() || doc->size() != 2) return std::nullopt;
  auto agent = doc->find(kAgentKey);
  auto cont = doc->find(kContinueKey);
  if (agent == doc->end() || cont == doc->end() || !agent->is_string() || !cont->is_string()) return std::nullopt;
  AgentCursor cursor{agent->get<std::string>(), cont->get<std::string>()};
  if (cursor.AgentID.empty()) return std::nullopt;
  return cursor;
}

}  // namespace velka::resource
