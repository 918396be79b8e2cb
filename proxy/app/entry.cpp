// The process entry of velka-proxy.
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <absl/synchronization/mutex.h>

#include "proxy/app/heap.h"
#include "proxy/app/proxy_server.h"
#include "shared/logger/logger.h"

namespace velka::app {
namespace {

// The write end of the signal pipe; the handler only writes one byte to it.
int g_signal_write_fd = -1;

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe means a signal is already waiting: later ones are dropped, as intended.
  [[maybe_unused]] ssize_t n = ::write(g_signal_write_fd, &byte, 1);
  errno = saved;
}

// Catches SIGINT and SIGTERM from now on; returns the descriptor that becomes readable with
// the first of them. Signals stay caught until the process ends, so one that arrives while
// the shutdown runs has no effect.
Result<int> CatchInterrupts() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("signal pipe: {}", std::strerror(errno)));
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_write_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(Errorf("sigaction: {}", std::strerror(errno)));
  }
  return fds[0];
}

void WaitReadable(int fd) {
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int Main() {
  TuneHeap();
  // The distribution's absl is built with its debugging checks: every lock gRPC takes is also
  // entered into a process-wide graph of lock order, about 5% of the CPU of a request through
  // an agent's stream. Only absl's own locks are in that graph, never this program's.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  namespace log = velka::logger;
  log::GetLogger();  // the process-wide logger exists before anything else logs

  // A peer that goes away while the proxy writes to it must cost that connection, not the
  // process.
  ::signal(SIGPIPE, SIG_IGN);

  std::string env = config::ProcessEnv("ENV");
  if (env.empty()) env = "production";
  const std::string level = config::ProcessEnv("LOG_LEVEL");

  log::SetProcessIdentity("velka-proxy", "");
  if (!level.empty()) {
    log::SetLogLevel(level);
    log::Info("Log level explicitly set via LOG_LEVEL environment variable", "level", level);
  } else {
    const std::string chosen = env == "development" ? "debug" : "info";
    log::SetLogLevel(chosen);
    log::Info("Log level not specified via LOG_LEVEL, defaulting based on ENV environment variable", "env", env,
              "level", chosen);
  }
  log::RedirectStdLog();
  RaiseOpenFileLimit();

  const config::ProxyConfig cfg = config::LoadProxyConfig();
  if (cfg.JWTSecret.empty()) {
    log::Error(
        "JWT secret is not available. Please set JWT_SECRET environment variable or ensure the secret file exists");
    return 1;
  }

  HeapReleaser releaser;
  auto proxy = SetupProxy(cfg);
  if (!proxy) {
    log::Error("Failed to setup proxy", "error", proxy.error());
    return 1;
  }

  // Caught from here on only: a signal during set-up ends the process by its default action.
  // Installed before the line below, so that whoever waits for that line may signal at once.
  auto signals = CatchInterrupts();
  if (!signals) {
    log::Error("Failed to install signal handling", "error", signals.error());
    (*proxy)->Cleanup();
    return 1;
  }
  log::Info("Proxy started. Waiting for interrupt signal...");
  WaitReadable(*signals);

  log::Info("Received interrupt signal, shutting down.");
  (*proxy)->Cleanup();
  proxy->reset();
  return 0;
}

}  // namespace velka::app
