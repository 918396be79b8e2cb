#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/http/router.h"
#include "shared/http/server.h"

namespace velka::manager {
class ManagerInterface;
}  // namespace velka::manager
namespace velka::metrics {
class HTTPMetrics;
}  // namespace velka::metrics

namespace velka::http {

class Authorizer;

// The REST API server: the middleware chain, the authorisation and the route table on the
// HTTP engine, listening on every interface.
class HTTPServer {
 public:
  HTTPServer(std::string port, manager::ManagerInterface* manager, std::string jwt_secret,
             std::unique_ptr<Engine> router, std::string env, std::shared_ptr<metrics::HTTPMetrics> http_metrics);
  ~HTTPServer();

  // Builds the chain and the routes, listens on ":"+port and serves until Shutdown. A listen
  // failure returns at once; after Shutdown it returns ErrServerClosed. The context is not used.
  // Called once.
  Status Start(const Context& ctx);
  // Graceful shutdown within the context's deadline (open event streams are ended first);
  // the deadline's error when requests still run. Nothing to do before Start.
  Status Shutdown(const Context& ctx);

  // The bound port while listening, else 0.
  int BoundPort() const;

  // Limits of the underlying server (connections, body size, time limits); set before Start.
  // Its body hook is always the authorisation check: a request that will be refused is
  // answered without its body being read.
  void SetServerOptions(ServerOptions options) { serverOptions_ = std::move(options); }

  // Test-only: routes registered at the end of the route table (behind the whole chain).
  void SetExtraRoutesForTesting(std::function<void(RouterGroup&)> add) { extra_routes_ = std::move(add); }

 private:
  HandlerFunc authMiddleware();
  void setupRoutes();

  std::string port;
  manager::ManagerInterface* manager;  // not owned; outlives the server
  std::string jwtSecret;
  std::unique_ptr<Engine> router;
  std::string env;
  std::shared_ptr<Server> server;  // made by Start; guarded by mu_
  std::shared_ptr<metrics::HTTPMetrics> httpMetrics;
  ServerOptions serverOptions_;
  std::shared_ptr<const Authorizer> authorizer_;  // made by Start

  mutable std::mutex mu_;
  std::function<void(RouterGroup&)> extra_routes_;
};

// A server holding these parts and no listener yet; `http_metrics` may be null.
std::unique_ptr<HTTPServer> NewHTTPServer(std::string port, manager::ManagerInterface* manager,
                                          std::string jwt_secret, std::unique_ptr<Engine> router, std::string env,
                                          std::shared_ptr<metrics::HTTPMetrics> http_metrics);

// Whether the claims grant the role "admins": `roles` is an array holding that string.
bool hasAdminRole(const Json& claims);

}  // namespace velka::http
