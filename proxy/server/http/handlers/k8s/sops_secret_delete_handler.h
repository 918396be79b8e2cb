#pragma once

#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class AgentLookup;
}

namespace velka::http::handlers::k8s {

// Deletion of a secret that the agent's cluster receives through GitOps: the agent opens the
// pull request that removes its source; the proxy relays the request and the agent's answer.
class SopsSecretDeleteHandler {
 public:
  SopsSecretDeleteHandler(manager::AgentLookup* agents, logger::ExtendedLogger logger);

  // POST /k8s/secrets/sops-delete
  void HandleSopsSecretDelete(RequestContext& c) const;

 private:
  manager::AgentLookup* agents;  // not owned; outlives the handler
  logger::ExtendedLogger logger;
};

// The record with the logger "sops_secret_delete_handler".
SopsSecretDeleteHandler NewSopsSecretDeleteHandler(manager::AgentLookup* agents);

}  // namespace velka::http::handlers::k8s
