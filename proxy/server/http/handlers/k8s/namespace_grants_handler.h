#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/agent/resource/resource_client.h"
#include "proxy/server/http/handlers/k8s/generic_handler.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class AgentLookup;
class ManagerInterface;
}

namespace velka::http::handlers::k8s {

// One registry entry of one agent as the grants list shows it. JSON: "agentId", "namespace",
// "state", then "prNumber", "prUrl", "branch", "reason", "lastUpdate", each left out when empty.
struct NamespaceGrantItem {
  std::string AgentID;
  std::string Namespace;
  std::string State;
  int64_t PRNumber = 0;
  std::string PRURL;
  std::string Branch;
  std::string Reason;
  std::string LastUpdate;
};

// One agent's failure in the grants list. JSON: {"agentId", "error"}.
struct AgentListError {
  std::string AgentID;
  std::string Error;
};

// The grants list. JSON: "items" (always an array), "errors" (left out when empty).
struct NamespaceGrantsResponse {
  std::vector<NamespaceGrantItem> Items;
  std::vector<AgentListError> Errors;
};

Json ToJson(const NamespaceGrantItem& item);
Json ToJson(const NamespaceGrantsResponse& response);

// Namespace grants of the agents' clusters: the registry entries the agents keep, and the
// commands that ask an agent to grant or revoke access to a namespace.
class NamespaceGrantsHandler {
 public:
  NamespaceGrantsHandler(manager::ManagerInterface* manager, logger::ExtendedLogger logger);

  // GET /k8s/namespaces/grants
  void HandleListNamespaceGrants(RequestContext& c) const;
  // POST /k8s/namespaces/grants/request
  void HandleRequestNamespaceGrant(RequestContext& c) const;
  // POST /k8s/namespaces/grants/revoke
  void HandleRevokeNamespaceGrant(RequestContext& c) const;

  // The registry ConfigMaps of one agent (or of every stored agent when the id is empty),
  // listed live over every namespace, and the agents that could not be listed.
  std::pair<std::vector<resource::ResourceWrapper>, std::vector<resource::AgentError>> listRegistryConfigMaps(
      const Context& ctx, const std::string& agent_id) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handler
  logger::ExtendedLogger logger;
};

// The record with the logger "namespace_grants_handler".
NamespaceGrantsHandler NewNamespaceGrantsHandler(manager::ManagerInterface* manager);

// The entries of the registry ConfigMaps, sorted by agent id then namespace (byte order);
// refused values are logged at WARN and skipped.
std::vector<NamespaceGrantItem> grantItemsFromConfigMaps(const logger::ExtendedLogger& log,
                                                         const std::vector<resource::ResourceWrapper>& config_maps);

// The agents' failures with later repeats of the same agent and text dropped, in order.
std::vector<AgentListError> toAgentListErrors(const std::vector<resource::AgentError>& errors);

// The answer to an agent's typed error reply {"code", "error"}: 404 for "not_found", 422 for
// "install_managed", else 500, with the agent's text; 500 with the whole content when it is not
// such an object or its text is empty.
std::pair<int, std::string> classifyAgentTypedError(std::string_view content);

// The type of a field of an agent's reply.
enum class ReplyFieldType { kString, kBool, kInt64 };
// A field of an agent's reply record: its JSON key and type.
struct ReplyField {
  const char* key;
  ReplyFieldType type;
};

// Decodes an agent's reply content into an object holding every field of the record (absent or
// null ones as "", false or 0). Members are matched to fields by key, else by key without
// regard to case, and unknown ones are ignored; a member of the wrong type, or content that is
// not one JSON value, fails with the decoder's complaint. `record` names the record there.
Result<Json> decodeAgentReply(std::string_view content, std::string_view record,
                              std::initializer_list<ReplyField> fields);

// A field of a command's request body: its JSON key, its name in the record, its type and
// whether it must be present and not empty.
struct BodyField {
  const char* key;
  const char* name;
  ReplyFieldType type;
  bool required;
};

// Completes a body bound with BindBody: every field present (absent or null ones as "" or
// false). A member of the wrong type fails with the decoder's complaint (the first in the
// body's order); then each required field that is empty adds the validator's line, in the
// record's order, joined by line breaks.
Result<Json> completeBody(const Json& bound, std::string_view record, std::initializer_list<BodyField> fields);

// Trims white space at both ends.
std::string trimSpace(std::string_view s);

// One command to an agent. The agent answers with `type` + "_response", the record `record`,
// or with `type` + "_error" or "error", its typed error.
struct AgentCommand {
  std::string_view type;
  Json content;
  std::string_view failure;     // the start of the 500 answer when the request fails
  std::string_view record;
  logger::Msg decode_failure;  // the ERROR entry when the response does not decode
};

// Sends the command on the agent's channel and returns its response decoded with `fields`.
// Otherwise it answers the request itself and returns nullopt: 400 when the agent is not
// connected, 500 "<failure>: <error>" when the request fails, the answer to a typed error, 500
// when the response does not decode (logged with the reply's size, never its text) and 500 for
// a reply of another type.
std::optional<Json> sendAgentCommand(RequestContext& c, manager::AgentLookup& agents,
                                     const logger::ExtendedLogger& log, const std::string& agent_id,
                                     AgentCommand command, std::initializer_list<ReplyField> fields);

}  // namespace velka::http::handlers::k8s
