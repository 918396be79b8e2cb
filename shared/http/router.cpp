/*
 * Registers routes in one tree per HTTP method and runs the handler chain that matches a request.
 * Groups join path prefixes and copy their handlers into each route, and AddRoute splits the path
 * at slashes and hangs the route on the tree. Lookup, ServesWithoutBlocking and ServeHTTP all
 * reach the same recursive matcher through Find, so they agree on which route a path selects.
 * Registration changes the trees without a lock, so it has to be finished before other threads
 * serve requests.
 */
#include "shared/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velka::http {

struct Engine::Route {
  std::string full_path;
  HandlersChain handlers;
  NonBlockingFunc non_blocking;
};

// One position between path segments. The route pointers do not own anything: routes_ holds the
// Route objects, which must live as long as the tree. The transparent std::less<> lets statics be
// searched with a string_view without building a string.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  // Set when a "*name" segment follows this node, whereas route is set when a path ends exactly
  // here. Both can be present on one node.
  const Route* catch_all = nullptr;
  std::string catch_all_name;
  const Route* route = nullptr;
};

namespace {

// A bad route ends the process at registration. The views need not end in a NUL byte, hence the
// "%.*s" format with explicit lengths.
[[noreturn]] void BadRoute(std::string_view path, std::string_view why) {
  std::fprintf(stderr, "http: cannot register route %.*s: %.*s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// Needs a path that starts with '/', which AddRoute and Find check first. A trailing slash yields
// a final empty segment: "/a/" gives "a" and "", while "/a" gives only "a", so the two are
// different routes.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Sized once: every request's path is split, some twice (the I/O thread asks first whether
  // its route answers without blocking).
  out.reserve(static_cast<size_t>(std::count(path.begin(), path.end(), '/')));
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Leaves exactly one slash at the joint when at most one is on each side: "/api/" and "/users"
// give "/api/users". An empty relative path returns the base unchanged.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

}  // namespace

// The new group starts with a copy of the parent's handlers, followed by its own. A later Use on
// the parent does not reach it.
RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain handlers) {
  HandlersChain merged = handlers_;
  for (auto& h : handlers) merged.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), std::move(merged));
}

void RouterGroup::Use(HandlerFunc handler) { handlers_.push_back(std::move(handler)); }

// The chain is copied at this moment, so handlers added with Use after this call do not run for
// this route.
void RouterGroup::Handle(std::string_view method, std::string_view relative_path, HandlerFunc handler) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(method, JoinPaths(base_path_, relative_path), std::move(chain));
}

// The predicate is stored with the route and consulted only by ServesWithoutBlocking; ServeHTTP
// runs the chain the same way either way.
void RouterGroup::HandleNonBlocking(std::string_view method, std::string_view relative_path, HandlerFunc handler,
                                    NonBlockingFunc non_blocking) {
  HandlersChain chain = handlers_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(method, JoinPaths(base_path_, relative_path), std::move(chain), std::move(non_blocking));
}

void RouterGroup::Any(std::string_view relative_path, HandlerFunc handler) {
  for (std::string_view m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    Handle(m, relative_path, handler);
  }
}

Engine::Engine(Options options) : RouterGroup(this, "/", {}), options_(options) {}

// Defined here because destroying the owned Node and Route objects needs their complete types.
Engine::~Engine() = default;

// This list is both the start of chains registered later and the chain ServeHTTP runs when no
// route matches. A handler added after some routes therefore misses those routes but still sees
// unmatched requests.
void Engine::Use(HandlerFunc handler) { handlers_.push_back(std::move(handler)); }

void Engine::AddRoute(std::string_view method, std::string path, HandlersChain handlers,
                      NonBlockingFunc non_blocking) {
  if (path.empty() || path.front() != '/') BadRoute(path, "the path must begin with '/'");
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  // The path is copied, not moved, because the segments below are views into it and the error
  // messages still use it.
  auto route = std::make_unique<Route>(Route{path, std::move(handlers), std::move(non_blocking)});
  Node* node = root.get();
  auto segs = Segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      if (i + 1 != segs.size()) BadRoute(path, "a catch-all must end the path");
      if (node->catch_all) BadRoute(path, "a catch-all is already registered here");
      node->catch_all = route.get();
      node->catch_all_name = std::string(seg.substr(1));
      routes_.push_back(std::move(route));
      return;
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) BadRoute(path, "a parameter needs a name");
      // A node has a single parameter child, so routes sharing a position must agree on its name:
      // "/u/:id" and "/u/:id/posts" fit together, "/u/:name/posts" would then abort.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        BadRoute(path, "conflicting parameter names");
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->statics[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->route) BadRoute(path, "the route is already registered");
  node->route = route.get();
  // Moving the unique_ptr leaves the Route where it is, so the pointer just stored in the node
  // stays valid.
  routes_.push_back(std::move(route));
}

namespace {

// Tries the static child, then the parameter, then the catch-all, and backtracks when a branch
// fails. With "/a/b/y" and "/a/:id/x", the path "/a/b/x" first enters "b", finds no "x", returns,
// and matches with id = "b".
template <typename NodeT, typename RouteT>
const RouteT* MatchNode(const NodeT& node, const std::vector<std::string_view>& segs, size_t i,
                        std::vector<std::pair<std::string, std::string>>& params) {
  // Null when the path ends at a mere prefix of longer routes; the callers then go on to their
  // next alternative.
  if (i == segs.size()) return node.route;
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    if (auto* r = MatchNode<NodeT, RouteT>(*it->second, segs, i + 1, params)) return r;
  }
  // A parameter never takes an empty segment, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, std::string(seg));
    if (auto* r = MatchNode<NodeT, RouteT>(*node.param, segs, i + 1, params)) return r;
    // Undoes this level's capture, so a failed branch leaves no parameter behind for the next one.
    params.pop_back();
  }
  if (node.catch_all) {
    std::string rest;
    for (size_t j = i; j < segs.size(); ++j) {
      rest.push_back('/');
      rest.append(segs[j]);
    }
    params.emplace_back(node.catch_all_name, std::move(rest));
    return node.catch_all;
  }
  return nullptr;
}

}  // namespace

const Engine::Route* Engine::Find(const Node& root, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  return MatchNode<Node, Route>(root, Segments(path), 0, params);
}

std::optional<Engine::Match> Engine::Lookup(std::string_view method, std::string_view path) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  const Route* r = Find(*it->second, path, params);
  if (!r) return std::nullopt;
  return Match{r->full_path, std::move(params)};
}

bool Engine::ServesWithoutBlocking(const Request& request) const {
  auto it = trees_.find(request.method);
  if (it == trees_.end()) return false;
  std::vector<std::pair<std::string, std::string>> params;
  const Route* r = Find(*it->second, request.path, params);
  // A route registered without a predicate counts as one that may block.
  return r != nullptr && r->non_blocking && r->non_blocking(request);
}

void Engine::ServeHTTP(RequestContext& c) const {
  const std::string& path = c.Path();
  if (auto it = trees_.find(c.Method()); it != trees_.end()) {
    std::vector<std::pair<std::string, std::string>> params;
    if (const Route* r = Find(*it->second, path, params)) {
      // The context receives a pointer to the route's own chain, not a copy, so the engine must
      // outlive the handling of the request.
      c.SetRoute(&r->handlers, r->full_path, std::move(params));
      c.Next();
      return;
    }
    if (options_.redirect_trailing_slash && c.Method() != "CONNECT" && !path.empty() && path != "/") {
      std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      std::vector<std::pair<std::string, std::string>> ignored;
      // Redirects only if the other spelling has a route under the same method; the captured
      // parameters are not needed. This path returns before the global chain is set, so those
      // handlers do not run for it.
      if (Find(*it->second, other, ignored)) {
        // The raw path keeps the client's escapes; only the slash changes.
        std::string raw = c.Req().target.substr(0, c.Req().target.find('?'));
        if (raw.empty() || raw.front() != '/') raw = path;
        if (raw.back() == '/') {
          raw.pop_back();
        } else {
          raw.push_back('/');
        }
        if (!c.Req().raw_query.empty()) raw += "?" + c.Req().raw_query;
        // 307 makes the client repeat the same method and body, which a 301 does not ensure for
        // requests such as POST.
        c.Redirect(c.Method() == "GET" ? 301 : 307, raw);
        return;
      }
    }
  }
  // No route: the whole global chain runs, then the default answer unless a step wrote one.
  c.SetRoute(&handlers_, "", {});
  // Set before the chain runs, so a handler can see the 404 or replace it. If one changes the
  // status without writing, the last line sends just that status and the headers.
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) {
    c.ResponseHeader().Set("Content-Type", "text/plain");
    c.Write("404 page not found");
    return;
  }
  c.WriteHeaderNow();
}

}  // namespace velka::http
