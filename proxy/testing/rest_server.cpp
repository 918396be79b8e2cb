/*
 * Runs the HTTP server on a background task and sends it signed requests. Start launches the task
 * and polls for the port, Do signs and sends to that port, and Stop shuts the server down and
 * joins the task. The future serving_ tells whether there is anything to stop.
 */
#include "proxy/testing/rest_server.h"

#include <chrono>

#include "proxy/server/http/http_server.h"
#include "proxy/server/http/jwt.h"
#include "shared/base/context.h"
#include "shared/http/router.h"

namespace velka::testing {

// The server is built from the member secret_, not the moved-from parameter, so secret_ must stay
// declared before server_.
RestServer::RestServer(manager::ManagerInterface* manager, std::string secret, std::unique_ptr<http::Engine> engine)
    : secret_(std::move(secret)),
      server_(http::NewHTTPServer("0", manager, secret_, std::move(engine), "production", nullptr)) {}

RestServer::RestServer(manager::ManagerInterface* manager, std::string secret)
    : RestServer(manager, std::move(secret), nullptr) {}

RestServer::~RestServer() { (void)Stop(); }

bool RestServer::Start() {
  serving_ = std::async(std::launch::async, [this] { return server_->Start(Context::Background()); });
  // Polls for up to 2000 x 5 ms, about 10 seconds, and gives up early if serving has already
  // ended.
  for (int i = 0; i < 2000 && server_->BoundPort() == 0; ++i) {
    if (serving_.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
  }
  port_ = server_->BoundPort();
  return port_ != 0;
}

Status RestServer::Stop() {
  if (!serving_.valid()) return Ok();
  Status st = Ok();
  if (serving_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    st = server_->Shutdown(ctx);
  }
  serving_.wait();
  // An empty future makes a second Stop, such as the destructor's, return Ok at once.
  serving_ = {};
  port_ = 0;
  return st;
}

Json RestServer::AdminClaims() { return Json{{"username", "alice"}, {"roles", {"admins"}}}; }

std::string RestServer::Bearer() const { return Bearer(AdminClaims()); }

std::string RestServer::Bearer(const Json& claims) const { return "Bearer " + *http::SignHMACToken(claims, secret_); }

std::optional<HttpResponse> RestServer::Do(const std::string& method, const std::string& target, HttpHeaders headers,
                                           const std::string& body) const {
  headers.insert(headers.begin(), {"Authorization", Bearer()});
  return HttpDo(port_, method, target, headers, body);
}

}  // namespace velka::testing
