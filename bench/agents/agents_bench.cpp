// N simulated agents (registration, signature challenge, a heartbeat every 10 s, empty answers
// to the lists and idle watches of their client stacks) against one proxy running in a child
// process with its key-value driver on a NATS server and the real client manager, so that every
// agent gets its full client stack and the proxy's own threads, memory and CPU can be read from
// /proc. Reports the threads, memory and idle CPU the proxy adds per connected agent, the time
// until all N agents are "Active" and their stacks' watches are open, a reconnect storm (every
// stream of one run ends at once and every agent comes back at once) and the time the proxy
// takes to shut down.
//
//   bench_agents [--agents=100,500] [--storm=500] [benchmark flags]
// (BENCH_LOG=info shows the proxy's own log; it logs errors only by default.)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <nats/nats.h>

#include "bench/sim_agent.h"
#include "proto/agent.grpc.pb.h"
#include "proxy/agent/client/client_manager.h"
#include "proxy/agent/resource/resource_types.h"
#include "proxy/manager/manager.h"
#include "proxy/server/grpc/server.h"
#include "proxy/storage/storage.h"
#include "shared/base/encoding.h"
#include "shared/base/json.h"
#include "shared/crypto/crypto.h"
#include "shared/executor/executor.h"
#include "shared/kvstore/jetstream.h"
#include "shared/logger/logger.h"
#include "shared/models/dto/registration.h"
#include "shared/nats/connection.h"
#include "shared/nats/server/server.h"

namespace {

using namespace velka;
using namespace std::chrono_literals;

using bench::Dial;
using bench::kServerName;

struct Proxy {
  pid_t pid = -1;
  int port = 0;
  std::string nats_url;
  std::string base_dir;
  int control_fd = -1;  // closing it stops the proxy
};

// Stands for the users of the HTTP API: once an agent is "Active", one list of every cached
// resource type makes its informers, so that the agent's full client stack exists (later
// reconnects rebuild the same informers on their own).
void ListEveryCachedType(manager::Manager& manager, std::stop_token stop) {
  std::vector<kube::GroupVersionResource> gvrs;
  for (const auto& type : resource::ValidResourceTypes()) {
    if (resource::UsesDirectProvider(type)) continue;
    if (auto gvr = resource::GetGVRForResourceType(type)) gvrs.push_back(*gvr);
  }
  std::set<std::string> done;
  while (!stop.stop_requested()) {
    std::vector<std::string> todo;
    for (const auto& a : manager.GetAllAgents()) {
      if (a.Status == models::AgentStatusActive && !done.contains(a.AgentID)) todo.push_back(a.AgentID);
    }
    std::atomic<size_t> next{0};
    std::vector<char> made(todo.size(), 0);
    {
      std::vector<std::jthread> workers;
      for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < todo.size();) {
            bool all = true;
            for (const auto& gvr : gvrs) {
              // Fails while the stack is being built on connect; the next pass tries again.
              all = manager.GetClientManager()->GetInformerClient(todo[i], gvr.group, gvr.version, gvr.resource)
                        .has_value() && all;
            }
            made[i] = all ? 1 : 0;
          }
        });
      }
    }
    for (size_t i = 0; i < todo.size(); ++i) {
      if (made[i]) done.insert(todo[i]);
    }
    std::this_thread::sleep_for(200ms);
  }
}

// The proxy side, in the child: NATS, storage, manager and gRPC server until the parent closes
// the control pipe.
[[noreturn]] void RunProxy(const std::string& base_dir, int report_fd, int control_fd) {
  // The NATS child must not hold the pipes open.
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  fcntl(control_fd, F_SETFD, FD_CLOEXEC);
  logger::SetLogLevel(std::getenv("BENCH_LOG") ? std::getenv("BENCH_LOG") : "error");
  auto nats = nats::SetupServer("bench-nats", {nats::WithPort(-1), nats::WithDataDir(base_dir + "/nats")});
  if (!nats) _exit(2);
  const std::string url = (*nats)->GetConnectURL();
  auto storage = storage::NewStorage(
      "dapr_component", {{"storeType", "jetstream"}, {"natsURL", url}, {"bucket", "dapr-state"}, {"keyPrefix", "b||"}});
  if (!storage) _exit(3);
  auto nc = nats::Connect(url, "kvstore");
  if (!nc) _exit(3);
  auto driver = kvstore::NewJetStreamDriver(*nc);
  if (!driver) _exit(3);
  // One executor for the agent-side work of every stack, as the proxy's app makes it.
  auto executor = std::make_shared<exec::Executor>();
  agentclient::ClientManagerOptions client_opts;
  client_opts.informer.executor = executor;
  auto manager = manager::NewManager(*storage, config::ProxyConfig{}, *driver,
                                     agentclient::NewClientManagerFactory(*storage, client_opts));
  manager->InitializeClient();
  std::jthread lists([&](std::stop_token stop) { ListEveryCachedType(*manager, stop); });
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
  lists.request_stop();
  lists.join();
  server->Stop();
  serve.join();
  manager->Stop(Context::Background());
  manager.reset();
  driver->reset();
  executor->Stop();
  natsConnection_Destroy(*nc);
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

// Stops the proxy and returns the seconds until its process ended. The removal of its files
// comes after and is not counted: the NATS data of thousands of buckets takes longer to delete
// than the proxy takes to stop, and no proxy shutdown deletes them.
double StopProxy(Proxy& p) {
  const auto start = std::chrono::steady_clock::now();
  close(p.control_fd);
  int status = 0;
  waitpid(p.pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(p.base_dir);
  return seconds;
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

using Clock = std::chrono::steady_clock;

// An empty list of any resource type, as an idle cluster answers it.
const std::string& EmptyListReply() {
  static const std::string body =
      Base64Encode(R"({"apiVersion":"v1","kind":"List","metadata":{"resourceVersion":"1000"},"items":[]})");
  return body;
}

// One simulated agent's stream: answers every API request with an empty list, keeps the
// watches it is asked for open without events, and counts them.
class AgentStream final : public bench::SimAgentStream {
 public:
  AgentStream(agent::AgentService::Stub& stub, std::string agent_id, std::string agent_priv, int index)
      : SimAgentStream(std::move(agent_id), std::move(agent_priv), "agent_challenge_" + std::to_string(index)) {
    Start(stub);
  }

  int WatchStarts() const { return watch_starts_.load(); }
  int ApiRequests() const { return api_requests_.load(); }
  Clock::time_point LastWatchStart() {
    std::lock_guard lk(mu_);
    return last_watch_start_;
  }

 protected:
  std::optional<agent::Message> Answer(const agent::Message& m) override {
    if (m.type() == "k8s_watch_start") {
      {
        std::lock_guard lk(mu_);
        last_watch_start_ = Clock::now();
      }
      watch_starts_.fetch_add(1);
      return std::nullopt;
    }
    if (m.type() != "k8s_api_request") return std::nullopt;
    api_requests_.fetch_add(1);
    std::string correlation;
    if (auto doc = ParseJson(m.content()); doc && doc->contains("correlation_id")) {
      correlation = (*doc)["correlation_id"].get<std::string>();
    }
    agent::Message reply;
    reply.set_type("k8s_api_response");
    reply.set_content(DumpJson(Json{{"status_code", 200},
                                    {"status", "200 OK"},
                                    {"headers", {{"Content-Type", "application/json"}}},
                                    {"body", EmptyListReply()},
                                    {"body_encoding", "base64"},
                                    {"correlation_id", correlation}}));
    return reply;
  }

 private:
  std::mutex mu_;
  std::atomic<int> watch_starts_{0};
  std::atomic<int> api_requests_{0};
  Clock::time_point last_watch_start_{};
};

struct SimAgent {
  std::string agent_id;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<agent::AgentService::Stub> stub;
  std::unique_ptr<AgentStream> stream;
  // Watches opened on the first stream, the measure of a rebuilt stack.
  int first_watch_starts = 0;
};

// Registration, then the stream with its handshake and first healthy heartbeat.
bool Register(SimAgent& a, int i, int port, const std::string& ca, const std::string& cid, const std::string& proxy_pub,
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
  a.channel = Dial(port, ca, reply->AgentClientCertificate, reply->AgentClientPrivateKey);
  a.stub = agent::AgentService::NewStub(a.channel);
  return true;
}

// Runs `work(i)` for i in [0, n) on `width` threads.
void ForEach(int n, int width, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < width; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < n;) work(i);
    });
  }
}

int CountActive(manager::Manager& records) {
  int active = 0;
  for (const auto& a : records.GetAllAgents()) active += a.Status == models::AgentStatusActive ? 1 : 0;
  return active;
}

// Waits until `done()` holds, polling; false when `limit` passed first.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Agent counts to run and the size of the reconnect storm, from the command line.
std::vector<int> g_counts = {100, 500};
int g_storm = 500;
constexpr auto kIdleWindow = 20s;
constexpr auto kWaitLimit = std::chrono::seconds(600);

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
    ForEach(n, 8, [&](int i) {
      auto pair = crypto::GenerateKeyPair();
      models::AgentCredentials creds;
      creds.PublicKey = crypto::EncodePublicKeyToPEM(pair->public_key);
      creds.PrivateKey = crypto::EncodePrivateKeyToPEM(pair->private_key);
      if (!records->SaveAgentCredentials(creds)) std::exit(1);
      keys[i] = {creds.ID, creds.PublicKey};
    });

    std::this_thread::sleep_for(500ms);  // let the proxy settle before the baseline
    const auto [base_threads, base_rss] = ProcessUsage(proxy.pid);
    const auto start = Clock::now();
    const double cpu_start = ProcessCPU(proxy.pid);

    std::vector<std::unique_ptr<SimAgent>> agents(n);
    for (auto& a : agents) a = std::make_unique<SimAgent>();
    std::mutex agents_mu;  // the streams are replaced during the storm
    // Every connected agent sends a heartbeat every 10 seconds, as real agents do.
    std::jthread heartbeats([&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      while (!cv.wait_for(lk, stop, 10s, [] { return false; }) && !stop.stop_requested()) {
        std::lock_guard alk(agents_mu);
        for (auto& a : agents) {
          if (a->stream) a->stream->Heartbeat();
        }
      }
    });

    std::atomic<int> failed{0};
    ForEach(n, 8, [&](int i) {
      if (!Register(*agents[i], i, proxy.port, ca, keys[i].first, keys[i].second, agent_pub, agent_priv)) {
        failed.fetch_add(1);
      }
    });
    ForEach(n, 8, [&](int i) {
      if (agents[i]->stub == nullptr) return;
      auto stream = std::make_unique<AgentStream>(*agents[i]->stub, agents[i]->agent_id, agent_priv, i);
      AgentStream* s = stream.get();
      {
        std::lock_guard alk(agents_mu);
        agents[i]->stream = std::move(stream);
      }
      if (!s->WaitConnected(120s)) failed.fetch_add(1);
    });
    const double handshakes_s = Since(start);
    const int ok_agents = n - failed.load();
    // All stored as "Active".
    WaitFor([&] { return CountActive(*records) >= ok_agents; }, kWaitLimit);
    const double active_s = Since(start);
    state.SetIterationTime(active_s);
    const double connect_cpu_s = ProcessCPU(proxy.pid) - cpu_start;

    // One more round of heartbeats, then an idle window.
    std::this_thread::sleep_for(11s);
    const double idle_cpu_start = ProcessCPU(proxy.pid);
    std::this_thread::sleep_for(kIdleWindow);
    const double idle_cpu_s = ProcessCPU(proxy.pid) - idle_cpu_start;
    const auto [threads, rss] = ProcessUsage(proxy.pid);

    // The stacks: the last watch opened on each agent's stream.
    Clock::time_point last_watch = start;
    int watch_starts = 0, api_requests = 0;
    for (auto& a : agents) {
      if (!a->stream) continue;
      a->first_watch_starts = a->stream->WatchStarts();
      watch_starts += a->first_watch_starts;
      api_requests += a->stream->ApiRequests();
      last_watch = std::max(last_watch, a->stream->LastWatchStart());
    }

    state.counters["agents"] = n;
    state.counters["failed"] = failed.load();
    state.counters["connected_s"] = handshakes_s;
    state.counters["active_s"] = active_s;
    state.counters["stacks_s"] = std::chrono::duration<double>(last_watch - start).count();
    state.counters["watches_per_agent"] = static_cast<double>(watch_starts) / n;
    state.counters["lists_per_agent"] = static_cast<double>(api_requests) / n;
    state.counters["connect_cpu_s"] = connect_cpu_s;
    state.counters["proxy_threads"] = static_cast<double>(threads);
    state.counters["threads_per_agent"] = static_cast<double>(threads - base_threads) / n;
    state.counters["rss_kib_per_agent"] = static_cast<double>(rss - base_rss) / n;
    // CPU microseconds per second per idle agent (heartbeats and whatever the stacks do).
    state.counters["idle_cpu_us_per_agent_s"] =
        idle_cpu_s * 1e6 / std::chrono::duration<double>(kIdleWindow).count() / n;

    // The storm: every stream ends at once, and every agent comes back at once.
    if (n == g_storm) {
      for (auto& a : agents) {
        if (a->stream) a->stream->Cancel();
      }
      WaitFor([&] { return CountActive(*records) == 0; }, kWaitLimit);
      std::this_thread::sleep_for(1s);
      const auto storm_start = Clock::now();
      ForEach(n, 64, [&](int i) {
        if (agents[i]->stub == nullptr) return;
        auto stream = std::make_unique<AgentStream>(*agents[i]->stub, agents[i]->agent_id, agent_priv, i);
        std::lock_guard alk(agents_mu);
        agents[i]->stream = std::move(stream);
      });
      const bool active = WaitFor([&] { return CountActive(*records) >= ok_agents; }, kWaitLimit);
      state.counters["storm_active_s"] = active ? Since(storm_start) : -1;
      const bool rebuilt = WaitFor(
          [&] {
            std::lock_guard alk(agents_mu);
            for (auto& a : agents) {
              if (a->stream && a->stream->WatchStarts() < a->first_watch_starts) return false;
            }
            return true;
          },
          kWaitLimit);
      state.counters["storm_stacks_s"] = rebuilt ? Since(storm_start) : -1;
    }

    heartbeats.request_stop();
    heartbeats.join();
    for (auto& a : agents) {
      if (a->stream) a->stream->Cancel();
    }
    agents.clear();
    records->Stop(Context::Background());
    state.counters["shutdown_s"] = StopProxy(proxy);
  }
}

// "--agents=100,500" (and 1000, 2000 when asked), "--storm=500" (0: none).
void ParseOwnFlags(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--agents=")) {
      g_counts.clear();
      std::string list(arg.substr(9));
      std::istringstream in(list);
      for (std::string item; std::getline(in, item, ',');) g_counts.push_back(std::stoi(item));
    } else if (arg.starts_with("--storm=")) {
      g_storm = std::stoi(std::string(arg.substr(8)));
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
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
  ParseOwnFlags(argc, argv);
  auto* bm = benchmark::RegisterBenchmark("BM_ConnectAgents", BM_ConnectAgents);
  for (int n : g_counts) bm->Arg(n);
  bm->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
