/*
 * Relays a secret deletion from an HTTP body to an agent and shapes the agent's reply into the
 * HTTP answer. Control runs one way: bind and complete the body, trim and check the names, send
 * the command, then copy the decoded reply. A failed step ends the request, so nothing is sent to
 * the agent until the input checks have passed. The handler keeps no state between requests.
 */
#include "proxy/server/http/handlers/k8s/sops_secret_delete_handler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "proxy/manager/agent_link.h"
#include "proxy/server/http/handlers/binding.h"
#include "proxy/server/http/handlers/k8s/namespace_grants_handler.h"
#include "proxy/server/http/middleware/middleware.h"
#include "shared/base/json.h"
#include "shared/channel/message.h"

namespace velka::http::handlers::k8s {

SopsSecretDeleteHandler::SopsSecretDeleteHandler(manager::AgentLookup* agents, logger::ExtendedLogger logger)
    : agents(agents), logger(std::move(logger)) {}

SopsSecretDeleteHandler NewSopsSecretDeleteHandler(manager::AgentLookup* agents) {
  return SopsSecretDeleteHandler(agents, logger::GetLogger("sops_secret_delete_handler"));
}

void SopsSecretDeleteHandler::HandleSopsSecretDelete(RequestContext& c) const {
  constexpr std::string_view kRecord = "SopsSecretDeleteRequest";
  // completeBody runs only on a body that was bound; otherwise the binding error is passed on, so
  // both kinds of failure share the 400 below.
  auto bound = BindBody(c.Body(), kRecord, {"agentId", "namespace", "name"});
  Result<Json> body = bound ? completeBody(*bound, kRecord,
                                           {{"agentId", "AgentID", ReplyFieldType::kString, true},
                                            {"namespace", "Namespace", ReplyFieldType::kString, true},
                                            {"name", "Name", ReplyFieldType::kString, true}})
                            : Fail(bound.error());
  if (!body) {
    c.JSON(400, ErrorJSON(body.error().Message()));
    return;
  }
  const std::string agent_id = (*body)["agentId"].get<std::string>();
  // Trimming comes before the blank check because a name of three spaces satisfies the required
  // check and only then becomes empty. The agent id is used exactly as sent.
  const std::string ns = trimSpace((*body)["namespace"].get<std::string>());
  const std::string name = trimSpace((*body)["name"].get<std::string>());
  if (ns.empty() || name.empty()) {
    c.JSON(400, ErrorJSON("namespace and name must not be blank"));
    return;
  }
  // Keys in alphabetical order, as the agent has always received them.
  Json content = Json::object();
  content["name"] = name;
  content["namespace"] = ns;
  auto decoded = sendAgentCommand(c, *agents, logger, agent_id,
                                  {.type = "sops_delete_secret",
                                   .content = std::move(content),
                                   .failure = "Failed to request GitOps secret deletion",
                                   .record = "SopsSecretDeleteResponse",
                                   .decode_failure = "Failed to unmarshal sops delete response"},
                                  {{"namespace", ReplyFieldType::kString},
                                   {"name", ReplyFieldType::kString},
                                   {"ccrName", ReplyFieldType::kString},
                                   {"ccrNamespace", ReplyFieldType::kString},
                                   {"state", ReplyFieldType::kString},
                                   {"prNumber", ReplyFieldType::kInt64},
                                   {"prUrl", ReplyFieldType::kString}});
  // An empty result means sendAgentCommand has already answered the request, so writing here would
  // answer twice.
  if (!decoded) return;
  Json out = Json::object();
  out["agentId"] = agent_id;
  // These five keys are present even when the agent left them out: a reply of {} gives five empty
  // strings.
  for (const char* key : {"namespace", "name", "ccrName", "ccrNamespace", "state"}) out[key] = (*decoded)[key];
  // Zero stands for no pull request number, so the key is dropped instead of sent as 0; 31 is
  // passed through.
  if (const auto pr = (*decoded)["prNumber"].get<int64_t>(); pr != 0) out["prNumber"] = pr;
  if (const auto& url = (*decoded)["prUrl"].get_ref<const std::string&>(); !url.empty()) out["prUrl"] = url;
  c.JSON(200, out);
}

}  // namespace velka::http::handlers::k8s
