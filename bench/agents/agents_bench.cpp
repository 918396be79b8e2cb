// N simulated agents (registration, signature challenge, a heartbeat every 10 s) against one
// proxy gateway running in a child process, so that the proxy's own threads and resident
// memory can be read from /proc. Reports the threads and memory the proxy adds per connected
// agent and the time until all N agents are "Active".
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "proto/agent.grpc.pb.h"
#include "proxy/manager/manager.h"
#include "proxy/server/grpc/server.h"
#include "proxy/storage/storage.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/logger/logger.h"
#include "shared/models/dto/registration.h"
#include "shared/nats/server/server.h"

namespace {

using namespace velka;
using namespace std::chrono_literals;

constexpr const char* kServerName = "velka-proxy";

struct Proxy {
  pid_t pid = -1;
  int port = 0;
  std::string nats_url;
  std::string base_dir;
  int control_fd = -1;  // closing it stops the proxy
};

// The proxy side, in the child: NATS, storage, manager and gRPC server until the parent closes
// the control pipe.
[[noreturn]] void RunProxy(const std::string& base_dir, int report_fd, int control_fd) {
  // The NATS child must not hold the pipes open.
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  fcntl(control_fd, F_SETFD, FD_CLOEXEC);
  logger::SetLogLevel("error");
  auto nats = nats::SetupServer("bench-nats", {nats::WithPort(-1), nats::WithDataDir(base_dir + "/nats")});
  if (!nats) _exit(2);
  const std::string url = (*nats)->GetConnectURL();
  auto storage = storage::NewStorage(
      "dapr_component", {{"storeType", "jetstream"}, {"natsURL", url}, {"bucket", "dapr-state"}, {"keyPrefix", "b||"}});
  if (!storage) _exit(3);
  auto manager = manager::NewManager(*storage, config::ProxyConfig{}, nullptr);
  grpcserver::GRPCServerOptions options;
  options.listen_host = "127.0.0.1";
  options.cert_dns_name = kServerName;
  auto server = grpcserver::NewGRPCServer("0", manager, "production", base_dir, options);
  std::jthread serve([&] { (void)server->Start(); });
  if (!server->WaitServing()) _exit(4);
  const std::string report = fmt::format("{} {}\n", server->Port(), url);
  if (write(report_fd, report.data(), report.size()) < 0) _exit(5);
  close(report_fd);
  char c;
  while (read(control_fd, &c, 1) > 0) {
  }
  server->Stop();
  serve.join();
  manager->Stop(Context::Background());
  (*nats)->Stop();
  _exit(0);
}

Proxy StartProxy() {
  Proxy p;
  char tmpl[] = "/tmp/velka-bench-agents-XXXXXX";
  p.base_dir = mkdtemp(tmpl);
  int report[2], control[2];
  if (pipe(report) != 0 || pipe(control) != 0) std::exit(1);
  p.pid = fork();
  if (p.pid == 0) {
    // A fresh image: the parent's gRPC and OpenSSL state must not be carried into the proxy.
    close(report[0]);
    close(control[1]);
    const std::string r = std::to_string(report[1]), c = std::to_string(control[0]);
    execl("/proc/self/exe", "bench_agents", "--proxy-child", p.base_dir.c_str(), r.c_str(), c.c_str(), nullptr);
    _exit(127);
  }
  close(report[1]);
  close(control[0]);
  p.control_fd = control[1];
  std::string text;
  char buf[256];
  ssize_t n;
  while (text.find('\n') == std::string::npos && (n = read(report[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  auto space = text.find(' ');
  if (space == std::string::npos) {
    fmt::print(stderr, "proxy did not start\n");
    std::exit(1);
  }
  p.port = std::stoi(text.substr(0, space));
  p.nats_url = text.substr(space + 1, text.find('\n') - space - 1);
  return p;
}

void StopProxy(Proxy& p) {
  close(p.control_fd);
  int status = 0;
  waitpid(p.pid, &status, 0);
  std::filesystem::remove_all(p.base_dir);
}

// Threads and resident kilobytes of a process.
std::pair<long, long> ProcessUsage(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

// User plus system CPU seconds of a process so far.
double ProcessCPU(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close_paren = text.rfind(')');
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SimAgent {
  std::string agent_id;
  std::string proxy_public_key;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::AgentService::Stub> stub;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<agent::Message, agent::Message>> rw;
  std::atomic<bool> connected{false};
};

std::shared_ptr<grpc::Channel> Dial(int port, const std::string& ca, const std::string& cert, const std::string& key) {
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  tls.pem_cert_chain = cert;
  tls.pem_private_key = key;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(kServerName);
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::SslCredentials(tls), args);
}

// Registration, stream, challenge and a first healthy heartbeat.
bool Bring(SimAgent& a, int i, int port, const std::string& ca, const std::string& cid, const std::string& proxy_pub,
           const std::string& agent_pub, const std::string& agent_priv) {
  auto reg_stub = agent::AgentService::NewStub(Dial(port, ca, "", ""));
  grpc::ClientContext rctx;
  agent::RegisterRequest req;
  req.set_cid(cid);
  auto payload =
      crypto::EncryptPayload(DumpJson(Json{{"name", fmt::format("agent-{}", i)}, {"agent_public_key", agent_pub}}),
                             proxy_pub);
  if (!payload) return false;
  req.set_payload(*payload);
  agent::RegisterResponse resp;
  if (!reg_stub->Register(&rctx, req, &resp).ok()) return false;
  auto plain = crypto::DecryptPayload(resp.payload(), agent_priv);
  if (!plain) return false;
  auto reply = dto::ParseRegisterResponsePayload(*plain);
  if (!reply) return false;
  a.agent_id = reply->AgentID;
  a.proxy_public_key = reply->ProxyPublicKey;
  a.channel = Dial(port, ca, reply->AgentClientCertificate, reply->AgentClientPrivateKey);
  a.stub = agent::AgentService::NewStub(a.channel);
  a.ctx = std::make_unique<grpc::ClientContext>();
  a.rw = a.stub->BiDirectionalConnect(a.ctx.get());
  agent::Message m;
  m.set_agent_id(a.agent_id);
  m.set_type("hello");
  if (!a.rw->Write(m)) return false;
  agent::Message challenge;
  if (!a.rw->Read(&challenge)) return false;
  const std::string c = challenge.content().substr(0, challenge.content().find(':'));
  const std::string x = "agent_challenge_" + std::to_string(i);
  m.Clear();
  m.set_type("agent_challenge");
  m.set_content(c + ":" + *crypto::SignMessage(c, agent_priv) + ":" + x + ":" + *crypto::SignMessage(x, agent_priv));
  if (!a.rw->Write(m)) return false;
  agent::Message response;
  if (!a.rw->Read(&response) || response.type() != "proxy_challenge_response") return false;
  m.Clear();
  m.set_type("heartbeat");
  m.set_content("Heartbeat:healthy:bench");
  if (!a.rw->Write(m)) return false;
  a.connected = true;
  return true;
}

void BM_ConnectAgents(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Proxy proxy = StartProxy();
    const std::string ca = ReadFile(proxy.base_dir + "/certs/ca.crt");
    auto key = crypto::GenerateKeyPair();
    const std::string agent_pub = crypto::EncodePublicKeyToPEM(key->public_key);
    const std::string agent_priv = crypto::EncodePrivateKeyToPEM(key->private_key);
    auto store = storage::NewStorage("dapr_component", {{"storeType", "jetstream"},
                                                        {"natsURL", proxy.nats_url},
                                                        {"bucket", "dapr-state"},
                                                        {"keyPrefix", "b||"}});
    // The registration keys, handed out beforehand as the platform does.
    auto records = manager::NewManager(*store, config::ProxyConfig{}, nullptr);
    std::vector<std::pair<std::string, std::string>> keys(n);
    {
      std::atomic<int> next_key{0};
      std::vector<std::jthread> workers;
      for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
          for (int i; (i = next_key.fetch_add(1)) < n;) {
            auto pair = crypto::GenerateKeyPair();
            models::AgentCredentials creds;
            creds.PublicKey = crypto::EncodePublicKeyToPEM(pair->public_key);
            creds.PrivateKey = crypto::EncodePrivateKeyToPEM(pair->private_key);
            if (!records->SaveAgentCredentials(creds)) std::exit(1);
            keys[i] = {creds.ID, creds.PublicKey};
          }
        });
      }
    }

    std::this_thread::sleep_for(500ms);  // let the proxy settle before the baseline
    const auto [base_threads, base_rss] = ProcessUsage(proxy.pid);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ProcessCPU(proxy.pid);

    std::vector<std::unique_ptr<SimAgent>> agents(n);
    for (auto& a : agents) a = std::make_unique<SimAgent>();
    // Every connected agent sends a heartbeat every 10 seconds, as real agents do.
    auto beat = [&] {
      agent::Message hb;
      hb.set_type("heartbeat");
      hb.set_content("Heartbeat:healthy:bench");
      for (auto& a : agents) {
        if (a->connected.load()) a->rw->Write(hb);
      }
    };
    std::jthread heartbeats([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      while (!cv.wait_for(lk, stop, 10s, [] { return false; }) && !stop.stop_requested()) beat();
    });

    std::atomic<int> next{0}, failed{0};
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
          for (int i; (i = next.fetch_add(1)) < n;) {
            if (!Bring(*agents[i], i, proxy.port, ca, keys[i].first, keys[i].second, agent_pub, agent_priv)) {
              failed.fetch_add(1);
            }
          }
        });
      }
    }
    const double handshakes_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // All N stored as "Active".
    while (true) {
      int active = 0;
      for (const auto& a : records->GetAllAgents()) active += a.Status == models::AgentStatusActive ? 1 : 0;
      if (active + failed.load() >= n) break;
      std::this_thread::sleep_for(200ms);
    }
    const double active_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(active_s);
    const double proxy_cpu_s = ProcessCPU(proxy.pid) - cpu_start;

    // Measured after one more round of heartbeats.
    std::this_thread::sleep_for(11s);
    const auto [threads, rss] = ProcessUsage(proxy.pid);

    state.counters["agents"] = n;
    state.counters["failed"] = failed.load();
    state.counters["active_s"] = active_s;
    state.counters["connected_s"] = handshakes_s;
    state.counters["proxy_cpu_s"] = proxy_cpu_s;
    state.counters["proxy_threads"] = static_cast<double>(threads);
    state.counters["threads_per_agent"] = static_cast<double>(threads - base_threads) / n;
    state.counters["rss_kib_per_agent"] = static_cast<double>(rss - base_rss) / n;

    heartbeats.request_stop();
    heartbeats.join();
    for (auto& a : agents) {
      if (a->ctx) a->ctx->TryCancel();
    }
    agents.clear();
    records->Stop(Context::Background());
    StopProxy(proxy);
  }
}

}  // namespace

// Sockets: two per agent (the agent side here, the proxy side in the child).
int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--proxy-child") RunProxy(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  signal(SIGPIPE, SIG_IGN);
  benchmark::RegisterBenchmark("BM_ConnectAgents", BM_ConnectAgents)
      ->Arg(100)
      ->Arg(500)
      ->Arg(1000)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
