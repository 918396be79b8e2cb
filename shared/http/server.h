#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/http/request.h"

namespace velka::http {

class Engine;

// The error that Serve returns once Shutdown has begun ("http: Server closed").
const Error& ErrServerClosed();

// Limits of the connection engine.
struct ServerOptions {
  // Request threads: kept at least, and at most at once (further requests wait for one).
  size_t min_workers = 4;
  size_t max_workers = 4096;
  // The request line and header fields together; a larger head is answered 431.
  size_t max_header_bytes = 1 << 20;
  // A larger request body is answered 413 without being kept.
  uint64_t max_body_bytes = uint64_t{8} << 20;
  // Open connections at most; at the cap new clients wait in the listen backlog until one
  // closes. 0: half the process's soft open-file limit, at most 10,000.
  size_t max_connections = 0;
  // From a connection's accept, or from the first byte of a later request, until its header
  // is complete.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // A kept-alive connection between requests, and a request body that makes no progress.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // Sees each request that announces a body (without that body) and says whether the body may
  // be read. When it says no, the request is served with an empty body and the connection is
  // closed after the answer. Unset: every body is read. Runs on an I/O thread: must be quick.
  std::function<bool(const Request& head)> may_read_body;
};

// An HTTP/1.1 server without TLS that hands every request to an Engine on a request thread
// of its own, so handlers may block; a request whose route says it never blocks
// (Engine::ServesWithoutBlocking) is served on the I/O thread that read it. The time limits of ServerOptions apply to reading
// requests only: answers being written and event streams are never cut.
class Server {
 public:
  // `address` is "host:port" or ":port" (every interface); the engine must outlive the server.
  Server(std::string address, const Engine* engine, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends serving if still running and joins every thread (request threads included).
  ~Server();

  // Opens the listener; a failure (a port in use, a bad address) is returned at once.
  // ErrServerClosed when Shutdown came first.
  Status Listen();
  // Serves until Shutdown begins, then returns ErrServerClosed.
  Status Serve();
  Status ListenAndServe();

  // Stops accepting, ends the open event streams (cancels their Contexts), then waits for the
  // active requests until the Context's deadline and closes every connection. Returns the
  // Context's error (ErrDeadlineExceeded) when requests were still running; their Contexts
  // are cancelled then. Before Listen it only marks the server closed.
  Status Shutdown(const Context& ctx);

  // The bound port once listening, else 0.
  int Port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velka::http
