#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/context.h"

namespace velka::http {

class Engine;

// Says from a request, before any step of its chain runs, that the whole chain will answer it
// without blocking: from memory, waiting on nothing but short locks, never streaming. Such a
// request is served on the I/O thread that read it instead of being handed to a request thread
// and back. Called on an I/O thread: must be quick.
using NonBlockingFunc = std::function<bool(const Request&)>;

// A set of routes under a common prefix that share the steps in front of their handlers.
// A route keeps the steps of its group as they were when it was registered.
class RouterGroup {
 public:
  // A sub-group: this group's prefix and steps, then the given ones.
  RouterGroup Group(std::string_view relative_path, HandlersChain handlers = {});
  // Appends steps to this group (routes registered later get them).
  void Use(HandlerFunc handler);

  void Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler);
  // A route whose requests are served without a hand-off when `non_blocking` says so; the
  // route's steps in front of the handler (its groups' and the global ones) must never block.
  void HandleNonBlocking(std::string_view method, std::string_view relative_path, HandlerFunc handler,
                         NonBlockingFunc non_blocking);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, HandlerFunc h) { Handle("PATCH", p, std::move(h)); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, std::move(h)); }
  // Every common method.
  void Any(std::string_view relative_path, HandlerFunc handler);

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Engine* engine, std::string base_path, HandlersChain handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  Engine* engine_;
  std::string base_path_;
  HandlersChain handlers_;
};

// The router and the global chain. Routes are matched by method and path: static segments
// first, then ":name" (one non-empty segment), then "*name" (the rest of the path, its "/"
// included). A request that matches no route runs the global chain and, when nothing was
// written, gets 404 "404 page not found". Built before serving, then only read.
class Engine : public RouterGroup {
 public:
  struct Options {
    // Redirects a path that differs from a route of its method only by a trailing slash
    // (301 for GET, 307 otherwise), before any step runs.
    bool redirect_trailing_slash = true;
  };

  Engine() : Engine(Options{}) {}
  explicit Engine(Options options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Appends a step to the global chain: routes registered from now on and requests without
  // a route run it.
  void Use(HandlerFunc handler);

  // Routes one request through its chain (the answer is left in the context).
  void ServeHTTP(RequestContext& c) const;

  // Whether the request's route says that its chain answers it without blocking.
  bool ServesWithoutBlocking(const Request& request) const;

  // The pattern and parameters a method and path would be routed to (for tests and tools).
  struct Match {
    std::string full_path;
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::optional<Match> Lookup(std::string_view method, std::string_view path) const;

 private:
  friend class RouterGroup;
  struct Node;
  struct Route;
  void AddRoute(std::string_view method, std::string path, HandlersChain handlers,
                NonBlockingFunc non_blocking = nullptr);
  const Route* Find(const Node& root, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params) const;

  Options options_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace velka::http
