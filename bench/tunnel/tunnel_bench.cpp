// A live list through the tunnel against what it stands on, in one run:
//
//   tunnel     GET /k8s/services?agentID=<agent> with a bearer token, on one keep-alive
//              connection, to the real binary (release build), whose one simulated agent (here,
//              a C++ client of the real proto over mutual TLS, registered as the development test
//              agent) answers every API request from memory with a list of --items services;
//   reference  one HTTP hop of the same binary that does not reach the agent (GET /k8s/pods of
//              the same agent, the same number of items answered from the proxy's cache, through
//              the same authentication, list handler and JSON writer) followed by a bare gRPC
//              bidirectional round trip (a server in this process with the same proto, the same
//              TLS material and client certificate, writing the request the proxy writes and
//              waiting for the same simulated agent's reply).
//
// Requests are sent one at a time, the two sides in alternating blocks so that both see the
// same machine. Prints p50, p99 and mean of each, the ratio tunnel ÷ reference, and the CPU the
// proxy process spent per tunnelled request and per reference hop (utime+stime from /proc), with
// the context switches of its threads (the cost of handing a request from thread to thread).
//
//   bench_tunnel [--binary=PATH] [--items=20] [--requests=3000] [--block=100] [--warmup=300]
// The binary defaults to VELKA_PROXY_BINARY, then the velka-proxy of the bench's own build
// (build/bench/velka-proxy, a release build, under `make bench`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/sim_agent.h"
#include "bench/tunnel/replies.h"
#include "proto/agent.grpc.pb.h"
#include "proxy/server/http/jwt.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/models/dto/registration.h"

namespace {

using namespace velka;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using bench::Dial;

[[noreturn]] void Die(const std::string& why) {
  fmt::print(stderr, "bench_tunnel: {}\n", why);
  std::exit(1);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("no free port");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// User plus system CPU seconds of a process so far.
double ProcessCPU(pid_t pid) {
  std::string text = ReadFile(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The box's load average over the last minute, as /proc/loadavg gives it.
std::string LoadAverage() {
  std::istringstream fields(ReadFile("/proc/loadavg"));
  std::string one;
  fields >> one;
  return one;
}

// Context switches (voluntary and not) of every thread of a process so far: each hand-off of a
// request between threads costs at least one.
long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// ---- the proxy ----

struct Proxy {
  pid_t pid = -1;
  std::string dir;
  int http_port = 0;
  int grpc_port = 0;
  std::string jwt_secret;
  std::string test_agent_cid;
};

Proxy StartProxy(const std::string& binary) {
  Proxy p;
  char tmpl[] = "/tmp/velka-bench-tunnel-XXXXXX";
  p.dir = mkdtemp(tmpl);
  p.http_port = FreePort();
  p.grpc_port = FreePort();
  p.jwt_secret = NewUUID() + NewUUID();
  p.test_agent_cid = NewUUID();
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ENV", "development"},
      {"LOG_LEVEL", std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "error"},
      {"BASE_DIR", p.dir},
      {"HTTP_PORT", std::to_string(p.http_port)},
      {"GRPC_PORT", std::to_string(p.grpc_port)},
      {"NATS_PORT", std::to_string(FreePort())},
      {"NATS_MONITORING_PORT", "0"},
      {"METRICS_PORT", std::to_string(FreePort())},
      {"JWT_SECRET", p.jwt_secret},
      {"STORAGE_TYPE", ""},
      {"STATE_STORAGE", "jetstream"},
      {"DAPR_APP_ID", "velka-bench-tunnel"},
      {"TEST_AGENT_CID", p.test_agent_cid},
  };
  p.pid = fork();
  if (p.pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (chdir(p.dir.c_str()) != 0) _exit(126);
    const std::string log = p.dir + "/proxy.log";
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
    execl(binary.c_str(), binary.c_str(), nullptr);
    _exit(127);
  }
  const auto deadline = Clock::now() + 90s;
  while (true) {
    int status = 0;
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      Die(fmt::format("the proxy {} before serving: see {}/proxy.log",
                      WIFSIGNALED(status) ? fmt::format("died of signal {}", WTERMSIG(status))
                                          : fmt::format("exited with status {}", WEXITSTATUS(status)),
                      p.dir));
    }
    int a = Connect(p.http_port), b = Connect(p.grpc_port);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (a >= 0 && b >= 0 && std::filesystem::exists(p.dir + "/certs/ca.crt")) break;
    if (Clock::now() > deadline) Die("the proxy did not open its ports");
    std::this_thread::sleep_for(100ms);
  }
  return p;
}

void StopProxy(Proxy& p) {
  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  std::filesystem::remove_all(p.dir);
}

// ---- HTTP/1.1 on one keep-alive connection ----

class HttpClient {
 public:
  HttpClient(int port, std::string token) : port_(port), token_(std::move(token)) {}
  ~HttpClient() {
    if (fd_ >= 0) close(fd_);
  }

  // The status code; the body goes to `body`.
  int Get(const std::string& target, std::string& body) {
    if (fd_ < 0) fd_ = Connect(port_);
    if (fd_ < 0) Die("cannot connect to the proxy's HTTP port");
    const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n",
                                        target, token_);
    if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send failed");
    size_t header_end;
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    const std::string head = buf_.substr(0, header_end);
    buf_.erase(0, header_end + 4);
    const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    body.clear();
    if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      const size_t n = std::stoul(lower.substr(cl + 17));
      while (buf_.size() < n) Fill();
      body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      while (true) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) Fill();
        const size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) Fill();
        body.append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    if (lower.find("\r\nconnection: close") != std::string::npos) {
      close(fd_);
      fd_ = -1;
      buf_.clear();
    }
    return status;
  }

 private:
  void Fill() {
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) Die("the proxy closed the HTTP connection");
    buf_.append(tmp, static_cast<size_t>(n));
  }

  const int port_;
  const std::string token_;
  int fd_ = -1;
  std::string buf_;
};

// ---- the simulated agent ----

struct Replies {
  std::string pods;      // base64 of the list bodies
  std::string services;
  std::string empty;
};

// One simulated agent's stream: answers every API request from memory (pods and services
// lists, an empty list for anything else), and keeps the watches it is asked for open without
// events.
class AgentStream final : public bench::SimAgentStream {
 public:
  AgentStream(agent::AgentService::Stub& stub, std::string agent_id, std::string agent_priv, const Replies& replies)
      : SimAgentStream(std::move(agent_id), std::move(agent_priv), "agent_challenge_bench"), replies_(replies) {
    Start(stub);
  }

 protected:
  std::optional<agent::Message> Answer(const agent::Message& m) override {
    // Watches stay open and quiet; heartbeats are not answered.
    if (m.type() != "k8s_api_request") return std::nullopt;
    // What a real agent does with a request: read it, then answer it.
    auto doc = ParseJson(m.content());
    if (!doc || !doc->is_object()) return std::nullopt;
    const std::string url = doc->value("url", "");
    const std::string path = url.substr(0, url.find('?'));
    const std::string& body = path.ends_with("/pods")       ? replies_.pods
                              : path.ends_with("/services") ? replies_.services
                                                            : replies_.empty;
    agent::Message reply;
    reply.set_type("k8s_api_response");
    reply.set_content(bench::ReplyContent(body, doc->value("correlation_id", "")));
    return reply;
  }

 private:
  const Replies& replies_;
};

// ---- the reference: a bare bidirectional echo ----

// The server's end of one stream: Exchange writes one request and waits for the message that
// carries its request id.
class EchoReactor final : public grpc::ServerBidiReactor<agent::Message, agent::Message> {
 public:
  EchoReactor() { StartRead(&in_); }

  bool WaitOpen(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

  // The reply's content size; 0 when the stream ended.
  size_t Exchange(const std::string& request_id, const std::string& content) {
    {
      // The reply may overtake the completion of the previous write.
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !writing_ || done_; });
      waiting_for_ = request_id;
      reply_size_ = 0;
      replied_ = false;
      writing_ = true;
    }
    out_.set_type("k8s_api_request");
    out_.set_content(content);
    out_.set_request_id(request_id);
    StartWrite(&out_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return replied_ || done_; });
    return reply_size_;
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (!open_) {
        open_ = true;
      } else if (in_.request_id() == waiting_for_) {
        reply_size_ = in_.content().size();
        replied_ = true;
      }
    }
    cv_.notify_all();
    StartRead(&in_);
  }

  void OnWriteDone(bool) override {
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    cv_.notify_all();
  }

  void OnDone() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  agent::Message in_;
  agent::Message out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_for_;
  size_t reply_size_ = 0;
  bool replied_ = false;
  bool writing_ = false;
  bool open_ = false;
  bool done_ = false;
};

class EchoService final : public agent::AgentService::CallbackService {
 public:
  grpc::ServerBidiReactor<agent::Message, agent::Message>* BiDirectionalConnect(
      grpc::CallbackServerContext*) override {
    // One stream for the whole run; gRPC is done with it only at shutdown, after the last use.
    auto* r = new EchoReactor();
    std::lock_guard lk(mu_);
    reactors_.emplace_back(r);
    cv_.notify_all();
    return r;
  }

  EchoReactor* WaitStream(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return !reactors_.empty(); })) return nullptr;
    return reactors_.front().get();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<EchoReactor>> reactors_;
};

// ---- figures ----

struct Series {
  std::vector<double> us;
  double cpu_s = 0;
  long switches = 0;

  double Percentile(double p) const {
    std::vector<double> v = us;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  double Mean() const { return std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size()); }
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Flags {
  std::string binary;
  int items = 20;
  int requests = 3000;
  int block = 100;
  int warmup = 300;
};

Flags ParseFlags(int argc, char** argv) {
  Flags f;
  if (const char* env = std::getenv("VELKA_PROXY_BINARY")) f.binary = env;
  if (f.binary.empty()) f.binary = VELKA_PROXY_BINARY_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name) { return std::string(a.substr(name.size())); };
    if (a.starts_with("--binary=")) {
      f.binary = value("--binary=");
    } else if (a.starts_with("--items=")) {
      f.items = std::stoi(value("--items="));
    } else if (a.starts_with("--requests=")) {
      f.requests = std::stoi(value("--requests="));
    } else if (a.starts_with("--block=")) {
      f.block = std::stoi(value("--block="));
    } else if (a.starts_with("--warmup=")) {
      f.warmup = std::stoi(value("--warmup="));
    } else {
      Die(fmt::format("unknown flag {}", a));
    }
  }
  if (f.items < 1 || f.requests < 1 || f.block < 1) Die("--items, --requests and --block must be positive");
  // The proxy runs in a directory of its own.
  f.binary = std::filesystem::absolute(f.binary).string();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const Flags flags = ParseFlags(argc, argv);
  if (!std::filesystem::exists(flags.binary)) Die(fmt::format("{} is missing: run `make bench`", flags.binary));

  Replies replies{Base64Encode(bench::ListBody("Pod", flags.items)),
                  Base64Encode(bench::ListBody("Service", flags.items)),
                  Base64Encode(R"({"apiVersion":"v1","kind":"List","metadata":{"resourceVersion":"1"},"items":[]})")};

  Proxy proxy = StartProxy(flags.binary);
  const std::string ca = ReadFile(proxy.dir + "/certs/ca.crt");
  auto token = http::SignHMACToken(
      Json{{"username", "bench"}, {"roles", {"admins"}}, {"exp", Time::Now().Unix() + 24 * 3600}}, proxy.jwt_secret);
  if (!token) Die("cannot sign a token");

  // Registration as the development test agent: the payload goes in the clear, the reply comes
  // encrypted to the agent's own key.
  auto own = crypto::GenerateKeyPair();
  const std::string agent_pub = crypto::EncodePublicKeyToPEM(own->public_key);
  const std::string agent_priv = crypto::EncodePrivateKeyToPEM(own->private_key);
  dto::RegisterResponsePayload reg;
  {
    auto stub = agent::AgentService::NewStub(Dial(proxy.grpc_port, ca, "", ""));
    grpc::ClientContext rctx;
    rctx.set_deadline(std::chrono::system_clock::now() + 30s);
    agent::RegisterRequest req;
    req.set_cid(proxy.test_agent_cid);
    req.set_payload(DumpJson(
        Json{{"agent_id", ""}, {"name", "bench"}, {"hostname", "bench-host"}, {"agent_public_key", agent_pub}}));
    agent::RegisterResponse resp;
    if (auto st = stub->Register(&rctx, req, &resp); !st.ok()) Die("registration failed: " + st.error_message());
    auto plain = crypto::DecryptPayload(resp.payload(), agent_priv);
    if (!plain) Die("cannot open the registration reply");
    auto parsed = dto::ParseRegisterResponsePayload(*plain);
    if (!parsed) Die("cannot read the registration reply");
    reg = std::move(*parsed);
  }

  auto proxy_stub = agent::AgentService::NewStub(
      Dial(proxy.grpc_port, ca, reg.AgentClientCertificate, reg.AgentClientPrivateKey));
  auto to_proxy = std::make_unique<AgentStream>(*proxy_stub, reg.AgentID, agent_priv, replies);
  if (!to_proxy->WaitConnected(60s)) Die("the agent did not pass the challenge");

  HttpClient http(proxy.http_port, *token);
  const std::string tunnel_target = fmt::format("/k8s/services?agentID={}&limit={}", reg.AgentID, flags.items);
  const std::string hop_target = fmt::format("/k8s/pods?agentID={}&limit={}", reg.AgentID, flags.items);
  std::string body;
  // "Active" and the pods cached: the reference hop answers the full page from the cache.
  for (const auto deadline = Clock::now() + 120s;;) {
    if (http.Get(hop_target, body) == 200) {
      auto doc = ParseJson(body);
      if (doc && doc->contains("items") && (*doc)["items"].size() == static_cast<size_t>(flags.items)) break;
    }
    if (Clock::now() > deadline) Die("the proxy's cache did not fill: " + body.substr(0, 300));
    std::this_thread::sleep_for(100ms);
  }
  if (int st = http.Get(tunnel_target, body); st != 200) Die(fmt::format("live list answered {}: {}", st, body));
  const size_t tunnel_answer = body.size();
  http.Get(hop_target, body);
  const size_t hop_answer = body.size();

  // The reference server: the same proto and TLS material, the agent's same client certificate.
  EchoService echo_service;
  grpc::SslServerCredentialsOptions tls(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
  tls.pem_root_certs = ca;
  tls.pem_key_cert_pairs.push_back({ReadFile(proxy.dir + "/certs/server.key"), ReadFile(proxy.dir + "/certs/server.crt")});
  int echo_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &echo_port);
  builder.RegisterService(&echo_service);
  builder.SetMaxReceiveMessageSize(32 << 20);
  builder.SetMaxSendMessageSize(32 << 20);
  auto echo_server = builder.BuildAndStart();
  if (!echo_server) Die("the echo server did not start");
  auto echo_stub =
      agent::AgentService::NewStub(Dial(echo_port, ca, reg.AgentClientCertificate, reg.AgentClientPrivateKey));
  auto to_echo = std::make_unique<AgentStream>(*echo_stub, reg.AgentID, agent_priv, replies);
  EchoReactor* echo = echo_service.WaitStream(30s);
  if (echo == nullptr || !echo->WaitOpen(30s)) Die("the echo stream did not open");
  // The request as the proxy writes it for the live list.
  auto echo_content = [&] {
    return DumpJson(Json{{"method", "GET"},
                         {"url", fmt::format("http://localhost:00000/api/v1/services?limit={}", flags.items)},
                         {"headers", {{"Accept", "application/json"}, {"User-Agent", "velka-proxy"}}},
                         {"correlation_id", NewUUID()}});
  };

  const std::string start_load = LoadAverage();
  Series tunnel, reference, echo_only, hop_only;
  size_t echo_reply = 0;
  auto one_tunnel = [&](bool keep) {
    const auto t0 = Clock::now();
    if (int st = http.Get(tunnel_target, body); st != 200) Die(fmt::format("live list answered {}", st));
    if (keep) tunnel.us.push_back(Micros(Clock::now() - t0));
  };
  auto one_reference = [&](bool keep) {
    const auto t0 = Clock::now();
    if (int st = http.Get(hop_target, body); st != 200) Die(fmt::format("cached list answered {}", st));
    const auto t1 = Clock::now();
    const std::string content = echo_content();
    const auto t2 = Clock::now();
    echo_reply = echo->Exchange(NewUUID(), content);
    if (echo_reply == 0) Die("the echo stream ended");
    const auto t3 = Clock::now();
    if (keep) {
      hop_only.us.push_back(Micros(t1 - t0));
      echo_only.us.push_back(Micros(t3 - t2));
      reference.us.push_back(Micros((t1 - t0) + (t3 - t2)));
    }
  };
  for (int i = 0; i < flags.warmup; ++i) {
    one_tunnel(false);
    one_reference(false);
  }
  for (int done = 0; done < flags.requests; done += flags.block) {
    const int n = std::min(flags.block, flags.requests - done);
    const double c0 = ProcessCPU(proxy.pid);
    const long s0 = ContextSwitches(proxy.pid);
    for (int i = 0; i < n; ++i) one_tunnel(true);
    const double c1 = ProcessCPU(proxy.pid);
    const long s1 = ContextSwitches(proxy.pid);
    tunnel.cpu_s += c1 - c0;
    tunnel.switches += s1 - s0;
    for (int i = 0; i < n; ++i) one_reference(true);
    reference.cpu_s += ProcessCPU(proxy.pid) - c1;
    reference.switches += ContextSwitches(proxy.pid) - s1;
  }

  fmt::print("live list of {} items, one request at a time, {} requests per side\n", flags.items, flags.requests);
  // The ratio moves with what else runs on the box (a busy box speeds the reference's echo up
  // more than the tunnel): compare figures taken under a like load.
  fmt::print("  load average over the last minute: {} at the start, {} at the end\n", start_load, LoadAverage());
  fmt::print("  answer: tunnel {} B, cached list {} B; agent reply content {} B\n", tunnel_answer, hop_answer,
             echo_reply);
  fmt::print("{:<44}{:>10}{:>10}{:>10}{:>18}{:>22}\n", "", "p50 us", "p99 us", "mean us", "proxy CPU ms/req",
             "proxy switches/req");
  auto row = [&](std::string_view name, const Series& s, bool proxy_figures) {
    fmt::print("{:<44}{:>10.0f}{:>10.0f}{:>10.0f}", name, s.Percentile(0.5), s.Percentile(0.99), s.Mean());
    if (proxy_figures) {
      fmt::print("{:>18.3f}{:>22.1f}\n", s.cpu_s * 1000.0 / flags.requests,
                 static_cast<double>(s.switches) / flags.requests);
    } else {
      fmt::print("\n");
    }
  };
  row("tunnel: live list through the agent", tunnel, true);
  row("reference: cached list hop + gRPC echo", reference, true);
  row("  of which the cached list hop", hop_only, false);
  row("  of which the gRPC echo", echo_only, false);
  fmt::print("ratio tunnel / reference: p50 {:.2f}x, p99 {:.2f}x, mean {:.2f}x\n",
             tunnel.Percentile(0.5) / reference.Percentile(0.5), tunnel.Percentile(0.99) / reference.Percentile(0.99),
             tunnel.Mean() / reference.Mean());

  to_echo->Cancel();
  echo_server->Shutdown(std::chrono::system_clock::now() + 5s);
  to_proxy->Cancel();
  StopProxy(proxy);
  return 0;
}
