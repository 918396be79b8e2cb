#include "shared/nats/server/server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include "shared/base/json.h"
#include "shared/logger/logger.h"
#include "shared/nats/connection.h"
#include "shared/nats/status.h"

extern char** environ;

namespace velka::nats {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyTimeout = 10s;
constexpr auto kProbeInterval = 100ms;
constexpr auto kStopGrace = 10s;
constexpr auto kLogPruneInterval = 60s;
constexpr const char* kBinaryName = "nats-server";
constexpr const char* kLogFileName = "nats-server.log";
constexpr const char* kLockFileName = "nats-server.lock";
constexpr const char* kStateBucket = "dapr-state";

// The text of an errno as the system call reports it, starting in lower case.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// `base` joined with `name`, cleaned of "." segments and a trailing slash.
std::string JoinPath(const std::string& base, const std::string& name) {
  std::string p = (fs::path(base) / name).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// mkdir -p with owner-only permissions for every directory it creates.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Fail("mkdir : no such file or directory");
  std::string cur;
  fs::path p(dir);
  for (const auto& part : p) {
    if (cur.empty()) cur = part.string();
    else if (cur.back() == '/') cur += part.string();
    else {
      cur += '/';
      cur += part.string();
    }
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return Fail(fmt::format("mkdir {}: {}", dir, ErrnoText(err)));
  }
  return Ok();
}

// The nats-server executable: on PATH, or where Debian installs it (not on a user's PATH).
std::string ResolveBinary() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) {
      if (!d.empty()) dirs.push_back(d);
    }
  }
  for (const char* d : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin"}) dirs.emplace_back(d);
  for (const auto& d : dirs) {
    std::string candidate = d + "/" + kBinaryName;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// A double-quoted string of the server's configuration language. Control characters have no
// escape there, so they are refused.
Result<std::string> ConfString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("control character in a configuration value");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string AbsolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// The configuration file's text for these settings. Everything is explicit: client and
// monitoring ports on the configured host only, no authentication, TLS or clustering.
Result<std::string> RenderConfig(const ServerConfig& c) {
  auto name = ConfString(c.Name);
  auto host = ConfString(c.Host);
  auto log_file = ConfString(AbsolutePath(JoinPath(c.DataDir, kLogFileName)));
  auto store_dir = ConfString(AbsolutePath(c.GetJetStreamConfig()));
  for (const auto* r : {&name, &host, &log_file, &store_dir}) {
    if (!*r) return Fail(r->error());
  }
  std::string out;
  out += fmt::format("server_name: {}\n", *name);
  out += fmt::format("host: {}\n", *host);
  out += fmt::format("port: {}\n", c.Port);
  if (c.HTTPPort > 0) {
    auto http = ConfString(fmt::format("{}:{}", c.Host, c.HTTPPort));
    if (!http) return Fail(http.error());
    out += fmt::format("http: {}\n", *http);
  }
  out += fmt::format("debug: {}\n", c.Debug);
  out += fmt::format("trace: {}\n", c.Trace);
  out += "logtime: true\n";
  out += fmt::format("log_file: {}\n", *log_file);
  out += fmt::format("log_size_limit: {}\n", c.LogSizeLimit);
  out += "max_payload: 1048576\n";
  out += "ping_interval: \"10s\"\n";
  out += "ping_max: 3\n";
  out += "write_deadline: \"2s\"\n";
  out += "max_control_line: 4096\n";
  if (c.JetStream) {
    out += "jetstream {\n";
    out += fmt::format("  store_dir: {}\n", *store_dir);
    out += fmt::format("  max_memory_store: {}\n", c.MaxMemory);
    out += fmt::format("  max_file_store: {}\n", c.MaxStorage);
    out += "}\n";
  }
  return out;
}

// A fresh owner-only directory outside the data directory for the configuration file and
// the ports file of one run.
Result<std::string> MakePrivateTempDir() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "velka-nats-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(fmt::format("mkdtemp {}: {}", tmpl, ErrnoText(errno)));
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

Status WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, ErrnoText(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("write {}: {}", path, ErrnoText(err)));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok();
}

std::string TrimText(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Lets the binary check its configuration ("nats-server -t"); the error holds its complaint.
Status CheckConfig(const std::string& binary, const std::string& config_text) {
  auto dir = MakePrivateTempDir();
  if (!dir) return Fail(dir.error());
  const std::string path = *dir + "/nats-server.conf";
  if (auto st = WriteOwnerOnlyFile(path, config_text); !st) {
    RemoveTree(*dir);
    return st;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    RemoveTree(*dir);
    return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string arg0 = kBinaryName, arg_t = "-t", arg_c = "-c";
  std::string arg_path = path;
  char* argv[] = {arg0.data(), arg_t.data(), arg_c.data(), arg_path.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output;
  if (rc == 0) {
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output.size() < 16384) output.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fds[0]);
  RemoveTree(*dir);
  if (rc != 0) return Fail(fmt::format("spawn {}: {}", binary, ErrnoText(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Fail(TrimText(output));
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// The last line of the server's own log: where it says why it stopped.
std::string LastLogLine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  std::streamoff from = std::max<std::streamoff>(0, size - 4096);
  in.seekg(from);
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tail = TrimText(tail);
  auto nl = tail.rfind('\n');
  return nl == std::string::npos ? tail : tail.substr(nl + 1);
}

// The server of this version renames a full log to "nats-server.log.<time>" and keeps every
// renamed file; keeps the newest ones so that at most `max_files` log files exist.
void PruneRotatedLogs(const std::string& data_dir, int64_t max_files) {
  if (max_files <= 0) return;
  const std::string prefix = std::string(kLogFileName) + ".";
  std::vector<std::pair<fs::file_time_type, fs::path>> rotated;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code ec2;
    if (!e.is_regular_file(ec2)) continue;
    rotated.emplace_back(e.last_write_time(ec2), e.path());
  }
  const auto keep = static_cast<size_t>(max_files - 1);
  if (rotated.size() <= keep) return;
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  for (size_t i = keep; i < rotated.size(); ++i) fs::remove(rotated[i].second, ec);
}

struct Probe {
  int port = 0;
  bool jetstream = false;
};

// The client port that the child wrote into its ports file once it listens.
int PortFromPortsFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = ParseJson(ss.str());
  if (!j || !j->is_object() || !j->contains("nats") || !(*j)["nats"].is_array() || (*j)["nats"].empty()) return 0;
  const auto& first = (*j)["nats"][0];
  if (!first.is_string()) return 0;
  const std::string url = first.get<std::string>();
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(url.substr(colon + 1));
  } catch (...) {
    return 0;
  }
}

// Connects to the client port and reads the server's INFO line, within `budget`.
std::optional<Json> ReadServerInfo(const std::string& host, int port, std::chrono::milliseconds budget) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const auto deadline = Clock::now() + budget;
  auto remaining_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  std::optional<Json> result;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms()) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    }
  }
  if (rc == 0) {
    std::string line;
    char buf[2048];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms()) != 1) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    auto nl = line.find('\n');
    if (nl != std::string::npos && line.compare(0, 5, "INFO ") == 0) {
      if (auto j = ParseJson(TrimText(line.substr(5, nl - 5))); j && j->is_object()) result = std::move(*j);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

std::string ServerConfig::GetServerURL() const { return fmt::format("nats://{}:{}", Host, Port); }

std::string ServerConfig::GetJetStreamConfig() const { return JoinPath(DataDir, "jetstream"); }

std::string FormatConfig(const ServerConfig& c) {
  return fmt::format(
      "{{Name:{} Host:{} Port:{} HTTPPort:{} DataDir:{} Debug:{} Trace:{} LogSizeLimit:{} LogMaxFiles:{} "
      "JetStream:{} MaxMemory:{} MaxStorage:{} StoreDir:{} ClusterName:{} DurableName:{} StreamName:{} "
      "Subject:{} MaxMsgs:{} MaxAge:{} Replicas:{} RetainPolicy:{}}}",
      c.Name, c.Host, c.Port, c.HTTPPort, c.DataDir, c.Debug, c.Trace, c.LogSizeLimit, c.LogMaxFiles, c.JetStream,
      c.MaxMemory, c.MaxStorage, c.StoreDir, c.ClusterName, c.DurableName, c.StreamName, c.Subject, c.MaxMsgs,
      c.MaxAge, c.Replicas, c.RetainPolicy);
}

ConfigOption WithPort(int port) {
  return [port](ServerConfig& c) { c.Port = port; };
}

ConfigOption WithHTTPPort(int port) {
  return [port](ServerConfig& c) { c.HTTPPort = port; };
}

ConfigOption WithDataDir(std::string dir) {
  return [dir = std::move(dir)](ServerConfig& c) { c.DataDir = dir; };
}

ConfigOption WithJetStreamConfig(int64_t max_memory, int64_t max_storage) {
  return [max_memory, max_storage](ServerConfig& c) {
    c.JetStream = true;
    c.MaxMemory = max_memory;
    c.MaxStorage = max_storage;
  };
}

std::shared_ptr<ServerConfig> NewDefaultConfig(std::string name, const std::vector<ConfigOption>& opts) {
  auto config = std::make_shared<ServerConfig>();
  config->Name = std::move(name);
  for (const auto& opt : opts) {
    if (opt) opt(*config);
  }
  return config;
}

// ---------------------------------------------------------------------------------------------
// The child process

// What the supervisor thread and the other threads share about one run of the child.
struct Server::Child {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  int fork_errno = 0;
  bool started = false;  // the fork happened (or failed)
  bool exited = false;   // the child has ended; its pid stays reserved until reaped
  bool reaped = false;
  bool running = false;   // became ready
  bool stopping = false;  // its end was asked for
  int wait_status = 0;
  std::string ports_file;
  std::string tmp_dir;

  // Signals the child while it can still be signalled; never a pid that may have been reused.
  void Signal(int sig) {
    std::lock_guard lk(mu);
    stopping = true;
    if (pid > 0 && !exited) ::kill(pid, sig);
  }
  // Waits until the child has been reaped, or until `until` passes when given; true when reaped.
  bool WaitReaped(std::optional<Clock::time_point> until) {
    std::unique_lock lk(mu);
    if (!until) {
      cv.wait(lk, [&] { return reaped; });
      return true;
    }
    return cv.wait_until(lk, *until, [&] { return reaped; });
  }
};

// Runs on the supervisor thread: forks the child, then watches it until it ends and reaps it.
// Forking here ties the child's parent-death signal to this thread, which ends only after
// the child has.
void Server::Supervise(const std::shared_ptr<Child>& child, const std::string& binary, std::vector<std::string> args,
               int lock_fd, const std::string& data_dir, int64_t log_max_files) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::setpgid(0, 0);
    // Whatever the server writes (store, log) is for the proxy's user alone.
    ::umask(077);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) ::sigaction(sig, &dfl, nullptr);
    // The child keeps the data directory's lock for as long as it runs.
    if (lock_fd >= 0) ::fcntl(lock_fd, F_SETFD, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The proxy's standard output carries its JSON log; the server's stray output goes to
    // standard error instead.
    ::dup2(2, 1);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  {
    std::lock_guard lk(child->mu);
    child->started = true;
    if (pid < 0) {
      child->fork_errno = errno;
      child->exited = child->reaped = true;
    } else {
      child->pid = pid;
    }
  }
  child->cv.notify_all();
  if (pid < 0) return;

  // A descriptor that becomes readable when the child ends (Linux 5.3 on); polled otherwise.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto next_prune = Clock::now();
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) break;
    if (rc < 0 && errno == ECHILD) break;
    if (rc < 0 && errno == EINTR) continue;
    if (Clock::now() >= next_prune) {
      PruneRotatedLogs(data_dir, log_max_files);
      next_prune = Clock::now() + kLogPruneInterval;
    }
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_prune - Clock::now()).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait_ms, 1, 60000)));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(wait_ms), 100ms));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // From here on nobody signals the pid; then it is reaped.
  {
    std::lock_guard lk(child->mu);
    child->exited = true;
  }
  child->cv.notify_all();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool unexpected = false;
  {
    std::lock_guard lk(child->mu);
    child->wait_status = status;
    child->reaped = true;
    unexpected = child->running && !child->stopping;
  }
  child->cv.notify_all();
  if (unexpected) logger::StdLogf("NATS server exited unexpectedly ({})", DescribeWaitStatus(status));
}

// ---------------------------------------------------------------------------------------------
// Server

Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<ServerConfig> config) {
  if (!config) return Fail("failed to create NATS server");
  logger::StdLogf("Creating NATS server with config: {}", FormatConfig(*config));

  if (auto st = MakeDirs(config->DataDir); !st) {
    return Fail(Wrap(st.error(), "failed to create data directory"));
  }
  logger::StdLogf("Created data directory: {}", config->DataDir);
  const std::string js_dir = config->GetJetStreamConfig();
  if (auto st = MakeDirs(js_dir); !st) {
    return Fail(Wrap(st.error(), "failed to create jetstream directory"));
  }
  logger::StdLogf("Created JetStream directory: {}", js_dir);
  if (config->JetStream) {
    logger::StdLogf("Enabled JetStream with store directory: {}, MaxMemory: {}, MaxStore: {}", js_dir,
                    config->MaxMemory, config->MaxStorage);
  }

  auto server = std::unique_ptr<Server>(new Server());
  server->config_ = config;
  server->binary_ = ResolveBinary();
  if (server->binary_.empty()) {
    logger::StdLogf("NATS server binary {} not found on PATH or in /usr/sbin", kBinaryName);
    return Fail("failed to create NATS server");
  }
  auto text = RenderConfig(*config);
  if (!text) {
    logger::StdLogf("NATS server configuration cannot be written: {}", text.error().Message());
    return Fail("failed to create NATS server");
  }
  if (auto st = CheckConfig(server->binary_, *text); !st) {
    logger::StdLogf("NATS server configuration refused: {}", st.error().Message());
    return Fail("failed to create NATS server");
  }
  server->config_text_ = std::move(*text);
  server->created_ = true;
  return server;
}

Server::~Server() { Shutdown(); }

Status Server::Start() {
  if (!created_) return Fail("server not initialized");
  if (child_) return Fail("server already started");
  const ServerConfig& c = *config_;
  logger::StdLogf("Starting NATS server on {}:{}", c.Host, c.Port);

  // The lock keeps a second proxy (or a leftover child of a dead one) off this store.
  const std::string lock_path = JoinPath(c.DataDir, kLockFileName);
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Fail(fmt::format("open {}: {}", lock_path, ErrnoText(errno)));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (err == EWOULDBLOCK) return Fail(fmt::format("data directory {} is in use by another process", c.DataDir));
    return Fail(fmt::format("lock {}: {}", lock_path, ErrnoText(err)));
  }

  auto child = std::make_shared<Child>();
  auto tmp = MakePrivateTempDir();
  if (!tmp) {
    Shutdown();
    return Fail(tmp.error());
  }
  child->tmp_dir = *tmp;
  const std::string conf_path = *tmp + "/nats-server.conf";
  const std::string text = config_text_ + fmt::format("ports_file_dir: {}\n", ConfString(*tmp).value_or("\"\""));
  child_ = child;
  if (auto st = WriteOwnerOnlyFile(conf_path, text); !st) {
    Shutdown();
    return st;
  }

  // argv[0] names the ports file that the child writes ("nats-server_<pid>.ports").
  std::vector<std::string> args = {kBinaryName, "-c", conf_path};
  supervisor_ = std::thread(Supervise, child, binary_, std::move(args), lock_fd_, c.DataDir, c.LogMaxFiles);
  {
    std::unique_lock lk(child->mu);
    child->cv.wait(lk, [&] { return child->started; });
    if (child->fork_errno != 0) {
      int err = child->fork_errno;
      lk.unlock();
      Shutdown();
      return Fail(fmt::format("fork: {}", ErrnoText(err)));
    }
    child->ports_file = fmt::format("{}/{}_{}.ports", *tmp, kBinaryName, child->pid);
  }

  const auto deadline = Clock::now() + kReadyTimeout;
  Probe probe;
  for (;;) {
    {
      std::unique_lock lk(child->mu);
      if (child->exited) {
        child->cv.wait(lk, [&] { return child->reaped; });
        const std::string how = DescribeWaitStatus(child->wait_status);
        lk.unlock();
        const std::string last = LastLogLine(JoinPath(c.DataDir, kLogFileName));
        logger::StdLogf("NATS server exited during start-up ({}): {}", how, last);
        Shutdown();
        return Fail("server failed to start within timeout");
      }
    }
    if (Clock::now() >= deadline) {
      Shutdown();
      return Fail("server failed to start within timeout");
    }
    if (int port = PortFromPortsFile(child->ports_file); port > 0) {
      if (auto info = ReadServerInfo(c.Host, port, kProbeInterval)) {
        probe.port = port;
        auto js = info->find("jetstream");
        probe.jetstream = js != info->end() && js->is_boolean() && js->get<bool>();
        break;
      }
    }
    std::unique_lock lk(child->mu);
    child->cv.wait_for(lk, kProbeInterval, [&] { return child->exited; });
  }

  logger::StdLog("Server is ready for connections");
  {
    std::lock_guard lk(child->mu);
    child->running = true;
  }
  // The child has read its configuration; its ports file it removes itself when it ends.
  ::unlink(conf_path.c_str());
  if (c.JetStream && !probe.jetstream) {
    Shutdown();
    return Fail("JetStream failed to initialize");
  }
  actual_port_ = probe.port;
  return Ok();
}

void Server::Shutdown() {
  if (child_) {
    auto child = child_;
    child->Signal(SIGTERM);
    if (!child->WaitReaped(Clock::now() + kStopGrace)) {
      child->Signal(SIGKILL);
      child->WaitReaped(std::nullopt);
    }
    if (supervisor_.joinable()) supervisor_.join();
    RemoveTree(child->tmp_dir);
    child_.reset();
  }
  if (supervisor_.joinable()) supervisor_.join();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
  actual_port_ = 0;
}

void Server::Stop() {
  if (!created_) return;
  logger::StdLog("Shutting down NATS server...");
  Shutdown();
  logger::StdLog("NATS server shutdown complete");
}

std::string Server::ConnectURL() const {
  if (!created_) return "";
  return fmt::format("nats://{}:{}", config_->Host, actual_port_ > 0 ? actual_port_ : config_->Port);
}

std::string Server::GetConnectURL() const {
  if (!created_) return "";
  std::string url = ConnectURL();
  logger::StdLogf("Server connect URL: {}", url);
  return url;
}

pid_t Server::Pid() const {
  if (!child_) return -1;
  std::lock_guard lk(child_->mu);
  return child_->exited ? -1 : child_->pid;
}

// ---------------------------------------------------------------------------------------------
// SetupServer

namespace {
struct ConnDeleter {
  void operator()(natsConnection* nc) const { natsConnection_Destroy(nc); }
};
struct JsDeleter {
  void operator()(jsCtx* js) const { jsCtx_Destroy(js); }
};
struct KvDeleter {
  void operator()(kvStore* kv) const { kvStore_Destroy(kv); }
};
}  // namespace

Result<std::unique_ptr<Server>> SetupServer(std::string name, const std::vector<ConfigOption>& opts) {
  auto config = NewDefaultConfig(std::move(name), opts);
  auto server = NewServer(config);
  if (!server) return Fail(Wrap(server.error(), "failed to create NATS server"));
  if (auto st = (*server)->Start(); !st) return Fail(Wrap(st.error(), "failed to start NATS server"));

  // A temporary connection, closed on every path, makes sure the state bucket exists.
  std::unique_ptr<natsConnection, ConnDeleter> nc;
  {
    auto raw = Connect((*server)->ConnectURL(), "setup");
    if (!raw) {
      (*server)->Shutdown();
      return Fail(Wrap(raw.error(), "failed to connect to NATS"));
    }
    nc.reset(*raw);
  }
  std::unique_ptr<jsCtx, JsDeleter> js;
  {
    jsCtx* raw = nullptr;
    natsStatus s = natsConnection_JetStream(&raw, nc.get(), nullptr);
    js.reset(raw);
    if (s != NATS_OK) {
      Error err = StatusError(s);
      js.reset();
      nc.reset();
      (*server)->Shutdown();
      return Fail(Wrap(err, "failed to get JetStream context"));
    }
  }
  // Looked up first, so that a bucket made earlier with other settings is kept as it is.
  kvStore* raw_kv = nullptr;
  natsStatus s = js_KeyValue(&raw_kv, js.get(), kStateBucket);
  std::unique_ptr<kvStore, KvDeleter> kv(raw_kv);
  if (s == NATS_NOT_FOUND) {
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = kStateBucket;
    raw_kv = nullptr;
    s = js_CreateKeyValue(&raw_kv, js.get(), &cfg);
    kv.reset(raw_kv);
    if (s != NATS_OK) {
      Error err = StatusError(s);
      if (err.Message().find("already exists") != std::string::npos) s = NATS_OK;
      else {
        kv.reset();
        js.reset();
        nc.reset();
        (*server)->Shutdown();
        return Fail(Wrap(err, "failed to create bucket"));
      }
    }
  } else if (s != NATS_OK) {
    Error err = StatusError(s);
    kv.reset();
    js.reset();
    nc.reset();
    (*server)->Shutdown();
    return Fail(Wrap(err, "failed to create bucket"));
  }
  return std::move(*server);
}

}  // namespace velka::nats
