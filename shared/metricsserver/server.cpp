/*
 * Runs a small HTTP server that answers /metrics with the current contents of a collectable. New
 * fixes the address and wires the route to the router and the router to the HTTP server; Start
 * then blocks while a second thread serves, until serving ends or the context does. Shutdown may
 * come from another thread and makes Start return without an error.
 */
#include "shared/metricsserver/server.h"

#include <thread>

#include "shared/base/queue.h"
#include "shared/http/router.h"
#include "shared/http/server.h"
#include "shared/metrics/text_format.h"

namespace velka::metricsserver {

std::string NormalizeAddress(std::string_view address) {
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.front()))) address.remove_prefix(1);
  while (!address.empty() && std::isspace(static_cast<unsigned char>(address.back()))) address.remove_suffix(1);
  if (address.empty() || address == "0" || address.front() == ':' || http::SplitHostPort(address)) {
    return std::string(address);
  }
  return ":" + std::string(address);
}

std::unique_ptr<Server> Server::New(std::string_view address, std::shared_ptr<prometheus::Collectable> gatherer) {
  std::unique_ptr<Server> s(new Server());
  s->address_ = NormalizeAddress(address);
  s->gatherer_ = std::move(gatherer);
  s->router_ = std::make_unique<http::Engine>(http::Engine::Options{.redirect_trailing_slash = false});
  // The handler holds its own shared pointer, so the collectable lives as long as the route does.
  s->router_->Any("/metrics", [g = s->gatherer_](http::RequestContext& c) {
    if (!g) {
      c.String(500, "no metrics registry");
      return;
    }
    try {
      c.Data(200, metrics::kTextContentType, metrics::Gather(*g));
    } catch (const std::exception& e) {
      c.String(500, std::string("An error has occurred while serving metrics:\n\n") + e.what());
    }
  });
  // The server gets only a raw pointer to the router; router_ is declared before server_ and is
  // therefore destroyed after it.
  s->server_ = std::make_unique<http::Server>(s->address_, s->router_.get(),
                                              http::ServerOptions{.min_workers = 1, .max_workers = 64});
  return s;
}

Server::~Server() = default;

bool Server::Enabled() const { return !address_.empty() && address_ != "0"; }

Status Server::Start(const Context& ctx) {
  if (!Enabled()) return Ok();
  BoundedQueue<Status> result(1);
  // Declared after the queue, so on every return the thread is joined before the queue it pushes
  // to is destroyed.
  std::jthread serving([&] { result.TryPush(server_->ListenAndServe()); });
  auto got = result.Pop(ctx);
  if (!got) {
    // The context ended first: stop serving and let the serving thread finish.
    (void)server_->Shutdown(Context::Background());
    return Ok();
  }
  if (!*got && Is(got->error(), http::ErrServerClosed())) return Ok();
  return *got;
}

Status Server::Shutdown(const Context& ctx) { return server_->Shutdown(ctx); }

int Server::Port() const { return server_->Port(); }

}  // namespace velka::metricsserver
