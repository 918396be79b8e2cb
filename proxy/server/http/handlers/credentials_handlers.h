#pragma once

#include "shared/http/context.h"

namespace velka::manager {
class AgentLookup;
}

namespace velka::http::handlers {

// Cloud storage credentials fetched from the agent that holds them.
class CredentialsHandlers {
 public:
  explicit CredentialsHandlers(manager::AgentLookup* agents) : agents(agents) {}

  // GET /cloud-credentials
  void HandleGetCloudCredentials(RequestContext& c) const;

 private:
  manager::AgentLookup* agents;  // not owned; outlives the handlers
};

CredentialsHandlers NewCredentialsHandlers(manager::AgentLookup* agents);

}  // namespace velka::http::handlers
