#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

// The payloads of an agent's registration exchange.
namespace velka::dto {

// What the agent sends, encrypted to the proxy key pair named by the request's cid.
struct RegisterRequestPayload {
  std::string AgentID;         // "agent_id"
  std::string Name;            // "name"
  std::string Hostname;        // "hostname"
  std::string AgentPublicKey;  // "agent_public_key"
};

// Reads the JSON object: keys match regardless of letter case (a later duplicate wins),
// unknown keys are ignored, missing or null ones leave the field empty, and a known key whose
// value is not a string fails.
Result<RegisterRequestPayload> ParseRegisterRequestPayload(std::string_view json);

// What the proxy answers, encrypted to the agent's own public key.
struct RegisterResponsePayload {
  std::string AgentID;                 // "agent_id"
  std::string Status;                  // "status"
  std::string ProxyPublicKey;          // "proxy_public_key"
  std::string AgentClientCertificate;  // "agent_client_certificate", left out when empty
  std::string AgentClientPrivateKey;   // "agent_client_private_key", left out when empty
  std::string ProxyCACertificate;      // "proxy_ca_certificate", left out when empty
};

// The JSON text, keys in field order.
std::string MarshalRegisterResponsePayload(const RegisterResponsePayload& payload);
// Reads the JSON text back (what an agent does).
Result<RegisterResponsePayload> ParseRegisterResponsePayload(std::string_view json);

}  // namespace velka::dto
