#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <prometheus/collectable.h>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace velka::http {
class Engine;
class Server;
}  // namespace velka::http

namespace velka::metricsserver {

// Serves a registry in the Prometheus text format at /metrics, and nothing else.
class Server {
 public:
  // Normalises the address (see NormalizeAddress) and builds the router and the underlying
  // server; nothing listens yet.
  static std::unique_ptr<Server> New(std::string_view address, std::shared_ptr<prometheus::Collectable> gatherer);
  ~Server();

  // False for "" and "0": the server is off.
  bool Enabled() const;
  // Serves until shut down or until the context ends (then a graceful shutdown with no
  // deadline). A listen failure is returned; the end that Shutdown causes is not an error.
  // Returns at once when not Enabled.
  Status Start(const Context& ctx);
  // Graceful shutdown within the context's deadline; no error when never started.
  Status Shutdown(const Context& ctx);

  const std::string& address() const { return address_; }
  // The bound port while listening (0 otherwise).
  int Port() const;

 private:
  Server() = default;
  std::string address_;
  std::shared_ptr<prometheus::Collectable> gatherer_;
  std::unique_ptr<http::Engine> router_;
  std::unique_ptr<http::Server> server_;
};

// Blanks around removed; kept as is when empty, "0", beginning with ":" or of the form
// host:port; anything else gets ":" in front (a bare port means every interface).
std::string NormalizeAddress(std::string_view address);

}  // namespace velka::metricsserver
