// The route table of the REST API. Each handler record is built once here and shared by the
// requests of its routes; rows are added here as their handlers land.
#include <memory>

#include "proxy/server/http/handlers/agent_handlers.h"
#include "proxy/server/http/handlers/credentials_handlers.h"
#include "proxy/server/http/http_server.h"

namespace velka::http {

void HTTPServer::setupRoutes() {
  RouterGroup& api = *router;
  // The handlers need the manager; a server built without one (tests of the chain alone)
  // serves no API rows.
  if (manager != nullptr) {
    auto agents = std::make_shared<const handlers::AgentHandlers>(handlers::NewAgentHandlers(manager));
    api.GET("/agents", [agents](RequestContext& c) { agents->HandleAgents(c); });
    api.POST("/agents/delete", [agents](RequestContext& c) { agents->HandleDeleteAgent(c); });
    api.POST("/agents/update", [agents](RequestContext& c) { agents->HandleUpdateAgent(c); });
    api.POST("/agents/create", [agents](RequestContext& c) { agents->HandleCreateAgent(c); });
    api.GET("/agent-config", [agents](RequestContext& c) { agents->HandleAgentConfig(c); });
    auto credentials =
        std::make_shared<const handlers::CredentialsHandlers>(handlers::NewCredentialsHandlers(manager));
    api.GET("/cloud-credentials", [credentials](RequestContext& c) { credentials->HandleGetCloudCredentials(c); });
  }
  if (extra_routes_) extra_routes_(api);
}

}  // namespace velka::http
