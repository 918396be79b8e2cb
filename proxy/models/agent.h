#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace velka {
using Json = nlohmann::ordered_json;  // the same alias as shared/base/json.h
}

// The records the proxy keeps about agents and their keys.
namespace velka::models {

// An agent's connection state.
using AgentStatus = std::string;
inline constexpr std::string_view AgentStatusPending = "Pending";
inline constexpr std::string_view AgentStatusConnected = "Connected";
inline constexpr std::string_view AgentStatusActive = "Active";
inline constexpr std::string_view AgentStatusUnhealthy = "Unhealthy";
inline constexpr std::string_view AgentStatusDisconnected = "Disconnected";

// One agent's key record: the proxy's key pair for it and the agent's own public key.
struct AgentCredentials {
  std::string ID;
  std::string PublicKey;
  std::string PrivateKey;
  std::string AgentPublicKey;
};

// The stored agent record.
struct AgentInfo {
  std::string AgentID;
  std::string Name;
  std::string IPAddress;
  AgentStatus Status;
  std::string Version;
  Time LastHeartbeat;
  std::string Type;
  bool Registered = false;
  std::string CredentialsID;
  // Filled from the credentials record when read; never part of the JSON form.
  std::shared_ptr<AgentCredentials> Credentials;
  std::string SessionSignature;
  std::string Cid;
};

// A user's pending registration key.
struct UserData {
  std::string Username;
  std::string AgentPublicKey;
};

// The JSON forms (keys in field order; "if set" keys left out when empty).
void to_json(Json& out, const AgentInfo& v);
void to_json(Json& out, const AgentCredentials& v);
void to_json(Json& out, const UserData& v);

// Decodes a JSON object into `out` (which should start empty): absent or null members keep
// their value, unknown members are ignored, a member of the wrong type fails.
Status FromJson(const Json& in, AgentInfo& out);
Status FromJson(const Json& in, AgentCredentials& out);
Status FromJson(const Json& in, UserData& out);

}  // namespace velka::models
