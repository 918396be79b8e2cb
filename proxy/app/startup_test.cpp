// Start-up and shutdown of the real binary: a temporary BASE_DIR, free ports, its own nats-server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proxy/server/http/jwt.h"
#include "shared/base/json.h"
#include "shared/base/time.h"
#include "shared/testing/http_client.h"

namespace velka::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a sanitizer build generates its RSA keys slowly. Only a failing test waits this long.
constexpr auto kWait = 90s;

std::string ProxyBinary() {
#ifdef VELKA_PROXY_BINARY
  return VELKA_PROXY_BINARY;
#else
  // The link leads to this test program's own executable, so velka-proxy is looked for in the same
  // directory, whatever the working directory is.
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velka-proxy").string();
#endif
}

// A port that was free a moment ago, on every interface.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 makes the kernel choose a free port, and getsockname reads the choice back in network
  // byte order. Nothing holds the port once the socket is closed, so a caller should hand it on
  // soon.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    // Zero stands for "no port found"; it is never a port that was bound.
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when a TCP connection to the loopback address is established. That shows that something
// listens on the port, not which process it is; a refused connection gives false.
bool PortOpen(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls a condition that another process changes (a port, a process table entry).
bool Eventually(const std::function<bool()>& cond, Clock::duration timeout = kWait) {
  // A steady clock keeps the limit right when the system time is changed. The condition is tested
  // before the deadline is looked at, so it runs at least once, even with a timeout of zero.
  const auto deadline = Clock::now() + timeout;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Adds the process of the /proc entry when its parent is `parent`.
void AddIfChildOf(pid_t parent, const std::filesystem::path& entry, std::map<pid_t, std::string>& out) {
  const std::string name = entry.filename().string();
  // Only entries whose names are all digits are processes; others, such as "self" or "meminfo",
  // are passed over. This also keeps the std::stoi below from meeting text.
  if (name.find_first_not_of("0123456789") != std::string::npos) return;
  std::string stat;
  try {
    std::ifstream in(entry / "stat");
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return;  // the process ended between the look at /proc and the read ("No such process")
  }
  // The text looks like "412 (nats-server) S 400 ...". A name may itself hold spaces or
  // parentheses, so it is taken from the first '(' to the last ')'. Skipping two characters from
  // there leaves "S 400 ...", which gives the state and the parent; with `parent` 400 the map
  // gains 412 -> "nats-server". An entry that could not be opened leaves the text empty and stops
  // here.
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (ppid == parent) out[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
}

// The processes whose parent is `parent`, with their names.
std::map<pid_t, std::string> ChildrenOf(pid_t parent) {
  std::map<pid_t, std::string> out;
  // A process that ends while /proc is read can make the reading fail ("No such process"); the
  // look is then made again.
  std::error_code ec;
  // Each look starts from an empty map, so a broken one leaves nothing behind in the next. If all
  // ten fail, the caller gets what the last one had found.
  for (int attempt = 0; attempt < 10; ++attempt) {
    out.clear();
    ec.clear();
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      AddIfChildOf(parent, it->path(), out);
    }
    if (!ec) break;
  }
  return out;
}

// The processes whose parent is this test program (it is their subreaper), with their names.
std::map<pid_t, std::string> OwnChildren() { return ChildrenOf(::getpid()); }

// Waits until no process of this test program is left (reaping those that ended); kills and
// names those that remain.
std::string LeftoverChildren() {
  // An ended child stays in /proc as a zombie until its parent reaps it, so each look reaps first
  // and lists again afterwards. This takes the status of any child: call it only after WaitExit,
  // or the waiter thread of a ProxyProcess may find its child already gone.
  auto none_left = [] {
    for (const auto& [pid, name] : OwnChildren()) ::waitpid(pid, nullptr, WNOHANG);
    return OwnChildren().empty();
  };
  if (Eventually(none_left, 20s)) return "";
  std::string names;
  // Whatever is still here outlived the 20 seconds. After SIGKILL the wait can block, because the
  // process is bound to end; the names go into the failure text of the test.
  for (const auto& [pid, name] : OwnChildren()) {
    names += name + " ";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return names;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velka-startup-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a buffer of its own that it
    // may change.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One log entry of the binary.
struct Entry {
  std::string level;
  std::string msg;
  Json fields;
};

// The binary started in `cwd` with exactly `env` (plus PATH and the sanitizer settings), its
// standard output and error read line by line.
class ProxyProcess {
 public:
  ProxyProcess(const std::filesystem::path& cwd, std::map<std::string, std::string> env) {
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"}) {
      // A value that the caller put into `env` wins over the one inherited from the test program.
      if (const char* v = std::getenv(keep); v != nullptr && env.count(keep) == 0) env[keep] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers lead into the strings of `env_text`, so they are taken only after its last
    // push_back; a reallocation in between would leave them dangling. The list and its strings
    // must then live until execve.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string binary = ProxyBinary();
    const std::string dir = cwd.string();

    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started from here. The copies that
    // dup2 makes as descriptors 1 and 2 lack the flag, so the binary keeps exactly those. When no
    // pipe can be made, `pid_` stays -1 and Started() is false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Everything that allocates was done before this point: the test program may have several
    // threads, and the child of such a fork may make only async-signal-safe calls until it
    // executes the binary.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      // The codes 126 (no such directory) and 127 (the binary could not be executed) differ from
      // the 0 and 1 that the tests expect, so a failed launch is not taken for an exit of the
      // proxy.
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now; with it open, the reader would never see the
    // end of the output. That end comes when the last process holding the pipe closes it, which
    // may be a child of the binary.
    reader_ = std::thread([this, fd = fds[0]] { ReadOutput(fd); });
    waiter_ = std::thread([this] {
      int status = 0;
      // A signal can interrupt the wait without the child having ended, so it is taken up again.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lk(mu_);
      status_ = status;
      cv_.notify_all();
    });
  }

  ~ProxyProcess() {
    if (pid_ > 0) {
      bool running;
      {
        std::lock_guard lk(mu_);
        // Once a status is recorded the child has been reaped and its number may belong to another
        // process, so only a child without one is killed.
        running = !status_.has_value();
      }
      if (running) ::kill(pid_, SIGKILL);
    }
    // Both threads use the members of this object and must end before these are destroyed. The
    // kill above lets the waiter return; the reader follows at the end of the output.
    if (waiter_.joinable()) waiter_.join();
    if (reader_.joinable()) reader_.join();
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for an entry whose message satisfies `match`.
  std::optional<Entry> WaitFor(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lk(mu_);
    std::optional<Entry> found;
    cv_.wait_until(lk, Clock::now() + kWait, [&] {
      for (const auto& e : entries_) {
        if (match(e.msg)) {
          found = e;
          return true;
        }
      }
      return output_done_;
    });
    return found;
  }
  std::optional<Entry> WaitForMessage(const std::string& msg) {
    return WaitFor([&](const std::string& m) { return m == msg; });
  }

  // The raw wait status once the process ended and its output was read to the end.
  std::optional<int> WaitExit() {
    std::unique_lock lk(mu_);
    // Both conditions are needed: the exit can be noticed before the last lines are read, and
    // tests look at the final entries right afterwards. On a timeout the result is whatever is
    // known, which is empty for a process that still runs.
    cv_.wait_until(lk, Clock::now() + kWait, [&] { return status_.has_value() && output_done_; });
    return status_;
  }

  std::vector<Entry> Entries() {
    std::lock_guard lk(mu_);
    return entries_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    // Entries() takes the lock and returns a copy; `mu_` is not recursive, so it must not be held
    // here.
    for (const auto& e : Entries()) out.push_back(e.msg);
    return out;
  }
  std::string Output() {
    std::lock_guard lk(mu_);
    return output_;
  }

 private:
  void ReadOutput(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      // A read may end in the middle of a line or bring several. If "a\nb" arrives, "a" is added
      // now and "b" waits in `pending` for the rest.
      while ((pos = pending.find('\n')) != std::string::npos) {
        AddLine(pending.substr(0, pos));
        pending.erase(0, pos + 1);
      }
    }
    // A last line without a line feed still counts. It is added before `output_done_` is set, so
    // whoever sees that flag also sees every entry.
    if (!pending.empty()) AddLine(pending);
    ::close(fd);
    std::lock_guard lk(mu_);
    output_done_ = true;
    cv_.notify_all();
  }

  void AddLine(const std::string& line) {
    std::lock_guard lk(mu_);
    output_ += line + "\n";
    // With exceptions off, text that is not JSON gives a discarded value, which is no object. Such
    // a line, for example a sanitizer report, is kept in `output_` for failure messages but makes
    // no entry.
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("msg") && j["msg"].is_string()) {
      entries_.push_back(Entry{j.value("level", ""), j["msg"].get<std::string>(), j});
    }
    cv_.notify_all();
  }

  // Set before the two threads start and not changed afterwards, so it is read without the lock.
  pid_t pid_ = -1;
  std::thread reader_;
  std::thread waiter_;
  // Guards `output_`, `entries_`, `output_done_` and `status_`, which the two threads write and
  // the test thread reads; `cv_` is notified after each change.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::vector<Entry> entries_;
  bool output_done_ = false;
  std::optional<int> status_;
};

// False for a missing status and for a process ended by a signal. On Linux an exit with code 1 is
// the raw status 256, so the raw value must not be compared with `code` directly.
bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string Token(const std::string& secret) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                       .count();
  // The expiry is in whole seconds since the epoch, one hour ahead, so the token cannot run out
  // during a test. A failed signing gives an empty token.
  Json claims = {{"username", "tester"}, {"roles", {"admins"}}, {"exp", exp}};
  auto token = http::SignHMACToken(claims, secret);
  return token ? *token : "";
}

class StartupTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Without this setting an orphaned server would go
  // to another ancestor and LeftoverChildren would miss it.
  static void SetUpTestSuite() {
    // A NATS child that outlives the proxy is handed to this program, where the tests see it.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so a missing binary is reported as such and
    // not as an exit with code 127.
    ASSERT_TRUE(std::filesystem::exists(ProxyBinary())) << "build the velka-proxy target: " << ProxyBinary();
    http_port_ = FreePort();
    grpc_port_ = FreePort();
    nats_port_ = FreePort();
    metrics_port_ = FreePort();
  }

  // The ProxyProcess of a test is a local of its body and is gone by now, while `dir_` still
  // exists, so a remaining server is killed before its directory is removed.
  void TearDown() override { EXPECT_EQ(LeftoverChildren(), ""); }

  // A complete environment for a start that succeeds.
  std::map<std::string, std::string> Env() const {
    // The base directory is named but not created, so its existence after a run shows that the
    // binary built something.
    return {
        {"BASE_DIR", (dir_.path() / "base").string()},
        {"HTTP_PORT", std::to_string(http_port_)},
        {"GRPC_PORT", std::to_string(grpc_port_)},
        {"NATS_PORT", std::to_string(nats_port_)},
        {"METRICS_PORT", std::to_string(metrics_port_)},
        {"STATE_STORAGE", "jetstream"},
        {"DAPR_APP_ID", "velka-startup-test"},
        {"JWT_SECRET", "test-secret"},
    };
  }

  TempDir dir_;
  int http_port_ = 0;
  int grpc_port_ = 0;
  int nats_port_ = 0;
  int metrics_port_ = 0;
};

TEST_F(StartupTest, WithoutAJWTSecretExitsWithStatus1BeforeStartingAnything) {
  auto env = Env();
  // The fallback is the file jwt_secret.key in the working directory, here the empty temporary
  // one. The environment is passed explicitly, so a secret set in the developer's shell has no
  // effect.
  env.erase("JWT_SECRET");
  ProxyProcess proxy(dir_.path(), env);
  ASSERT_TRUE(proxy.Started());
  EXPECT_TRUE(ExitedWith(proxy.WaitExit(), 1)) << proxy.Output();

  const auto entries = proxy.Entries();
  // This must be fatal: with fewer than two entries the unsigned `size() - 2` would wrap around.
  ASSERT_GE(entries.size(), 2u) << proxy.Output();
  const Entry& warning = entries[entries.size() - 2];
  EXPECT_EQ(warning.level, "INFO");
  EXPECT_TRUE(warning.msg.starts_with("Warning: Could not read JWT secret from file jwt_secret.key: ")) << warning.msg;
  EXPECT_EQ(entries.back().level, "ERROR");
  EXPECT_EQ(entries.back().msg,
            "JWT secret is not available. Please set JWT_SECRET environment variable or ensure the secret file "
            "exists");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "base")) << "nothing may be built without a secret";
}

TEST_F(StartupTest, StorageRefusalsUndoTheNATSServer) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{{"STATE_STORAGE", ""}}, "MYSQL_CONNECTION_STRING must be set when using MySQL storage"},
      {{{"STATE_STORAGE", "mysql"}, {"MYSQL_CONNECTION_STRING", "user:pw@tcp(db:3306)/proxy"}},
       R"(failed to initialize storage: unsupported storeType "mysql": only 'jetstream' is supported)"},
      {{{"STORAGE_TYPE", "dapr"}, {"DAPR_STORE_NAME", ""}}, "DAPR_STORE_NAME must be set when using Dapr storage"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto env = Env();
    // Each case overrides single settings of the working environment, so the named storage setting
    // is the only reason for the refusal.
    for (const auto& [k, v] : tc.env) env[k] = v;
    ProxyProcess proxy(dir_.path(), env);
    ASSERT_TRUE(proxy.Started());
    EXPECT_TRUE(ExitedWith(proxy.WaitExit(), 1)) << proxy.Output();

    const auto entries = proxy.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().level, "ERROR");
    EXPECT_EQ(entries.back().msg, "Failed to setup proxy");
    EXPECT_EQ(entries.back().fields.value("error", ""), tc.error);

    // Cleanup ran on what existed: only the NATS server.
    std::vector<std::string> tail;
    // Everything from the first clean-up message to the end is collected unfiltered, so the
    // comparison also fails if another server is shut down or an extra line is logged.
    bool in_cleanup = false;
    for (const auto& m : proxy.Messages()) {
      if (m == "Shutting down NATS server...") in_cleanup = true;
      if (in_cleanup) tail.push_back(m);
    }
    EXPECT_EQ(tail, (std::vector<std::string>{"Shutting down NATS server...", "Shutting down NATS server...",
                                              "NATS server shutdown complete", "Failed to setup proxy"}));
    EXPECT_FALSE(PortOpen(nats_port_));
    // Checked in each round as well as in TearDown, because the next case uses the same ports and
    // directory.
    EXPECT_EQ(LeftoverChildren(), "");
  }
}

TEST_F(StartupTest, ServesThenShutsDownInOrderOnSIGTERM) {
  // The secret file is used byte for byte: its final line feed is part of the secret.
  std::ofstream(dir_.path() / "jwt_secret.key", std::ios::binary) << "file-secret\n";
  auto env = Env();
  env.erase("JWT_SECRET");
  ProxyProcess proxy(dir_.path(), env);
  ASSERT_TRUE(proxy.Started());
  ASSERT_TRUE(proxy.WaitForMessage("Proxy started. Waiting for interrupt signal...")) << proxy.Output();
  // Polled, so the test does not depend on every server listening at the moment the message
  // appears.
  ASSERT_TRUE(Eventually([&] { return PortOpen(http_port_) && PortOpen(grpc_port_) && PortOpen(metrics_port_); }))
      << proxy.Output();
  EXPECT_TRUE(PortOpen(nats_port_));

  // Through the whole chain, authorisation included, to a path that has no route.
  auto with = [&](const std::string& secret) {
    auto r = testing::HttpDo(http_port_, "GET", "/startup-test-unrouted",
                             {{"Authorization", "Bearer " + Token(secret)}});
    // Zero means that no response came, which equals neither expected status.
    return r ? r->status : 0;
  };
  // A 404 shows that the token was accepted and the request got as far as routing. The same secret
  // without its line feed, 11 bytes instead of 12, gives another signature and thus 401.
  EXPECT_EQ(with("file-secret\n"), 404);
  EXPECT_EQ(with("file-secret"), 401);

  auto metrics = testing::HttpDo(metrics_port_, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("# TYPE velka_proxy_http_request_duration_seconds histogram"), std::string::npos);
  // The brace asks for a sample with labels; a HELP or TYPE line alone would not match.
  EXPECT_NE(metrics->body.find("velka_proxy_http_requests_total{"), std::string::npos) << metrics->body;
  auto other = testing::HttpDo(metrics_port_, "GET", "/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  proxy.Signal(SIGTERM);
  // Waiting for this message makes sure that the first signal has been handled before the second
  // is sent.
  ASSERT_TRUE(proxy.WaitForMessage("Shutting down HTTP server..."));
  // A second signal while the shutdown runs changes nothing.
  proxy.Signal(SIGTERM);
  const auto status = proxy.WaitExit();
  EXPECT_TRUE(ExitedWith(status, 0)) << (status ? *status : -1) << "\n" << proxy.Output();

  std::vector<std::string> shutdown;
  bool started = false;
  for (const auto& e : proxy.Entries()) {
    if (e.msg == "Received interrupt signal, shutting down.") started = true;
    // Other log lines may come between these. A second "Received" line or any shutdown error would
    // join the list and break the comparison below.
    if (started && (e.msg.starts_with("Received") || e.msg.starts_with("Shutting down") ||
                    e.msg.starts_with("NATS server") || e.msg.find("shutdown error") != std::string::npos)) {
      shutdown.push_back(e.msg);
      EXPECT_EQ(e.level, "INFO");
      EXPECT_FALSE(e.fields.contains("logger")) << e.msg;
    }
  }
  EXPECT_EQ(shutdown, (std::vector<std::string>{
                          "Received interrupt signal, shutting down.",
                          "Shutting down HTTP server...",
                          "Shutting down gRPC server...",
                          "Shutting down metrics server...",
                          "Shutting down manager...",
                          "Shutting down NATS server...",
                          "Shutting down NATS server...",
                          "NATS server shutdown complete",
                      }));
  for (int port : {http_port_, grpc_port_, metrics_port_, nats_port_}) EXPECT_FALSE(PortOpen(port)) << port;
}

TEST_F(StartupTest, HTTPPortInUseEndsTheProcessWithStatus1) {
  // The port is taken before the binary starts and held until it has exited, so its own bind
  // cannot succeed.
  const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(http_port_));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ProxyProcess proxy(dir_.path(), Env());
  ASSERT_TRUE(proxy.Started());
  const auto status = proxy.WaitExit();
  ::close(blocker);
  EXPECT_TRUE(ExitedWith(status, 1)) << proxy.Output();
  const auto failure =
      proxy.WaitFor([](const std::string& m) { return m.starts_with("Failed to start HTTP server: "); });
  ASSERT_TRUE(failure) << proxy.Output();
  EXPECT_EQ(failure->level, "INFO");
  // The process ended from the server thread, without the shutdown sequence.
  for (const auto& m : proxy.Messages()) EXPECT_FALSE(m.starts_with("Shutting down")) << m;
  // The NATS child ends with its parent.
  EXPECT_EQ(LeftoverChildren(), "");
  EXPECT_TRUE(Eventually([&] { return !PortOpen(nats_port_); }));
}

TEST_F(StartupTest, ANATSChildThatCannotComeBackEndsTheProcessWithStatus1) {
  ProxyProcess proxy(dir_.path(), Env());
  ASSERT_TRUE(proxy.Started());
  ASSERT_TRUE(proxy.WaitForMessage("Proxy started. Waiting for interrupt signal...")) << proxy.Output();
  pid_t nats = -1;
  for (const auto& [pid, name] : ChildrenOf(proxy.Pid())) {
    // The kernel keeps 15 characters of a process name, and "nats-server" has 11, so the
    // comparison sees it whole.
    if (name == "nats-server") nats = pid;
  }
  // This must be fatal: `nats` is still -1 when no child was found, and kill with -1 signals every
  // process that this one may signal.
  ASSERT_GT(nats, 0) << proxy.Output();

  // The store's place is taken by a file, so no new server can open it; then the server dies.
  const auto store = dir_.path() / "base" / "data" / "nats" / "proxy" / "jetstream";
  // The swap comes before the kill; the other way round, a restart could still find the intact
  // store and succeed.
  std::filesystem::rename(store, store.string() + ".away");
  std::ofstream(store) << "not a directory";
  ::kill(nats, SIGKILL);

  // The 90 seconds of kWait leave room for the 30 seconds of restart attempts that the error text
  // names.
  const auto status = proxy.WaitExit();
  EXPECT_TRUE(ExitedWith(status, 1)) << proxy.Output();
  const auto entries = proxy.Entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().level, "ERROR");
  EXPECT_EQ(entries.back().msg, "NATS server is down for good, exiting");
  const std::string error = entries.back().fields.value("error", "");
  EXPECT_TRUE(error.starts_with("NATS server could not be restarted within 30s: ")) << error;
  const auto died = proxy.WaitForMessage("NATS server exited unexpectedly, restarting it");
  ASSERT_TRUE(died);
  EXPECT_EQ(died->level, "ERROR");
  // The process ended from the supervisor, without the shutdown sequence.
  for (const auto& m : proxy.Messages()) EXPECT_FALSE(m.starts_with("Shutting down")) << m;
  EXPECT_FALSE(PortOpen(nats_port_));
}

TEST_F(StartupTest, ASignalDuringSetUpTakesTheDefaultAction) {
  // Set-up waits for a Dapr sidecar that never answers.
  auto env = Env();
  env["STORAGE_TYPE"] = "dapr";
  env["DAPR_STORE_NAME"] = "statestore";
  env["DAPR_HTTP_PORT"] = std::to_string(FreePort());
  ProxyProcess proxy(dir_.path(), env);
  ASSERT_TRUE(proxy.Started());
  // This message shows that set-up is under way and has not finished, which is the moment the
  // signal has to hit.
  ASSERT_TRUE(proxy.WaitFor([](const std::string& m) { return m.starts_with("Failed to connect to Dapr sidecar"); }))
      << proxy.Output();
  proxy.Signal(SIGTERM);
  const auto status = proxy.WaitExit();
  ASSERT_TRUE(status);
  // Death by the signal itself, not an exit code, shows that no handler had taken SIGTERM over.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status << "\n" << proxy.Output();
  for (const auto& m : proxy.Messages()) EXPECT_FALSE(m.starts_with("Received interrupt signal")) << m;
  EXPECT_EQ(LeftoverChildren(), "");
}

}  // namespace
}  // namespace velka::app
