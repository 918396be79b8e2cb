#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/testing/http_client.h"

namespace velka::manager {
class ManagerInterface;
}  // namespace velka::manager
namespace velka::http {
class Engine;
class HTTPServer;
}  // namespace velka::http

namespace velka::testing {

// The REST server with its whole chain on a free loopback port, served on a thread of its own
// for a test, and a client that signs its requests with the server's secret. Shut down (as
// the process does, within 5 seconds) at the latest when it goes.
class RestServer {
 public:
  // `manager` may be null (the chain and the test's routes only); `engine`, when given, is
  // the route table the server fills.
  RestServer(manager::ManagerInterface* manager, std::string secret);
  RestServer(manager::ManagerInterface* manager, std::string secret, std::unique_ptr<http::Engine> engine);
  ~RestServer();
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;

  // The server itself, e.g. for test routes before Start.
  http::HTTPServer& Server() { return *server_; }
  // Serves and waits until the port is bound; false when the server ended instead.
  bool Start();
  // The bound port; 0 before Start and after Stop.
  int Port() const { return port_; }
  // Shuts the server down within 5 seconds and waits for it; the shutdown's result (Ok when
  // it was not serving).
  Status Stop();

  // The claims of an administrator, whom every route admits.
  static Json AdminClaims();
  // "Bearer " and a token of these claims (an administrator's by default) signed with the secret.
  std::string Bearer() const;
  std::string Bearer(const Json& claims) const;
  // One request on a fresh connection with the administrator's Authorization header before
  // `headers`; nullopt when no answer came.
  std::optional<HttpResponse> Do(const std::string& method, const std::string& target, HttpHeaders headers = {},
                                 const std::string& body = "") const;

 private:
  std::string secret_;
  std::unique_ptr<http::HTTPServer> server_;
  std::future<Status> serving_;
  int port_ = 0;
};

}  // namespace velka::testing
