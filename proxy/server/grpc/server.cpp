#include "proxy/server/grpc/server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include "proto/agent.grpc.pb.h"
#include "proxy/manager/agent_link.h"
#include "proxy/server/grpc/certificates.h"
#include "proxy/server/grpc/interceptors.h"
#include "proxy/server/grpc/queued_streams.h"
#include "proxy/server/grpc/session.h"
#include "proxy/server/grpc/stats.h"
#include "shared/executor/executor.h"
#include "shared/grpcutil/message_size.h"

namespace velka::grpcserver {

namespace {

// One thread drives every agent stream's reads and writes: each completion only hands the
// message on (a reply to its waiting request, anything else to the stream's strand), and with a
// single thread polling no completion is passed from one gRPC thread to another.
constexpr int kQueueThreads = 1;

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// gRPC's own diagnostics become entries of the structured logger.
void GRPCLogToLogger(gpr_log_func_args* args) {
  static const logger::ExtendedLogger log = logger::GetLogger("grpc");
  const char* msg = args->message != nullptr ? args->message : "";
  const char* file = args->file != nullptr ? args->file : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      log.Debug(msg, "file", file, "line", args->line);
      break;
    case GPR_LOG_SEVERITY_INFO:
      log.Info(msg, "file", file, "line", args->line);
      break;
    default:
      log.Error(msg, "file", file, "line", args->line);
      break;
  }
}

void RedirectGRPCLogs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(GRPCLogToLogger); });
}

// A channel argument holds an int; longer durations are cut to its range, never to zero.
int ClampedMillis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

GRPCServerOptions GRPCServerOptionsFromEnvironment() {
  GRPCServerOptions options;
  options.test_agent_cid = EnvValue("TEST_AGENT_CID");
  if (auto name = EnvValue("PROXY_CERT_DNS_NAME"); !name.empty()) options.cert_dns_name = name;
  return options;
}

// The agent service: Register synchronously (it does blocking work), the two streams on a
// completion queue that our own thread drives (QueuedStreams). With no callback method gRPC
// starts none of its own threads for the callback API: a message read, matched to its waiting
// request and handed on takes no hop between gRPC's threads.
class AgentServiceImpl final
    : public agent::AgentService::WithAsyncMethod_BiDirectionalConnect<
          agent::AgentService::WithAsyncMethod_StreamMessages<agent::AgentService::Service>> {
 public:
  explicit AgentServiceImpl(GRPCServer& server)
      : server_(server),
        unary_auth_(UnaryAuthInterceptor(server.logger_)),
        stream_auth_(StreamAuthInterceptor(server.logger_)) {}

  grpc::Status Register(grpc::ServerContext* ctx, const agent::RegisterRequest* request,
                        agent::RegisterResponse* response) override {
    return unary_auth_(PeerOf(*ctx), kRegisterMethod, [&]() -> grpc::Status {
      if (!server_.WaitReady()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping");
      auto payload = server_.Register(request);
      if (!payload) {
        const auto code = Is(payload.error(), ErrInvalidCid()) ? grpc::StatusCode::INVALID_ARGUMENT
                                                               : grpc::StatusCode::UNKNOWN;
        return grpc::Status(code, payload.error().Message());
      }
      response->set_payload(std::move(*payload));
      return grpc::Status::OK;
    });
  }

  // Runs on the queue's thread for each new agent stream: the stream authorisation, then the
  // session over the call.
  grpc::Status OnCall(grpc::ServerContext& ctx, const QueuedStreams::MakeIo& make_io) {
    const CallPeer peer = PeerOf(ctx);
    return stream_auth_(peer, kBiDirectionalConnectMethod, [&] {
      server_.StartSession(make_io(server_.io_executor_->MakeStrand()), peer.certificate_pem);
      return grpc::Status::OK;
    });
  }

  // The status every StreamMessages call ends with.
  grpc::Status StreamMessagesStatus(grpc::ServerContextBase& ctx) {
    return stream_auth_(PeerOf(ctx), kStreamMessagesMethod, [] {
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    });
  }

 private:
  GRPCServer& server_;
  AuthInterceptor unary_auth_;
  AuthInterceptor stream_auth_;
};

GRPCServer::GRPCServer(std::string port, std::shared_ptr<manager::AgentLink> manager, std::string env,
                       std::string base_dir, GRPCServerOptions options)
    : port_(std::move(port)),
      manager_(std::move(manager)),
      env_(std::move(env)),
      base_dir_(std::move(base_dir)),
      options_(std::move(options)),
      logger_(logger::GetLogger("proxy.server.grpc")),
      registrations_(std::make_shared<ChannelRegistrations>()),
      io_executor_(std::make_unique<exec::Executor>()),
      work_executor_(std::make_unique<exec::Executor>(2 * std::max(1u, std::thread::hardware_concurrency()))) {
  service_ = std::make_unique<AgentServiceImpl>(*this);
}

GRPCServer::~GRPCServer() { Stop(); }

std::unique_ptr<GRPCServer> NewGRPCServer(std::string port, std::shared_ptr<manager::AgentLink> manager,
                                          std::string env, std::string base_dir, GRPCServerOptions options) {
  RedirectGRPCLogs();
  return std::make_unique<GRPCServer>(std::move(port), std::move(manager), std::move(env), std::move(base_dir),
                                      std::move(options));
}

Status GRPCServer::Start() {
  auto fail = [this](Error err) -> Status {
    {
      std::lock_guard lk(mu_);
      start_done_ = true;
    }
    cv_.notify_all();
    return Fail(std::move(err));
  };

  logger::StdLog("Attempting to start gRPC server with TLS...");
  const TLSPaths paths = ResolveTLSPaths(base_dir_, true);
  logger::StdLogf("Using TLS paths: CA cert={}, CA key={}, server cert={}, server key={}", paths.ca_cert,
                  paths.ca_key, paths.server_cert, paths.server_key);

  const std::string cert_dir = std::filesystem::path(paths.ca_cert).parent_path().string();
  if (auto st = CreatePrivateDirectories(cert_dir); !st) {
    logger::StdLogf("FATAL: Failed to create directory for certificates {}: {}", cert_dir, st.error().Message());
    return fail(Wrap(st.error(), "failed to create certificate directory"));
  }

  bool new_ca = false;
  if (FileMissing(paths.ca_cert) || FileMissing(paths.ca_key)) {
    logger::StdLog("CA certificate or key does not exist, generating new root CA");
    if (auto st = generateAndSaveRootCA(paths.ca_cert, paths.ca_key); !st) {
      logger::StdLogf("FATAL: Failed to generate root CA: {}", st.error().Message());
      return fail(Wrap(st.error(), "failed to generate root CA"));
    }
    logger::StdLog("Successfully generated and saved root CA certificate and key");
    new_ca = true;
  }

  // A server certificate signed by a CA that was just replaced would be refused by every agent
  // that trusts the new CA, so it is made anew with the CA.
  if (new_ca || FileMissing(paths.server_cert) || FileMissing(paths.server_key)) {
    if (new_ca && !FileMissing(paths.server_cert) && !FileMissing(paths.server_key)) {
      logger::StdLog("A new root CA was generated, generating new server certificate");
    } else {
      logger::StdLog("Server certificate or key does not exist, generating new server certificate");
    }
    if (auto st = generateAndSaveServerCert(paths.server_cert, paths.server_key, paths.ca_cert, paths.ca_key,
                                            options_.cert_dns_name);
        !st) {
      logger::StdLogf("FATAL: Failed to generate server certificate: {}", st.error().Message());
      return fail(Wrap(st.error(), "failed to generate server certificate"));
    }
    logger::StdLog("Successfully generated and saved server certificate and key");
  }

  auto server_cert = ReadFile(paths.server_cert);
  auto server_key = server_cert ? ReadFile(paths.server_key) : Result<std::string>(Fail(server_cert.error()));
  if (!server_cert || !server_key) {
    const Error& cause = !server_cert ? server_cert.error() : server_key.error();
    logger::StdLogf("FATAL: Failed to load server certificate/key from paths ({}, {}): {}", paths.server_cert,
                    paths.server_key, cause.Message());
    return fail(Wrap(cause, "failed to load server certificate/key"));
  }
  logger::StdLog("Successfully loaded server certificate and key");

  auto ca_pem = ReadFile(paths.ca_cert);
  if (!ca_pem) return fail(Wrap(ca_pem.error(), "failed to read CA certificate for client auth"));
  if (CountPEMCertificates(*ca_pem) == 0) return fail(Error("failed to append CA certificate to client CA pool"));
  logger_.Info("Successfully loaded and parsed CA certificate for client authentication.", "path", paths.ca_cert);

  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = *ca_pem;
  tls.pem_key_cert_pairs.push_back({*server_key, *server_cert});
  auto creds = grpc::SslServerCredentials(tls);

  if (options_.test_agent_cid.empty() == false && env_ == "development") {
    logger_.Warn("Test-agent registration is enabled: unencrypted registrations are accepted for its key id");
  }

  grpc::ServerBuilder builder;
  const std::string host = options_.listen_host.empty() ? "[::]" : options_.listen_host;
  int selected_port = 0;
  builder.AddListeningPort(host + ":" + port_, creds, &selected_port);
  // Without this a second proxy could bind the same port and take a share of the agents'
  // connections to a CA they do not trust.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // A peer that opens a connection and never completes the handshake does not keep it.
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, ClampedMillis(options_.handshake_timeout));
  for (auto& option : grpcutil::ServerMessageSizeOptions()) builder.SetOption(std::move(option));
  // Registration is the one call served on gRPC's own pool, which grows with concurrent
  // registrations and afterwards keeps up to this many idle threads waiting for the next one:
  // one is enough, the pool still grows whenever registrations come together.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 1);
  builder.RegisterService(service_.get());
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  if (auto stats = NewStatsInterceptorFactory()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
    creators.push_back(std::move(stats));
    builder.experimental().SetInterceptorCreators(std::move(creators));
  }

  std::unique_lock lk(mu_);
  if (stopping_) {
    lk.unlock();
    return fail(Error("server stopped before it started"));
  }
  server_ = builder.BuildAndStart();
  if (!server_ || selected_port == 0) {
    server_.reset();
    lk.unlock();
    return fail(Errorf("failed to listen on port {}: {}", port_, "address unavailable or in use"));
  }
  bound_port_ = selected_port;
  auto* svc = service_.get();
  QueuedStreams::RefusedMethod refused;
  refused.request = [svc](grpc::ServerContext* ctx, QueuedStreams::TransportCall* call, grpc::ServerCompletionQueue* q,
                          void* tag) { svc->RequestStreamMessages(ctx, call, q, q, tag); };
  refused.status = [svc](grpc::ServerContext& ctx) { return svc->StreamMessagesStatus(ctx); };
  queued_ = std::make_unique<QueuedStreams>(
      std::move(cq),
      [svc](grpc::ServerContext* ctx, QueuedStreams::Call* call, grpc::ServerCompletionQueue* q, void* tag) {
        svc->RequestBiDirectionalConnect(ctx, call, q, q, tag);
      },
      [svc](grpc::ServerContext& ctx, const QueuedStreams::MakeIo& make_io) { return svc->OnCall(ctx, make_io); },
      kQueueThreads, std::move(refused));
  queued_->Start();
  lk.unlock();

  // Calls that arrived meanwhile wait in WaitReady until the stored agents are marked.
  manager_->ReportAllDisconnected();
  logger_.Info("gRPC server with mTLS interceptors listening", "port", port_);

  lk.lock();
  if (!stopping_) {
    monitor_ = std::make_shared<HeartbeatMonitor>(manager_, manager_, registrations_, options_.monitor);
    // The checks read every record and may block: they run on the work pool.
    monitor_->Start(work_executor_->MakeStrand());
  }
  ready_ = !stopping_;
  start_done_ = true;
  grpc::Server* server = server_.get();
  std::vector<std::function<void(bool)>> parked;
  parked.swap(parked_);
  const bool start_parked = ready_;
  lk.unlock();
  cv_.notify_all();
  for (auto& p : parked) p(start_parked);

  server->Wait();
  return Ok();
}

void GRPCServer::Stop() {
  grpc::Server* server = nullptr;
  std::vector<std::function<void(bool)>> parked;
  {
    std::lock_guard lk(mu_);
    // A second Stop waits for nothing more.
    if (stopping_) return;
    stopping_ = true;
    server = server_.get();
    parked.swap(parked_);
  }
  cv_.notify_all();
  for (auto& p : parked) p(false);
  // Ends every call at once. The queue then waits until every stream's call is done, which
  // needs each session to have finished its call on the executors, and drains what is left.
  if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
  QueuedStreams* queued = nullptr;
  {
    std::lock_guard lk(mu_);
    queued = queued_.get();
  }
  // The queue goes after the server's Shutdown and is freed only after the server itself.
  if (queued) queued->Stop();
  std::shared_ptr<HeartbeatMonitor> monitor;
  {
    std::lock_guard lk(mu_);
    monitor = std::move(monitor_);
  }
  if (monitor) monitor->Stop();
  io_executor_->Stop();
  work_executor_->Stop();
}

bool GRPCServer::WaitServing() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return start_done_ || stopping_; });
  return ready_ && !stopping_;
}

bool GRPCServer::WaitReady() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ready_ || stopping_; });
  return !stopping_;
}

int GRPCServer::Port() const {
  std::lock_guard lk(mu_);
  return bound_port_;
}

void GRPCServer::StartSession(std::shared_ptr<StreamIo> io, std::string client_certificate) {
  // Replies come only while their stream is open, and the executors stop after every stream
  // has ended.
  SessionSettings settings{std::move(client_certificate), options_.first_message_timeout,
                           [ex = work_executor_.get()](std::function<void()> fn) { ex->Post(std::move(fn)); }};
  auto work = work_executor_->MakeStrand();
  std::unique_lock lk(mu_);
  if (stopping_) {
    lk.unlock();
    io->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
    return;
  }
  if (!ready_) {
    parked_.push_back([this, io = io, work, settings = std::move(settings)](bool start) mutable {
      if (start) {
        grpcserver::StartSession(*manager_, *manager_, registrations_, io, work, std::move(settings));
      } else {
        io->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is stopping"));
      }
    });
    return;
  }
  lk.unlock();
  grpcserver::StartSession(*manager_, *manager_, registrations_, io, work, std::move(settings));
}

}  // namespace velka::grpcserver
