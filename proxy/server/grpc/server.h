#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/server/grpc/heartbeat_monitor.h"
#include "shared/base/error.h"
#include "shared/logger/logger.h"

namespace agent {
class RegisterRequest;
}
namespace grpc {
class Server;
}
namespace velka::manager {
class AgentLink;
}
namespace velka::models {
struct AgentInfo;
struct AgentCredentials;
}
namespace velka::dto {
struct RegisterRequestPayload;
}

namespace velka::exec {
class Executor;
}

namespace velka::grpcserver {

// Settings of the gRPC server beyond its port, environment and base directory.
struct GRPCServerOptions {
  // The test-agent key id of registration (TEST_AGENT_CID); empty turns the test agent off.
  std::string test_agent_cid;
  // The single DNS name of the server certificate (PROXY_CERT_DNS_NAME).
  std::string cert_dns_name = "velka-proxy";
  // Host part of the listening address; empty means every interface.
  std::string listen_host;
  // A connection that has not completed its TLS handshake by then is closed.
  Duration handshake_timeout = std::chrono::seconds(10);
  // A stream that has not sent its first message by then is ended.
  Duration first_message_timeout = std::chrono::seconds(30);
  HeartbeatMonitorOptions monitor;
};

// The options with the settings read from the environment.
GRPCServerOptions GRPCServerOptionsFromEnvironment();

// The longest key id a registration may name. A key id is 32 characters; the room up to the
// store's key limit is left for the record key's prefix.
inline constexpr size_t kMaxCidLength = 256;
// The cause of a registration refused for its key id alone; the agent gets InvalidArgument.
const Error& ErrInvalidCid();

class AgentServiceImpl;
class QueuedStreams;
class StreamIo;
class Session;

// The agent-facing gRPC server: TLS with the proxy's own CA, registration, and the agents'
// bidirectional streams with their heartbeat monitor.
class GRPCServer {
 public:
  GRPCServer(std::string port, std::shared_ptr<manager::AgentLink> manager, std::string env,
             std::string base_dir, GRPCServerOptions options);
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // Prepares the TLS material, listens and serves; returns when serving ends (after Stop) or
  // when a step fails. Called once.
  Status Start();
  // Ends serving at once: every call ends, the sessions finish, the monitor stops and the
  // executors' threads are joined. Only the first call acts.
  void Stop();

  // Blocks until Start serves (true) or has failed or the server was stopped (false).
  bool WaitServing();
  // The bound port once serving (useful with port "0").
  int Port() const;

  // The registration of one agent: the reply's payload text, or the error the agent gets with
  // status code 2 (InvalidArgument when it carries ErrInvalidCid).
  Result<std::string> Register(const agent::RegisterRequest* request);

 private:
  friend class AgentServiceImpl;
  friend class Session;

  Result<dto::RegisterRequestPayload> getPayload(const agent::RegisterRequest& request);
  Result<models::AgentInfo> prepareAgent(const std::string& agent_id, const std::string& name,
                                         const std::string& hostname, const std::string& agent_public_key,
                                         const std::string& cid);
  Result<models::AgentCredentials> rotateKeys(const std::string& agent_id);
  Status registerAgent(const std::string& agent_id);
  void clearPublicKeyFromUserData(const std::string& public_key);
  bool isTestAgent(const std::string& cid) const;

  // Starts the session of a new stream on the executors (or parks it until the server is
  // ready). `client_certificate` is the stream's verified client certificate (PEM).
  void StartSession(std::shared_ptr<StreamIo> io, std::string client_certificate);
  // Waits until the server may act on calls; false when it is stopping.
  bool WaitReady();
  std::shared_ptr<std::mutex> CidLock(const std::string& cid);
  void ReleaseCidLock(const std::string& cid);

  const std::string port_;
  const std::shared_ptr<manager::AgentLink> manager_;
  const std::string env_;
  const std::string base_dir_;
  const GRPCServerOptions options_;
  const logger::ExtendedLogger logger_;
  std::shared_ptr<ChannelRegistrations> registrations_;
  std::unique_ptr<AgentServiceImpl> service_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Declared before the server: the queue is freed after it.
  std::unique_ptr<QueuedStreams> queued_;
  std::unique_ptr<grpc::Server> server_;
  int bound_port_ = 0;
  bool ready_ = false;
  bool stopping_ = false;
  bool start_done_ = false;
  std::shared_ptr<HeartbeatMonitor> monitor_;

  // Streams' callbacks, dispatch and timers; and the sessions' steps that read or write
  // records or build client stacks, which may block and so run on a bounded pool of their own.
  std::unique_ptr<exec::Executor> io_executor_;
  std::unique_ptr<exec::Executor> work_executor_;
  // Streams that arrived before the stored agents were marked, each to be started (true) or
  // refused; guarded by mu_.
  std::vector<std::function<void(bool)>> parked_;

  std::mutex cid_mu_;
  struct CidEntry {
    std::shared_ptr<std::mutex> mu;
    int users = 0;
  };
  std::map<std::string, CidEntry> cid_locks_;
};

// Builds the server; gRPC's own log lines go to the structured logger from now on.
std::unique_ptr<GRPCServer> NewGRPCServer(std::string port, std::shared_ptr<manager::AgentLink> manager,
                                          std::string env, std::string base_dir,
                                          GRPCServerOptions options = GRPCServerOptionsFromEnvironment());

}  // namespace velka::grpcserver
