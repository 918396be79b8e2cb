/*
 * Builds the proxy's parts in the order of their dependencies, runs its three servers on threads
 * of their own and takes everything down again. SetupProxy starts the NATS server, connects to it
 * and makes the key-value driver, then hands these to a ProxyServer and adds storage, manager,
 * metrics, gRPC and HTTP. Cleanup stops the servers first, then the manager, then the driver and
 * its connection, then NATS, and the agent executor last. A server that fails on its thread, or
 * the final loss of NATS, ends the process without Cleanup.
 */
#include "proxy/app/proxy_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <nats/nats.h>
#include <prometheus/registry.h>

#include "proxy/agent/client/client_manager.h"
#include "proxy/manager/manager.h"
#include "proxy/server/grpc/server.h"
#include "proxy/server/http/http_server.h"
#include "shared/executor/executor.h"
#include "shared/http/router.h"
#include "shared/http/server.h"
#include "shared/kvstore/jetstream.h"
#include "shared/logger/logger.h"
#include "shared/metrics/http_metrics.h"
#include "shared/metrics/metrics.h"
#include "shared/metrics/otel.h"
#include "shared/metricsserver/server.h"
#include "shared/nats/connection.h"

namespace velka::app {
namespace {

// Given to the HTTP and the metrics shutdown separately, so the two waits can add up.
constexpr auto kGracefulShutdown = std::chrono::seconds(5);

// A part the process cannot run without has failed for good: the process ends at once, from
// the thread that saw it, after that thread logged why (the logger writes straight to its
// descriptor). _exit, so that no static destructor races the threads still running. The NATS
// child dies with the process.
[[noreturn]] void EndProcess() {
  // _exit does not flush the buffers of stdio, so pending output is written here.
  std::fflush(nullptr);
  ::_exit(1);
}

// Runs on the thread of the server that failed. Cleanup is no option there, since it joins that
// same thread.
[[noreturn]] void EndProcessAfterServerFailure(std::string_view server, const Error& err) {
  logger::StdLogf("Failed to start {} server: {}", server, err.Message());
  EndProcess();
}

// The NATS child died and could not be brought back: the records and caches are gone with it.
[[noreturn]] void EndProcessAfterStorageLoss(const Error& err) {
  logger::GetLogger().Error("NATS server is down for good, exiting", "error", err);
  EndProcess();
}

}  // namespace

// Returns 0 when the limit cannot be read at all, which also skips the attempt to raise it.
uint64_t RaiseOpenFileLimit() {
  // RLIM_INFINITY is a very large number; the empty optional keeps it from being logged as if it
  // were a real limit.
  auto limit_value = [](rlim_t v) -> std::optional<uint64_t> {
    if (v == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(v);
  };
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger::GetLogger().Warn("Could not read the open-file limit", "error", std::string_view(std::strerror(errno)));
    return 0;
  }
  // Kept because rl is overwritten after a successful raise. With an inherited 1024 and a hard
  // limit of 4096, the log shows soft 4096, hard 4096 and inherited_soft 1024.
  const rlim_t before = rl.rlim_cur;
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      logger::GetLogger().Warn("Could not raise the open-file limit", "soft", limit_value(rl.rlim_cur), "hard",
                   limit_value(rl.rlim_max), "error", std::string_view(std::strerror(errno)));
      return static_cast<uint64_t>(rl.rlim_cur);
    }
    rl = raised;
  }
  logger::Info("Open-file limit", "soft", limit_value(rl.rlim_cur), "hard", limit_value(rl.rlim_max),
               "inherited_soft", limit_value(before));
  return static_cast<uint64_t>(rl.rlim_cur);
}

// Owns the raw client handle, which stays null until SetupProxy has connected. The key-value
// driver works on the same handle, so the driver has to be released first.
struct ProxyServer::NatsConnection {
  ::natsConnection* nc = nullptr;
  ~NatsConnection() {
    if (nc != nullptr) {
      natsConnection_Close(nc);
      natsConnection_Destroy(nc);
    }
  }
};

void ThreadDone::Set() {
  {
    // Changing the flag under the lock keeps a waiter from missing the notification between its
    // check of the flag and its sleep.
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ThreadDone::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate absorbs spurious wake-ups and makes a wait after Set return true at once. The
  // flag is never cleared, so one object serves one thread run.
  return cv_.wait_for(lk, timeout, [&] { return done_; });
}

std::vector<nats::ConfigOption> NATSOptions(const NATSSettings& settings) {
  std::vector<nats::ConfigOption> opts;
  opts.push_back(nats::WithPort(settings.Port));
  if (settings.HTTPPort > 0) opts.push_back(nats::WithHTTPPort(settings.HTTPPort));
  if (!settings.DataDir.empty()) opts.push_back(nats::WithDataDir(settings.DataDir));
  // One option carries both limits, so a limit left at 0 is passed as 0 as soon as the other is
  // set.
  if (settings.MaxMemory > 0 || settings.MaxStorage > 0) {
    opts.push_back(nats::WithJetStreamConfig(settings.MaxMemory, settings.MaxStorage));
  }
  return opts;
}

Result<std::unique_ptr<nats::Server>> SetupNATSServer(const NATSSettings& settings) {
  return nats::SetupServer("local-nats", NATSOptions(settings));
}

Result<StorageChoice> ChooseStorage(const config::ProxyConfig& cfg) {
  // The match is exact: any other spelling, such as "Dapr", goes on to the component storage
  // below.
  if (cfg.StorageType == storage::StorageTypeDapr) {
    if (cfg.DaprStoreName.empty()) return Fail("DAPR_STORE_NAME must be set when using Dapr storage");
    return StorageChoice{std::string(storage::StorageTypeDapr), {{"storeName", cfg.DaprStoreName}}};
  }
  storage::Settings settings{
      {"storeType", cfg.StateStorage},   {"connectionString", cfg.MySQLConnString},
      {"tableName", cfg.TableName},      {"tablePrefix", cfg.TablePrefix},
      {"timeout", cfg.Timeout},          {"keyPrefix", cfg.DaprAppID + "||"},
  };
  if (cfg.StateStorage == "jetstream") {
    settings["natsURL"] = "nats://localhost:" + std::to_string(cfg.NatsPort);
    settings["bucket"] = "dapr-state";
  }
  // Every store type except jetstream needs the connection string, and an empty store type is no
  // exception.
  if (cfg.StateStorage != "jetstream" && cfg.MySQLConnString.empty()) {
    return Fail("MYSQL_CONNECTION_STRING must be set when using MySQL storage");
  }
  return StorageChoice{std::string(storage::StorageTypeComponent), std::move(settings)};
}

ProxyServer::ProxyServer() = default;

ProxyServer::~ProxyServer() { Cleanup(); }

void ProxyServer::Cleanup() {
  // Main calls Cleanup and then destroys the object, which calls it again; the flag turns the
  // second call into nothing. It is a plain bool, so two threads must not call this at once.
  if (cleaned) return;
  cleaned = true;
  // Set before the gRPC server is stopped, because its thread reads the flag when Start returns an
  // error.
  stopping = true;

  if (cancelFunc) cancelFunc();

  if (httpServer) {
    logger::StdLog("Shutting down HTTP server...");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kGracefulShutdown);
    if (auto st = httpServer->Shutdown(ctx); !st) logger::StdLogf("HTTP server shutdown error: {}", st.error().Message());
    // A shutdown that came before Start made its underlying server found nothing to stop;
    // the server is shut down again once it exists, so that the thread can end.
    while (!httpDone.WaitFor(std::chrono::milliseconds(50))) (void)httpServer->Shutdown(ctx);
    // Cancelled only now because the repeated shutdown calls above still use the context. That
    // loop ends when the HTTP thread sets httpDone, not when the deadline passes.
    cancel();
    if (httpThread.joinable()) httpThread.join();
    // Destroying the server joins its request threads, so no handler outlives the manager.
    httpServer.reset();
  }

  if (grpcServer) {
    logger::StdLog("Shutting down gRPC server...");
    grpcServer->Stop();
    // The thread holds a plain pointer to the server, so it must have ended before the server is
    // destroyed.
    if (grpcThread.joinable()) grpcThread.join();
    grpcServer.reset();
  }

  if (metricsServer) {
    logger::StdLog("Shutting down metrics server...");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kGracefulShutdown);
    if (auto st = metricsServer->Shutdown(ctx); !st) {
      logger::StdLogf("Metrics server shutdown error: {}", st.error().Message());
    }
    cancel();
    if (metricsThread.joinable()) metricsThread.join();
    metricsServer.reset();
  }

  // By now no server can hand the manager new requests.
  if (manager) {
    logger::StdLog("Shutting down manager...");
    manager->Stop(Context::Background());
  }

  // Nothing uses the manager, the key-value driver or the client connections any more. They
  // are released while the NATS server still runs: a client whose server is gone waits out its
  // reconnection pause before it closes.
  manager.reset();
  httpMetrics.reset();
  kvDriver.reset();
  natsConnection.reset();

  if (natsServer) {
    logger::StdLog("Shutting down NATS server...");
    natsServer->Stop();
    natsServer.reset();
  }
  registry.reset();
  // Null when set-up failed before the executor was made, for example on a refused storage choice.
  if (agentExecutor) agentExecutor->Stop();
  agentExecutor.reset();
}

Result<std::unique_ptr<ProxyServer>> SetupProxy(const config::ProxyConfig& cfg) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  auto nats_server = SetupNATSServer(
      NATSSettings{.Port = cfg.NatsPort, .HTTPPort = cfg.NatsMonitoringPort, .DataDir = cfg.NatsDataDir});
  // Until the ProxyServer exists, each failure path has to undo the earlier steps by hand; later
  // ones go through the fail helper.
  if (!nats_server) {
    cancel();
    return Fail(Errorf("failed to setup NATS server: {}", nats_server.error().Message()));
  }
  (*nats_server)->OnRestartFailure(EndProcessAfterStorageLoss);

  auto conn = std::make_unique<ProxyServer::NatsConnection>();
  auto nc = nats::Connect((*nats_server)->GetConnectURL(), "kvstore");
  if (!nc) {
    cancel();
    conn.reset();
    (*nats_server)->Stop();
    return Fail(Wrap(nc.error(), "failed to connect to NATS"));
  }
  conn->nc = *nc;

  auto driver = kvstore::NewJetStreamDriver(conn->nc);
  if (!driver) {
    cancel();
    // The client is closed while its server still runs, the same order that Cleanup keeps.
    conn.reset();
    (*nats_server)->Stop();
    return Fail(Wrap(driver.error(), "failed to create JetStream driver"));
  }

  // The constructor is private and open to this function only as a friend, so make_unique cannot
  // call it.
  std::unique_ptr<ProxyServer> ps(new ProxyServer());
  ps->natsServer = std::move(*nats_server);
  ps->cancelFunc = cancel;
  ps->natsConnection = std::move(conn);
  ps->kvDriver = *driver;
  // Works with a partly built proxy because Cleanup skips the parts that are still null.
  auto fail = [&ps](Error err) -> Result<std::unique_ptr<ProxyServer>> {
    ps->Cleanup();
    return Fail(std::move(err));
  };

  auto choice = ChooseStorage(cfg);
  if (!choice) return fail(choice.error());
  auto store = storage::NewStorage(choice->kind, choice->settings);
  if (!store) return fail(Errorf("failed to initialize storage: {}", store.error().Message()));

  // Made before the client options, since the informers of all agent clients created by the
  // factory get this executor.
  ps->agentExecutor = std::make_shared<exec::Executor>();
  agentclient::ClientManagerOptions client_opts;
  client_opts.informer.executor = ps->agentExecutor;
  ps->manager =
      manager::NewManager(*store, cfg, ps->kvDriver, agentclient::NewClientManagerFactory(*store, client_opts));
  ps->manager->InitializeClient();

  ps->registry = std::make_shared<prometheus::Registry>();
  metrics::MustRegister(*ps->registry);
  if (auto provider = metrics::SetupPrometheusProvider(*ps->registry); !provider) {
    return fail(Wrap(provider.error(), "setup metrics provider"));
  }

  ps->httpMetrics = metrics::NewHTTPMetrics(*ps->registry);
  ps->metricsServer = metricsserver::Server::New(cfg.MetricsPort, ps->registry);
  // Cleanup joins this thread before it destroys the server behind the plain pointer.
  ps->metricsThread = std::jthread([server = ps->metricsServer.get()] {
    if (auto st = server->Start(Context::Background()); !st) EndProcessAfterServerFailure("metrics", st.error());
  });

  ps->grpcServer = grpcserver::NewGRPCServer(cfg.GRPCPort, ps->manager, cfg.Env, cfg.BaseDir);
  // The reference to the flag stays valid when the unique_ptr is returned, since the ProxyServer
  // itself does not move.
  ps->grpcThread = std::jthread([server = ps->grpcServer.get(), &stopping = ps->stopping] {
    // A stop that came before the listener existed ends Start with an error of its own.
    if (auto st = server->Start(); !st && !stopping) EndProcessAfterServerFailure("gRPC", st.error());
  });

  // Receives the manager as a plain pointer, without a share in it, so the HTTP server must be
  // destroyed before the manager is released.
  ps->httpServer = http::NewHTTPServer(cfg.HTTPPort, ps->manager.get(), cfg.JWTSecret,
                                       std::make_unique<http::Engine>(), cfg.Env, ps->httpMetrics);
  ps->httpServer->SetServerOptions(
      http::ServerOptions{.max_body_bytes = cfg.HTTPMaxBodyBytes, .max_connections = cfg.HTTPMaxConnections});
  logger::StdLogf("Starting HTTP server on :{}", cfg.HTTPPort);
  // ErrServerClosed is the normal end of a shutdown. Every path that does not end the process must
  // reach done.Set, because Cleanup keeps waiting for it.
  ps->httpThread = std::jthread([server = ps->httpServer.get(), &done = ps->httpDone, ctx] {
    auto st = server->Start(ctx);
    if (!st && !Is(st.error(), http::ErrServerClosed())) EndProcessAfterServerFailure("HTTP", st.error());
    done.Set();
  });

  // Success means that the threads were started, not that the ports are bound: a server that
  // cannot start reports it later on its own thread and ends the process.
  return ps;
}

}  // namespace velka::app
