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

// A starting child that shows no progress (no CPU time used, nothing logged) for this long is
// taken for stuck; one that keeps working, such as restoring a large store, is waited for.
constexpr auto kReadyTimeout = 10s;
constexpr auto kProbeInterval = 100ms;
// Between two looks at a starting run: start-up waits for it, so it is looked at often.
constexpr auto kStartPollInterval = 10ms;
constexpr auto kStopGrace = 10s;
constexpr auto kLogPruneInterval = 60s;
constexpr std::chrono::milliseconds kFirstRestartDelay = 100ms;
constexpr std::chrono::milliseconds kMaxRestartDelay = 2s;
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

// What a ready run reported.
struct Server::Probe {
  int port = 0;
  bool jetstream = false;
};

// How a run that was waited for turned out.
enum class Server::Outcome { Ready, Exited, TimedOut, Stopped };

// What the supervisor thread and the other threads share about the child, across its runs.
struct Server::Child {
  enum class FirstRun { Starting, Ready, Failed };

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;         // the run now starting or running, -1 between runs
  bool exited = false;    // that run has ended; its pid stays reserved until reaped
  bool stopping = false;  // the end was asked for: no run is started any more
  bool done = false;      // the supervisor has ended and left no process behind
  FirstRun first = FirstRun::Starting;
  std::string first_error;  // why the first run did not become ready
  Probe probe;              // what the first run reported once ready
  RestartFailureHandler on_restart_failure;
  std::chrono::milliseconds restart_limit = kRestartLimit;

  // Signals the current run while it can still be signalled; never a pid that may have been
  // reused. Also ends any wait of the supervisor.
  void Signal(int sig) {
    {
      std::lock_guard lk(mu);
      stopping = true;
      if (pid > 0 && !exited) ::kill(pid, sig);
    }
    cv.notify_all();
  }
  // Waits until the supervisor is done, or until `until` passes when given; true when done.
  bool WaitDone(std::optional<Clock::time_point> until) {
    std::unique_lock lk(mu);
    if (!until) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    return cv.wait_until(lk, *until, [&] { return done; });
  }
  // Sleeps for `d`; true (at once) when the end was asked for.
  bool StopWithin(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return stopping; });
  }
  bool Stopping() {
    std::lock_guard lk(mu);
    return stopping;
  }
};

// What the supervisor needs to start a run; fixed for the server's life.
struct Server::Plan {
  std::string binary;
  ServerConfig config;
  std::string config_text;  // of the first run, from the settings as given
  std::string tmp_dir;      // owner-only, for the configuration file and the ports file
  int lock_fd = -1;
};

namespace {

std::string DescribeLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string PortsFile(const std::string& tmp_dir, pid_t pid) {
  return fmt::format("{}/{}_{}.ports", tmp_dir, kBinaryName, pid);
}

}  // namespace

// Writes the configuration and forks a run of the binary with it. Forking on the supervisor
// thread ties the child's parent-death signal to that thread, which ends only after the last
// run has.
Result<pid_t> Server::Spawn(Child& child, const Plan& plan, const std::string& config_text) {
  const std::string conf_path = plan.tmp_dir + "/nats-server.conf";
  ::unlink(conf_path.c_str());
  const std::string text =
      config_text + fmt::format("ports_file_dir: {}\n", ConfString(plan.tmp_dir).value_or("\"\""));
  if (auto st = WriteOwnerOnlyFile(conf_path, text); !st) return Fail(st.error());

  // argv[0] names the ports file that the child writes ("nats-server_<pid>.ports").
  std::string arg0 = kBinaryName, arg_c = "-c", arg_path = conf_path;
  char* argv[] = {arg0.data(), arg_c.data(), arg_path.data(), nullptr};
  const pid_t parent = ::getpid();
  const int lock_fd = plan.lock_fd;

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
    ::execv(plan.binary.c_str(), argv);
    ::_exit(127);
  }
  if (pid < 0) return Fail(fmt::format("fork: {}", ErrnoText(errno)));
  {
    std::lock_guard lk(child.mu);
    child.pid = pid;
    child.exited = false;
    // A stop that came while forking found no pid to signal.
    if (child.stopping) ::kill(pid, SIGTERM);
  }
  return pid;
}

// What shows that a starting run is busy: the CPU time it used and the size of its log.
std::pair<uint64_t, int64_t> ProgressMark(pid_t pid, const std::string& log_path) {
  uint64_t cpu = 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, the first of which is the third field (state).
  if (auto close = text.rfind(')'); close != std::string::npos) {
    std::istringstream in(text.substr(close + 1));
    std::string field;
    // utime, stime, and those of the children it waited for.
    for (int i = 3; i <= 17 && (in >> field); ++i) {
      if (i >= 14) cpu += std::strtoull(field.c_str(), nullptr, 10);
    }
  }
  struct stat st {};
  int64_t size = ::stat(log_path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  return {cpu, size};
}

// Waits until the run accepts clients (its INFO line read), until it ends, until it shows no
// progress for kReadyTimeout or `deadline` passes (then it is killed), or until the end is
// asked for. The run is not reaped here.
Server::Outcome Server::WaitReady(Child& child, const Plan& plan, pid_t pid, TimePoint deadline, Probe& probe) {
  const std::string ports_file = PortsFile(plan.tmp_dir, pid);
  const std::string log_path = JoinPath(plan.config.DataDir, kLogFileName);
  auto mark = ProgressMark(pid, log_path);
  auto last_progress = Clock::now();
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((rc == 0 && info.si_pid == pid) || (rc < 0 && errno == ECHILD)) return Outcome::Exited;
    if (child.Stopping()) return Outcome::Stopped;
    if (auto now_mark = ProgressMark(pid, log_path); now_mark != mark) {
      mark = now_mark;
      last_progress = Clock::now();
    }
    if (Clock::now() >= deadline || Clock::now() - last_progress >= kReadyTimeout) {
      std::lock_guard lk(child.mu);
      if (!child.exited) ::kill(pid, SIGKILL);
      return Outcome::TimedOut;
    }
    if (int port = PortFromPortsFile(ports_file); port > 0) {
      if (auto info_line = ReadServerInfo(plan.config.Host, port, kProbeInterval)) {
        probe.port = port;
        auto js = info_line->find("jetstream");
        probe.jetstream = js != info_line->end() && js->is_boolean() && js->get<bool>();
        // The run has read its configuration; its ports file it removes itself when it ends.
        ::unlink((plan.tmp_dir + "/nats-server.conf").c_str());
        return Outcome::Ready;
      }
    }
    if (child.StopWithin(kStartPollInterval)) return Outcome::Stopped;
  }
}

// Watches a ready run until it ends, pruning the server's rotated logs meanwhile.
void Server::Watch(const Plan& plan, pid_t pid) {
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
      PruneRotatedLogs(plan.config.DataDir, plan.config.LogMaxFiles);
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
}

// Waits for the run to end (whoever ends it), then reaps it; its wait status.
int Server::Reap(Child& child, const Plan& plan, pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // From here on nobody signals the pid; then it is reaped.
  {
    std::lock_guard lk(child.mu);
    child.exited = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(child.mu);
    if (child.pid == pid) child.pid = -1;
  }
  // A killed run leaves its ports file behind.
  ::unlink(PortsFile(plan.tmp_dir, pid).c_str());
  return status;
}

// Starts runs with back-off until one is ready, the end is asked for, or the child's restart
// limit passes; the ready run's pid, or why the last attempt failed.
Result<pid_t> Server::Restart(Child& child, const Plan& plan, const std::string& config_text) {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lk(child.mu);
    limit = child.restart_limit;
  }
  const auto deadline = Clock::now() + limit;
  auto delay = kFirstRestartDelay;
  std::string last = "no attempt was made";
  for (;;) {
    if (child.StopWithin(delay)) return Fail("stopped");
    if (Clock::now() >= deadline) {
      return Fail(fmt::format("NATS server could not be restarted within {}: {}", DescribeLimit(limit), last));
    }
    auto pid = Spawn(child, plan, config_text);
    Outcome outcome = Outcome::Exited;
    if (pid) {
      Probe probe;
      outcome = WaitReady(child, plan, *pid, deadline, probe);
      if (outcome == Outcome::Ready) return *pid;
      const int status = Reap(child, plan, *pid);
      if (outcome == Outcome::Stopped) return Fail("stopped");
      last = outcome == Outcome::TimedOut
                 ? fmt::format("not ready, no progress for {}", DescribeLimit(kReadyTimeout))
                 : fmt::format("{}: {}", DescribeWaitStatus(status),
                               LastLogLine(JoinPath(plan.config.DataDir, kLogFileName)));
    } else {
      last = pid.error().Message();
    }
    delay = std::min(delay * 2, kMaxRestartDelay);
    logger::GetLogger().Warn("NATS server restart failed", "error", last, "retryIn", delay);
  }
}

// Runs on the supervisor thread for the server's life: the first run, then each death noticed,
// logged and answered with a restart on the same data directory and ports.
void Server::Supervise(const std::shared_ptr<Child>& child, const Plan& plan) {
  auto finish = [&child] {
    {
      std::lock_guard lk(child->mu);
      child->done = true;
    }
    child->cv.notify_all();
  };

  Probe probe;
  auto first = Spawn(*child, plan, plan.config_text);
  Outcome outcome = first ? WaitReady(*child, plan, *first, TimePoint::max(), probe) : Outcome::Exited;
  if (outcome != Outcome::Ready) {
    std::string why = first ? fmt::format("server failed to start within timeout: no progress for {}",
                                          DescribeLimit(kReadyTimeout))
                            : first.error().Message();
    if (first) {
      const int status = Reap(*child, plan, *first);
      if (outcome == Outcome::Exited) {
        const std::string last_line = LastLogLine(JoinPath(plan.config.DataDir, kLogFileName));
        logger::StdLogf("NATS server exited during start-up ({}): {}", DescribeWaitStatus(status), last_line);
        why = fmt::format("server failed to start: it exited during start-up ({}): {}", DescribeWaitStatus(status),
                          last_line);
      }
    }
    {
      std::lock_guard lk(child->mu);
      child->first = Child::FirstRun::Failed;
      child->first_error = std::move(why);
    }
    finish();
    return;
  }
  {
    std::lock_guard lk(child->mu);
    child->first = Child::FirstRun::Ready;
    child->probe = probe;
  }
  child->cv.notify_all();

  // Later runs listen where the first one does, also when the configured port was random, so
  // that the clients find their server again.
  ServerConfig again = plan.config;
  again.Port = probe.port;
  const std::string restart_text = RenderConfig(again).value_or(plan.config_text);

  pid_t pid = *first;
  for (;;) {
    Watch(plan, pid);
    const int status = Reap(*child, plan, pid);
    if (child->Stopping()) break;
    logger::GetLogger().Error("NATS server exited unexpectedly, restarting it", "status", DescribeWaitStatus(status));
    auto restarted = Restart(*child, plan, restart_text);
    if (restarted) {
      pid = *restarted;
      logger::GetLogger().Info("NATS server restarted", "pid", pid);
      continue;
    }
    if (child->Stopping()) break;
    RestartFailureHandler handler;
    {
      std::lock_guard lk(child->mu);
      handler = child->on_restart_failure;
    }
    if (handler) {
      handler(restarted.error());
    } else {
      logger::GetLogger().Error("NATS server is down", "error", restarted.error());
    }
    break;
  }
  finish();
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

  auto tmp = MakePrivateTempDir();
  if (!tmp) {
    Shutdown();
    return Fail(tmp.error());
  }
  auto child = std::make_shared<Child>();
  {
    std::lock_guard lk(restart_mu_);
    child->on_restart_failure = on_restart_failure_;
    child->restart_limit = restart_limit_;
  }
  tmp_dir_ = *tmp;
  child_ = child;
  supervisor_ = std::thread(Supervise, child, Plan{binary_, c, config_text_, *tmp, lock_fd_});

  Probe probe;
  {
    std::unique_lock lk(child->mu);
    child->cv.wait(lk, [&] { return child->first != Child::FirstRun::Starting; });
    if (child->first == Child::FirstRun::Failed) {
      std::string why = child->first_error;
      lk.unlock();
      Shutdown();
      return Fail(std::move(why));
    }
    probe = child->probe;
  }

  logger::StdLog("Server is ready for connections");
  if (c.JetStream && !probe.jetstream) {
    Shutdown();
    return Fail("JetStream failed to initialize");
  }
  actual_port_ = probe.port;
  return Ok();
}

void Server::OnRestartFailure(RestartFailureHandler handler, std::chrono::milliseconds limit) {
  std::lock_guard lk(restart_mu_);
  on_restart_failure_ = handler;
  restart_limit_ = limit;
  if (child_) {
    std::lock_guard child_lk(child_->mu);
    child_->on_restart_failure = std::move(handler);
    child_->restart_limit = limit;
  }
}

void Server::Shutdown() {
  if (child_) {
    auto child = child_;
    child->Signal(SIGTERM);
    if (!child->WaitDone(Clock::now() + kStopGrace)) {
      child->Signal(SIGKILL);
      child->WaitDone(std::nullopt);
    }
  }
  if (supervisor_.joinable()) supervisor_.join();
  RemoveTree(tmp_dir_);
  tmp_dir_.clear();
  child_.reset();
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
