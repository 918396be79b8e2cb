#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/config/config.h"
#include "proxy/storage/storage.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/nats/server/server.h"

namespace prometheus {
class Registry;
}
namespace velka::kvstore {
class Driver;
}
namespace velka::exec {
class Executor;
}
namespace velka::manager {
class Manager;
}
namespace velka::http {
class HTTPServer;
}
namespace velka::grpcserver {
class GRPCServer;
}
namespace velka::metricsserver {
class Server;
}
namespace velka::metrics {
class HTTPMetrics;
}

namespace velka::app {

// The input of SetupNATSServer; limits of 0 leave the embedded server's own defaults.
struct NATSSettings {
  int Port = 0;
  int HTTPPort = 0;  // the monitoring port, only when > 0
  std::string DataDir;
  int64_t MaxMemory = 0;
  int64_t MaxStorage = 0;
};

// The embedded server's options for the settings, in the order SetupNATSServer applies them.
std::vector<nats::ConfigOption> NATSOptions(const NATSSettings& settings);
// The embedded NATS server "local-nats", started, with its bucket "dapr-state".
Result<std::unique_ptr<nats::Server>> SetupNATSServer(const NATSSettings& settings);

// The record storage that the configuration selects: its kind and settings.
struct StorageChoice {
  storage::StorageType kind;
  storage::Settings settings;
};
// The kind and settings for NewStorage, or the refusal of an incomplete configuration.
Result<StorageChoice> ChooseStorage(const config::ProxyConfig& cfg);

// Marks the end of one server thread, so that shutdown can wait for it.
class ThreadDone {
 public:
  void Set();
  // True when set before `timeout` passed.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The running proxy: the embedded NATS server, the agent manager and the three servers, each
// serving on a thread of its own. Made by SetupProxy; Cleanup (also run on destruction) stops
// everything in order and joins the threads.
class ProxyServer {
 public:
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // The shutdown sequence; components that were never made are skipped. Runs once.
  void Cleanup();

 private:
  friend Result<std::unique_ptr<ProxyServer>> SetupProxy(const config::ProxyConfig& cfg);
  struct NatsConnection;
  ProxyServer();

  std::unique_ptr<nats::Server> natsServer;
  // Runs the agent-side work (watch streams, their timers): stopped last, after everything
  // that posts to it.
  std::shared_ptr<exec::Executor> agentExecutor;
  std::shared_ptr<manager::Manager> manager;
  std::unique_ptr<http::HTTPServer> httpServer;
  std::unique_ptr<grpcserver::GRPCServer> grpcServer;
  std::unique_ptr<metricsserver::Server> metricsServer;
  Context::CancelFunc cancelFunc;

  // What the process would leave to the system at exit, released here after the sequence:
  // start-up's client connection and the key-value driver on it, the metrics registry.
  std::unique_ptr<NatsConnection> natsConnection;
  std::shared_ptr<kvstore::Driver> kvDriver;
  std::shared_ptr<prometheus::Registry> registry;
  std::shared_ptr<metrics::HTTPMetrics> httpMetrics;

  std::jthread metricsThread;
  std::jthread grpcThread;
  std::jthread httpThread;
  ThreadDone httpDone;
  // Set once Cleanup began: a gRPC start that the stop cut short is not a failure.
  std::atomic<bool> stopping{false};
  bool cleaned = false;
};

// Raises the soft open-file limit to the hard limit, so that the HTTP connection cap rather than
// a low inherited default bounds the connections; logs both values. Returns the soft limit now
// in force (unchanged when raising fails, with a warning).
uint64_t RaiseOpenFileLimit();

// Builds every component in order and starts the three server threads; on a failure undoes
// what it built (nothing is left running) and returns the error.
Result<std::unique_ptr<ProxyServer>> SetupProxy(const config::ProxyConfig& cfg);

// The process entry: logging, configuration, SetupProxy, the wait for SIGINT or SIGTERM and
// Cleanup. Returns the exit status.
int Main();

}  // namespace velka::app
