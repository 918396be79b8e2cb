#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "shared/base/error.h"

namespace velka::nats {

// Settings of the proxy's own NATS server. The last nine fields are kept for completeness and
// read by nothing.
struct ServerConfig {
  std::string Name;
  std::string Host = "127.0.0.1";
  int Port = 4222;
  int HTTPPort = 0;  // monitoring port, only when > 0
  std::string DataDir = "./data/nats";
  bool Debug = false;
  bool Trace = false;
  int64_t LogSizeLimit = 104857600;
  int64_t LogMaxFiles = 3;
  bool JetStream = true;
  int64_t MaxMemory = 1073741824;
  int64_t MaxStorage = 10737418240;
  std::string StoreDir;
  std::string ClusterName;
  std::string DurableName;
  std::string StreamName;
  std::string Subject;
  int64_t MaxMsgs = 0;
  int64_t MaxAge = 0;
  int Replicas = 0;
  std::string RetainPolicy;

  // "nats://<Host>:<Port>"
  std::string GetServerURL() const;
  // The JetStream store directory: DataDir joined with "jetstream".
  std::string GetJetStreamConfig() const;
};

// The record with its field names, as the creation log line shows it.
std::string FormatConfig(const ServerConfig& config);

// Changes a ServerConfig in place.
using ConfigOption = std::function<void(ServerConfig&)>;

ConfigOption WithPort(int port);
ConfigOption WithHTTPPort(int port);
ConfigOption WithDataDir(std::string dir);
ConfigOption WithJetStreamConfig(int64_t max_memory, int64_t max_storage);

// The defaults with `name`, then each option in order (a later one overrides an earlier one).
std::shared_ptr<ServerConfig> NewDefaultConfig(std::string name, const std::vector<ConfigOption>& opts = {});

// How long a dead child may take to come back before the server gives up on it.
inline constexpr std::chrono::milliseconds kRestartLimit{30000};
// Called with the reason when the child could not be restarted.
using RestartFailureHandler = std::function<void(const Error&)>;

// The proxy's NATS server: the Debian `nats-server` binary run as a supervised child process
// on the loopback address, from a configuration file generated for it.
//
// A child that dies without being asked to is restarted on the same data directory and ports,
// after 100 ms and then at doubling intervals of up to 2 s; the death is logged at ERROR, the
// return at INFO. Clients that reconnect on their own find their server and its store again.
//
// The child lives in its own process group (a terminal's Ctrl-C reaches only the proxy) and
// gets SIGTERM when the thread that forked it ends. That thread is the Server's own supervisor
// thread, which forks every run and ends only after the last one, so the child dies with the
// proxy whichever thread called Start, also when the proxy is killed outright. A lock on a
// file in the data directory, held by the proxy and inherited by the child, keeps a second
// proxy off the same store while either still runs.
//
// A default-constructed Server holds no server: Start fails, Stop does nothing, GetConnectURL
// is empty.
class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Spawns the child and waits up to 10 seconds for it to accept connections. An early exit
  // of the child (a port in use, a store that cannot be opened) fails at once.
  Status Start();
  // Ends the child (SIGTERM, then SIGKILL after a grace period) and reaps it.
  void Stop();
  // The client URL of the running server ("nats://127.0.0.1:4222"); empty without a server.
  std::string GetConnectURL() const;
  std::shared_ptr<ServerConfig> GetConfig() const { return config_; }
  // The child's process id while it runs, else -1.
  pid_t Pid() const;
  // Answers the child's death once it could not be brought back within `limit`: `handler` is
  // called on the supervisor thread, and the server stays down. Without a handler that is
  // logged at ERROR. May be called before or after Start.
  void OnRestartFailure(RestartFailureHandler handler, std::chrono::milliseconds limit = kRestartLimit);

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServerConfig> config);
  friend Result<std::unique_ptr<Server>> SetupServer(std::string name, const std::vector<ConfigOption>& opts);

  struct Child;
  struct Plan;
  struct Probe;
  enum class Outcome;
  using TimePoint = std::chrono::steady_clock::time_point;
  static void Supervise(const std::shared_ptr<Child>& child, const Plan& plan);
  static Result<pid_t> Spawn(Child& child, const Plan& plan, const std::string& config_text);
  static Outcome WaitReady(Child& child, const Plan& plan, pid_t pid, TimePoint deadline, Probe& probe);
  static void Watch(const Plan& plan, pid_t pid);
  static int Reap(Child& child, const Plan& plan, pid_t pid);
  static Result<pid_t> Restart(Child& child, const Plan& plan, const std::string& config_text);
  // Ends and reaps the child without the progress lines; releases the lock.
  void Shutdown();
  std::string ConnectURL() const;

  std::shared_ptr<ServerConfig> config_;
  bool created_ = false;
  std::string binary_;       // resolved nats-server path
  std::string config_text_;  // the generated configuration
  int actual_port_ = 0;      // the client port reported by the running child
  std::shared_ptr<Child> child_;
  std::string tmp_dir_;
  std::thread supervisor_;
  int lock_fd_ = -1;
  std::mutex restart_mu_;
  RestartFailureHandler on_restart_failure_;
  std::chrono::milliseconds restart_limit_ = kRestartLimit;
};

// Creates the directories and the server's configuration (checked by the binary itself); does
// not start it.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServerConfig> config);

// A started server whose key-value bucket "dapr-state" exists, or an error and no server left
// running.
Result<std::unique_ptr<Server>> SetupServer(std::string name, const std::vector<ConfigOption>& opts = {});

}  // namespace velka::nats
