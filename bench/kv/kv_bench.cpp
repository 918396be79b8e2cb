// The key-value driver against a real nats-server started through SetupServer, beside a bare
// libnats request/reply round trip measured in the same run. Values are 1 KiB.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>

#include "bench/bench_main.h"
#include "shared/base/context.h"
#include "shared/kvstore/jetstream.h"
#include "shared/nats/server/server.h"

namespace {

using namespace velka;

// Used three ways: the number of keys BM_Put cycles through, the fill of the list bucket, and the
// count that BM_List10k and BM_Keys10k expect back.
constexpr int kListSize = 10000;
constexpr size_t kValueSize = 1024;

// The driver and the requests share one connection, while the echo subscription has its own. A
// round trip thus passes through the server twice, once with the request and once with the reply.
struct Env {
  std::string dir;
  std::unique_ptr<nats::Server> server;
  natsConnection* nc = nullptr;
  natsConnection* responder = nullptr;
  natsSubscription* echo = nullptr;
  std::shared_ptr<kvstore::Driver> driver;
  std::string value = std::string(kValueSize, 'v');
};
Env* env = nullptr;

// Ends the process on failure rather than returning an error, so the benchmarks use the result
// without a check.
std::shared_ptr<kvstore::KVStore> Bucket(const std::string& name) {
  auto b = env->driver->Bucket(name);
  if (!b) {
    fmt::print(stderr, "bucket {}: {}\n", name, b.error().Message());
    std::exit(1);
  }
  return *b;
}

// The callback owns the message and has to destroy it, but only after publishing, because the
// reply subject and the data point into it.
void OnEcho(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

bool SetUp() {
  env = new Env();
  std::string tmpl = (std::filesystem::temp_directory_path() / "velka-bench-kv-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  env->dir = tmpl;
  auto server = nats::SetupServer("bench-nats", {nats::WithPort(-1), nats::WithDataDir(env->dir + "/nats")});
  if (!server) {
    fmt::print(stderr, "SetupServer: {}\n", server.error().Message());
    return false;
  }
  env->server = std::move(*server);
  const std::string url = env->server->GetConnectURL();
  if (natsConnection_ConnectTo(&env->nc, url.c_str()) != NATS_OK) return false;
  // The echo side writes each reply at once instead of leaving it to the library's flusher
  // thread, so the round trip measures the wire and the server, not a hand-over between threads.
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  natsStatus rs = natsConnection_Connect(&env->responder, opts);
  // The connection keeps its own copy of the options, so they can go at once, whether or not
  // connecting worked; the status is kept for the check below.
  natsOptions_Destroy(opts);
  if (rs != NATS_OK) return false;
  if (natsConnection_Subscribe(&env->echo, env->responder, "bench.echo", OnEcho, nullptr) != NATS_OK) return false;
  // Waits until the server has answered, and so has processed the subscription. Without it, the
  // first request could arrive before there is a responder.
  natsConnection_Flush(env->responder);
  auto driver = kvstore::NewJetStreamDriver(env->nc);
  if (!driver) return false;
  env->driver = *driver;
  return true;
}

void TearDown() {
  // Takes things down from the user to the used: the subscription before its connection, the
  // driver before the connection it was built on, both connections before the server, and the
  // directory once the server has stopped.
  natsSubscription_Destroy(env->echo);
  natsConnection_Destroy(env->responder);
  env->driver.reset();
  natsConnection_Destroy(env->nc);
  env->server->Stop();
  std::error_code ec;
  std::filesystem::remove_all(env->dir, ec);
  delete env;
  nats_Close();
}

void BM_RequestReply(benchmark::State& state) {
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    // The timeout is in milliseconds, so a lost reply ends the benchmark with an error after five
    // seconds instead of hanging it. A successful reply belongs to the caller and is destroyed
    // below.
    if (natsConnection_Request(&reply, env->nc, "bench.echo", env->value.data(), static_cast<int>(kValueSize), 5000) !=
        NATS_OK) {
      state.SkipWithError("request failed");
      break;
    }
    natsMsg_Destroy(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Put(benchmark::State& state) {
  auto kv = Bucket("bench-put");
  const Context ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    // The index wraps, so that put number 10,000 writes key-0 again. The bucket stays at 10,000
    // keys at most, and a long run measures mainly overwrites.
    auto r = kv->Put(ctx, fmt::format("key-{}", i++ % kListSize), env->value);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  auto kv = Bucket("bench-get");
  const Context ctx = Context::Background();
  // Filled before the timed loop, so only the reads count. The modulo below has to match this
  // 1000, or the reads would ask for keys that were never written.
  for (int i = 0; i < 1000; ++i) kv->Put(ctx, fmt::format("key-{}", i), env->value);
  int64_t i = 0;
  for (auto _ : state) {
    auto r = kv->Get(ctx, fmt::format("key-{}", i++ % 1000));
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Value.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PutIfAbsent(benchmark::State& state) {
  auto kv = Bucket("bench-create");
  const Context ctx = Context::Background();
  // Static because the library may call this function several times while it looks for a suitable
  // iteration count, and the bucket outlives each call. Starting again at 0 would meet key-0 from
  // the call before, and the conditional put would fail.
  static std::atomic<int64_t> next{0};
  for (auto _ : state) {
    auto r = kv->Put(ctx, fmt::format("key-{}", next++), env->value, {kvstore::WithPutIfAbsent()});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_List10k(benchmark::State& state) {
  auto kv = Bucket("bench-list");
  const Context ctx = Context::Background();
  // A repeated call writes the same keys again, so the bucket still holds exactly 10,000 entries
  // and the count check below stays valid.
  for (int i = 0; i < kListSize; ++i) {
    if (!kv->Put(ctx, fmt::format("key-{:05}", i), env->value)) {
      state.SkipWithError("fill failed");
      return;
    }
  }
  for (auto _ : state) {
    auto r = kv->List(ctx, {});
    if (!r || r->Items.size() != kListSize) {
      state.SkipWithError(r ? "wrong item count" : r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Items.data());
  }
  // One iteration counts as 10,000 items, so the reported rate is entries per second, not lists
  // per second.
  state.SetItemsProcessed(state.iterations() * kListSize);
}

void BM_Keys10k(benchmark::State& state) {
  auto kv = Bucket("bench-list");  // filled by BM_List10k
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = kv->Keys(ctx, {});
    // The count check also catches a bucket that was not filled, for example when a filter leaves
    // out BM_List10k; the benchmark then reports an error rather than the time of a short listing.
    if (!r || r->Keys.size() != kListSize) {
      state.SkipWithError(r ? "wrong key count" : r.error().Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kListSize);
}

// Every figure is wall-clock time: the work is waiting on the server.
BENCHMARK(BM_RequestReply)->UseRealTime();
BENCHMARK(BM_Put)->UseRealTime();
BENCHMARK(BM_Get)->UseRealTime();
BENCHMARK(BM_PutIfAbsent)->UseRealTime();
// Has to be registered before BM_Keys10k, which reads the bucket filled here. Both ask for at
// least two seconds, since a single pass over 10,000 entries is slow and few passes would give a
// noisy figure.
BENCHMARK(BM_List10k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Keys10k)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return velka::bench::RunWithEnvironment(argc, argv, SetUp, TearDown); }
