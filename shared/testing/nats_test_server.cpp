/*
 * Runs a real nats-server as a child process for tests, with helpers for temporary directories and
 * loopback ports. The constructor forks, waits for the server to write its ports file, takes the
 * client port from it and then probes that port until it accepts. Stop and Kill both reap the
 * child and reset the pid, and the destructor goes through Stop before it deletes files.
 */
#include "shared/testing/nats_test_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shared/base/json.h"

namespace velka::testing {

namespace fs = std::filesystem;

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

namespace {
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

NatsTestServer::NatsTestServer(std::string store_dir, int port) : store_dir_(std::move(store_dir)) {
  work_dir_ = MakeTempDir("velka-nats-");
  if (store_dir_.empty()) {
    store_dir_ = work_dir_ + "/jetstream";
    own_store_ = true;
  }
  const std::string ports_dir = work_dir_;
  const std::string port_arg = std::to_string(port);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Has the kernel kill the server when the parent dies, so an aborted test leaves no orphan.
    // The request covers only deaths after this call; the getppid check catches a parent that was
    // gone already.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // A process group of its own keeps a terminal's Ctrl-C, sent to the test's group, from
    // reaching the server directly.
    setpgid(0, 0);
    std::string log = work_dir_ + "/nats.log";
    execlp("nats-server", "nats-server", "-a", "127.0.0.1", "-p", port_arg.c_str(), "-js", "-sd", store_dir_.c_str(),
           "--ports_file_dir", ports_dir.c_str(), "-l", log.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  // exec keeps the process id, so the pid from fork also names the file the server writes.
  const std::string ports_file = ports_dir + "/nats-server_" + std::to_string(pid_) + ".ports";
  // Polls for about ten seconds. A file that is absent or only half written does not parse and is
  // simply tried again.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "nats-server exited early";
      return;
    }
    std::ifstream in(ports_file);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (auto j = ParseJson(ss.str()); j && j->contains("nats") && !(*j)["nats"].empty()) {
        std::string url = (*j)["nats"][0].get<std::string>();
        port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
      }
    }
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 500 && port_ > 0 && !CanConnect(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) ADD_FAILURE() << "nats-server did not report its port";
}

std::string NatsTestServer::Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

void NatsTestServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGTERM had about five seconds to work. SIGKILL cannot be ignored, so this wait may block.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void NatsTestServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

NatsTestServer::~NatsTestServer() {
  Stop();
  // A store made here lies inside the work directory and goes with it.
  if (own_store_) RemoveTree(work_dir_);
  else {
    // Keep a caller-supplied store; remove only our own scratch files.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work_dir_, ec)) fs::remove_all(e.path(), ec);
    fs::remove(work_dir_, ec);
  }
}

}  // namespace velka::testing
