#pragma once

#include <optional>
#include <string>
#include <string_view>

// The continue token of lists over all agents.
//
// Agents are read one after another in agent id order, each with its own paging (an offset for
// cache lists, the agent's Kubernetes continue token for live lists), so a page of such a list
// ends inside one agent's list or at the border between two agents. Its token names the agent
// to resume at and that agent's own token; every agent ordered before it is done.
//
// Format: unpadded URL-safe base64 (RFC 4648 section 5) of the compact JSON object
//   {"agentId":"<agent id>","continue":"<that agent's own token, possibly empty>"}
// The token is opaque to clients. Lists of one agent never use it: their tokens are the agent's
// own, unchanged.
namespace velka::resource {

// Where a list over all agents resumes.
struct AgentCursor {
  std::string AgentID;
  // The agent's own continue token; empty to start at its first item.
  std::string Continue;

  friend bool operator==(const AgentCursor&, const AgentCursor&) = default;
};

std::string EncodeAgentCursor(const AgentCursor& cursor);
// nullopt for an empty token and for any text that is not a token made by EncodeAgentCursor.
std::optional<AgentCursor> DecodeAgentCursor(std::string_view token);

}  // namespace velka::resource
