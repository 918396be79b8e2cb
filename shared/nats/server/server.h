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

// The proxy's NATS server: the Debian `nats-server` binary run as a supervised child process
// on the loopback address, from a configuration file generated for it.
//
// The child lives in its own process group (a terminal's Ctrl-C reaches only the proxy) and
// gets SIGTERM when the thread that forked it ends. That thread is the Server's own supervisor
// thread, which lives exactly as long as the child, so the child dies with the proxy whichever
// thread called Start, also when the proxy is killed outright. A lock on a file in the data
// directory, held by the proxy and inherited by the child, keeps a second proxy off the same
// store while either still runs.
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

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServerConfig> config);
  friend Result<std::unique_ptr<Server>> SetupServer(std::string name, const std::vector<ConfigOption>& opts);

  struct Child;
  static void Supervise(const std::shared_ptr<Child>& child, const std::string& binary, std::vector<std::string> args,
                        int lock_fd, const std::string& data_dir, int64_t log_max_files);
  // Ends and reaps the child without the progress lines; releases the lock.
  void Shutdown();
  std::string ConnectURL() const;

  std::shared_ptr<ServerConfig> config_;
  bool created_ = false;
  std::string binary_;       // resolved nats-server path
  std::string config_text_;  // the generated configuration
  int actual_port_ = 0;      // the client port reported by the running child
  std::shared_ptr<Child> child_;
  std::thread supervisor_;
  int lock_fd_ = -1;
};

// Creates the directories and the server's configuration (checked by the binary itself); does
// not start it.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServerConfig> config);

// A started server whose key-value bucket "dapr-state" exists, or an error and no server left
// running.
Result<std::unique_ptr<Server>> SetupServer(std::string name, const std::vector<ConfigOption>& opts = {});

}  // namespace velka::nats
