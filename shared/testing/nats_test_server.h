#pragma once

#include <string>
#include <sys/types.h>

namespace velka::testing {

// A real nats-server child with JetStream, on a free loopback port, in its own temporary
// directory. Tests use it wherever the store itself is under test.
class NatsTestServer {
 public:
  // Starts the server; on failure the test that called it fails (ADD_FAILURE) and Ok() is false.
  // `store_dir` reuses a JetStream directory (for restart tests); empty makes a fresh one.
  // `port` is the client port; -1 picks a free one.
  explicit NatsTestServer(std::string store_dir = "", int port = -1);
  ~NatsTestServer();
  NatsTestServer(const NatsTestServer&) = delete;
  NatsTestServer& operator=(const NatsTestServer&) = delete;

  bool Ok() const { return pid_ > 0 && port_ > 0; }
  int Port() const { return port_; }
  // "nats://127.0.0.1:<port>"
  std::string Url() const;
  const std::string& StoreDir() const { return store_dir_; }
  // Ends the server (TERM, then KILL) and waits for it.
  void Stop();
  // Ends the server at once (KILL), as a crash would, and waits for it.
  void Kill();

 private:
  std::string work_dir_;
  std::string store_dir_;
  bool own_store_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A fresh temporary directory (removed by RemoveTree).
std::string MakeTempDir(const std::string& prefix = "velka-test-");
void RemoveTree(const std::string& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace velka::testing
