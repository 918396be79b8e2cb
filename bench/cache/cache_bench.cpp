// One agent's object cache: hydrating pods (about 4 KiB of JSON each) into the JetStream store,
// reading them back as a cold start does, and paging through them with the lister, with the
// page's JSON assembled from each object's kept text. The memory figures compare the heap and
// resident growth per cached object with the object's raw JSON size.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>

#include "bench/bench_main.h"
#include "kubernetes/client/lister/extended_lister.h"
#include "kubernetes/client/store/store.h"
#include "kubernetes/kube/indexer.h"
#include "kubernetes/kube/lister.h"
#include "kubernetes/kube/object.h"
#include "shared/base/json.h"
#include "shared/kvstore/jetstream.h"
#include "shared/nats/server/server.h"

namespace {

using namespace velka;

// The same number sizes the fill, the count check in BM_ColdRead5k and the per-object divisions,
// so a change here moves all of them together. The "5k" in the benchmark names and the 5000 in the
// BM_ListerPages arguments are separate and have to be kept in step by hand.
constexpr int kPods = 5000;
const kube::GroupVersionResource kPodsGVR{"", "v1", "pods"};

// Built once by SetUp and shared by the benchmarks that go through the store; BM_CacheMemory5k and
// BM_ListerPages work in process memory only. The connection is a raw library handle, so TearDown
// has to destroy it explicitly.
struct Env {
  std::string dir;
  std::unique_ptr<nats::Server> server;
  natsConnection* nc = nullptr;
  std::shared_ptr<kclient::Store> store;
};
Env* env = nullptr;

// A pod of about 4 KiB: one in ten has app=web, the rest app=db; twenty namespaces.
std::string PodJson(int i) {
  Json env_vars = Json::array();
  // The values alone carry 40 * 48 = 1,920 characters, and with their names and punctuation they
  // make up most of the pod's size. Change the count or the length here to change the object size.
  for (int e = 0; e < 40; ++e) env_vars.push_back({{"name", fmt::format("SETTING_{:02}", e)}, {"value", std::string(48, 'x')}});
  // Everything that varies derives from i: 30 gives pod-00030 in ns-10 with resourceVersion 1030
  // and app=web. Because web needs i % 10 == 0, the web pods fall only into ns-00 and ns-10.
  Json pod{{"apiVersion", "v1"},
           {"kind", "Pod"},
           {"metadata",
            {{"name", fmt::format("pod-{:05}", i)},
             {"namespace", fmt::format("ns-{:02}", i % 20)},
             {"uid", fmt::format("00000000-0000-0000-0000-{:012}", i)},
             {"resourceVersion", std::to_string(1000 + i)},
             {"labels", {{"app", i % 10 == 0 ? "web" : "db"}, {"tier", "backend"}}}}},
           {"spec",
            {{"nodeName", "node-1"},
             {"containers",
              {{{"name", "main"}, {"image", "registry.local/app:1.2.3"}, {"env", env_vars}}}}}},
           {"status", {{"phase", "Running"}, {"podIP", "10.0.0.1"}}}};
  return DumpJson(pod);
}

std::vector<kclient::StoreEntry> Entries() {
  std::vector<kclient::StoreEntry> out;
  out.reserve(kPods);
  for (int i = 0; i < kPods; ++i) {
    // The namespace and name repeat the formulas in PodJson, so that an entry's key agrees with
    // the metadata inside its JSON. Change both places together.
    out.push_back({fmt::format("ns-{:02}", i % 20), fmt::format("pod-{:05}", i), PodJson(i)});
  }
  return out;
}

bool SetUp() {
  env = new Env();
  std::string tmpl = (std::filesystem::temp_directory_path() / "velka-bench-cache-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
  // the path is copied to env->dir only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  env->dir = tmpl;
  auto server = nats::SetupServer("bench-nats", {nats::WithPort(-1), nats::WithDataDir(env->dir + "/nats")});
  if (!server) {
    fmt::print(stderr, "SetupServer: {}\n", server.error().Message());
    return false;
  }
  env->server = std::move(*server);
  // The server was started with port -1, so its address is not fixed here and has to be asked for
  // once it runs.
  if (natsConnection_ConnectTo(&env->nc, env->server->GetConnectURL().c_str()) != NATS_OK) return false;
  auto driver = kvstore::NewJetStreamDriver(env->nc);
  if (!driver) return false;
  auto store = kclient::NewJetStreamStore(*driver, "proxy-bench");
  if (!store) return false;
  env->store = *store;
  return true;
}

void TearDown() {
  // The order follows the dependencies: the store works over the connection, the connection needs
  // the server, and the server writes into the directory. The library itself is closed last, when
  // no handle of it is left.
  env->store.reset();
  natsConnection_Destroy(env->nc);
  env->server->Stop();
  std::error_code ec;
  // The error_code overload keeps a failed delete from throwing during tear-down.
  std::filesystem::remove_all(env->dir, ec);
  delete env;
  nats_Close();
}

// Turns stored values into the typed objects an informer caches.
std::vector<kube::ObjectPtr> Decode(const std::vector<std::string>& values) {
  std::vector<kube::ObjectPtr> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto obj = kube::Object::Parse(v);
    // A value that does not parse or convert is dropped without an error, so the result can be
    // shorter than the input.
    if (!obj) continue;
    auto typed = kube::ToTyped(*obj, kube::kinds::Pod());
    if (typed) out.push_back(std::move(*typed));
  }
  return out;
}

void BM_Hydrate5k(benchmark::State& state) {
  const auto entries = Entries();
  for (auto _ : state) {
    // Each iteration writes the same keys, so the first one fills the store and the later ones
    // write over existing objects. The pods stay there afterwards for BM_ColdRead5k.
    auto results = env->store->PutMany(kPodsGVR, entries);
    for (const auto& r : results) {
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kPods);
}

void BM_ColdRead5k(benchmark::State& state) {
  for (auto _ : state) {
    // The empty namespace covers all twenty, as the check for kPods values requires. The time
    // measured includes the listing, the JSON decoding and the indexing.
    auto values = env->store->List(kPodsGVR, "");
    if (!values || values->size() != kPods) {
      state.SkipWithError(values ? "wrong count (run BM_Hydrate5k first)" : values.error().Message().c_str());
      return;
    }
    auto indexer = std::make_shared<kube::Indexer>();
    for (const auto& obj : Decode(*values)) indexer->Add(obj);
    benchmark::DoNotOptimize(indexer->Size());
  }
  state.SetItemsProcessed(state.iterations() * kPods);
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // The second field of statm is the resident size in pages: 2,000 pages of 4,096 bytes give
  // 8,192,000 bytes. If the file cannot be read, the result is 0.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Heap and resident growth of a cache of 5,000 pods, per object, beside their raw JSON size.
void BM_CacheMemory5k(benchmark::State& state) {
  const auto entries = Entries();
  std::vector<std::string> values;
  size_t raw = 0;
  for (const auto& e : entries) {
    // The JSON strings are copied before the first reading, so they are in both readings and
    // cancel out of the difference.
    values.push_back(e.Data);
    raw += e.Data.size();
  }
  for (auto _ : state) {
    // Hands free heap memory back to the system first; otherwise the new objects could reuse pages
    // that are already resident and the resident growth would look too small.
    malloc_trim(0);
    const size_t heap_before = mallinfo2().uordblks;
    const size_t rss_before = ResidentBytes();
    auto indexer = std::make_shared<kube::Indexer>();
    // The vector from Decode lives until this loop ends, so by the second reading only what the
    // indexer keeps alive is still counted.
    for (const auto& obj : Decode(values)) indexer->Add(obj);
    const size_t heap_after = mallinfo2().uordblks;
    const size_t rss_after = ResidentBytes();
    state.counters["raw_json_bytes_per_obj"] = static_cast<double>(raw) / kPods;
    state.counters["heap_bytes_per_obj"] = static_cast<double>(heap_after - heap_before) / kPods;
    // The sizes are unsigned, so a resident size that shrank would wrap to a huge number; it is
    // reported as 0 instead.
    state.counters["rss_bytes_per_obj"] = static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0) / kPods;
    // A ratio to the JSON size: 2.0 means that a cached pod takes twice the bytes of its raw text.
    state.counters["heap_x_raw"] = static_cast<double>(heap_after - heap_before) / static_cast<double>(raw);
    benchmark::DoNotOptimize(indexer->Size());
  }
}

// Pages of 500 through `state.range(0)` cached pods, each page's JSON array assembled from the
// objects' kept text; range(1) selects app=web (one in ten) when set.
void BM_ListerPages(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string selector = state.range(1) != 0 ? "app=web" : "";
  auto indexer = std::make_shared<kube::Indexer>();
  for (int i = 0; i < n; ++i) {
    auto obj = kube::Object::Parse(PodJson(i));
    indexer->Add(*kube::ToTyped(*obj, kube::kinds::Pod()));
  }
  kclient::ExtendedLister lister(kube::GenericLister(indexer, {"", "pod"}));
  size_t pages = 0;
  for (auto _ : state) {
    // An empty token asks for the first page, and an empty one coming back ends the pass. With 500
    // per page, 5,000 unfiltered pods take at least ten rounds.
    std::string token;
    do {
      auto page = lister.ListWithOptions({.Limit = 500, .Continue = token, .LabelSelector = selector});
      if (!page) {
        state.SkipWithError(page.error().Message().c_str());
        return;
      }
      // Two brackets plus one comma per item, so that the body is allocated once. Three texts of
      // 10 bytes reserve 35 and use 34, as the first item has no comma.
      size_t size = 2;
      for (const auto& item : page->Items) size += item->Text().size() + 1;
      std::string body;
      body.reserve(size);
      body += '[';
      for (const auto& item : page->Items) {
        // A size above 1 means that something already follows the opening bracket. An empty page
        // therefore becomes "[]".
        if (body.size() > 1) body += ',';
        body += item->Text();
      }
      body += ']';
      benchmark::DoNotOptimize(body.data());
      token = page->Continue;
      ++pages;
    } while (!token.empty());
  }
  // The page count runs on over all iterations, hence the division. The item rate below counts all
  // n cached pods per pass, even when the selector returns only some of them.
  state.counters["pages_per_pass"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * n);
}

// Benchmarks run in the order of registration, and the store starts empty in each run, so this one
// has to stay ahead of BM_ColdRead5k. A filter that leaves it out makes the cold read stop with
// its count error.
BENCHMARK(BM_Hydrate5k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ColdRead5k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CacheMemory5k)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ListerPages)->Unit(benchmark::kMillisecond)->Args({5000, 0})->Args({5000, 1})->Args({10000, 0})->Args({10000, 1});

}  // namespace

int main(int argc, char** argv) { return velka::bench::RunWithEnvironment(argc, argv, SetUp, TearDown); }
