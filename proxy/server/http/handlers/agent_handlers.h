#pragma once

#include "shared/http/context.h"
#include "shared/logger/logger.h"

namespace velka::manager {
class ManagerInterface;
}

namespace velka::http::handlers {

// The agent records, their registration keys and the signed-in user's pending key.
class AgentHandlers {
 public:
  AgentHandlers(manager::ManagerInterface* manager, logger::ExtendedLogger logger);

  // GET /agents
  void HandleAgents(RequestContext& c) const;
  // POST /agents/create
  void HandleCreateAgent(RequestContext& c) const;
  // POST /agents/update
  void HandleUpdateAgent(RequestContext& c) const;
  // POST /agents/delete
  void HandleDeleteAgent(RequestContext& c) const;
  // GET /agent-config
  void HandleAgentConfig(RequestContext& c) const;

 private:
  manager::ManagerInterface* manager;  // not owned; outlives the handlers
  logger::ExtendedLogger logger;
};

// The record with the logger "proxy.server.http.handlers.agent".
AgentHandlers NewAgentHandlers(manager::ManagerInterface* manager);

}  // namespace velka::http::handlers
