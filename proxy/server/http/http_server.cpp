/*
 * Assembles the REST server and runs it. Start builds the middleware chain and the routes in a
 * fixed order, then blocks while serving; Shutdown and BoundPort may be called from other threads
 * meanwhile. The listening server is the state they share, reached only through a pointer copied
 * or read under the mutex.
 */
#include "proxy/server/http/http_server.h"

#include "proxy/server/http/auth.h"
#include "proxy/server/http/middleware/middleware.h"
#include "proxy/server/http/swagger.h"
#include "shared/http/server.h"
#include "shared/metrics/http_metrics.h"

namespace velka::http {

HTTPServer::HTTPServer(std::string port, manager::ManagerInterface* manager, std::string jwt_secret,
                       std::unique_ptr<Engine> router, std::string env,
                       std::shared_ptr<metrics::HTTPMetrics> http_metrics)
    : port(std::move(port)),
      manager(manager),
      jwtSecret(std::move(jwt_secret)),
      router(std::move(router)),
      env(std::move(env)),
      httpMetrics(std::move(http_metrics)) {}

HTTPServer::~HTTPServer() = default;

std::unique_ptr<HTTPServer> NewHTTPServer(std::string port, manager::ManagerInterface* manager,
                                          std::string jwt_secret, std::unique_ptr<Engine> router, std::string env,
                                          std::shared_ptr<metrics::HTTPMetrics> http_metrics) {
  if (!router) router = std::make_unique<Engine>();
  return std::make_unique<HTTPServer>(std::move(port), manager, std::move(jwt_secret), std::move(router),
                                      std::move(env), std::move(http_metrics));
}

Status HTTPServer::Start(const Context&) {
  PrepareAPIDocument();
  authorizer_ = std::make_shared<const Authorizer>(env, jwtSecret);
  // Order matters: the id comes first so that log lines can carry it, and Recovery sits inside
  // logging and metrics so that these see the 500 it makes of an exception.
  router->Use(RequestIDMiddleware());
  router->Use(StructuredLogger());
  if (httpMetrics) router->Use(httpMetrics->Middleware());
  router->Use(Recovery());
  // Registered ahead of the authorisation, which covers only what is added after it.
  router->GET("/swagger/*any", SwaggerHandler());
  router->Use(authMiddleware());
  setupRoutes();

  ServerOptions options = serverOptions_;
  // Replaces a hook set by the caller. The captured shared pointer keeps the authorizer alive for
  // the hook.
  options.may_read_body = [auth = authorizer_](const Request& head) {
    // The documentation is served to everyone (its route comes before the authorisation).
    if (head.method == "GET" && head.path.starts_with("/swagger/")) return true;
    return auth->Check(head.method, head.path, head.header.Get("Authorization")).Allowed();
  };
  std::shared_ptr<Server> s = std::make_shared<Server>(":" + port, router.get(), std::move(options));
  {
    // The lock covers only the assignment: ListenAndServe blocks until shutdown, and Shutdown
    // needs this mutex.
    std::lock_guard lk(mu_);
    server = s;
  }
  return s->ListenAndServe();
}

Status HTTPServer::Shutdown(const Context& ctx) {
  std::shared_ptr<Server> s;
  {
    // Copies the pointer so that waiting for running requests happens without the lock.
    std::lock_guard lk(mu_);
    s = server;
  }
  if (!s) return Ok();
  return s->Shutdown(ctx);
}

int HTTPServer::BoundPort() const {
  std::lock_guard lk(mu_);
  return server ? server->Port() : 0;
}

}  // namespace velka::http
