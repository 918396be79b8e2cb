// The CPU that reading an agent's list reply costs the proxy, by step: the reply envelope, the
// base64 body, and the list with its items' headers (and typed forms, as a live list reads them).
// The tunnel benchmark measures the whole trip; this one says which part of its decoding moves.
//
//   bench_decode [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "bench/tunnel/replies.h"
#include "kubernetes/client/transport/types.h"
#include "kubernetes/kube/object.h"
#include "kubernetes/kube/schema.h"
#include "shared/base/encoding.h"

namespace {

using namespace velka;

std::string Content(int items) {
  return bench::ReplyContent(Base64Encode(bench::ListBody("Service", items)), "0b7c6a52-6f0e-4d8e-9b55-5d7e4e0f2a11");
}

void BM_Envelope(benchmark::State& state) {
  const std::string content = Content(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto data = transport::ResponseData::Parse(content);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void BM_Base64Body(benchmark::State& state) {
  const std::string body = Base64Encode(bench::ListBody("Service", static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto decoded = Base64Decode(body);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ListItems(benchmark::State& state) {
  const std::string text = bench::ListBody("Service", static_cast<int>(state.range(0)));
  const kube::KindInfo& kind = kube::kinds::Service();
  const kube::GroupVersionKind list_gvk = kind.ListGVK();
  for (auto _ : state) {
    auto list = kube::DecodeListText(text, &list_gvk, &kind);
    if (!list) state.SkipWithError("the list did not decode");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The three in a row, as a reply takes them.
void BM_WholeReply(benchmark::State& state) {
  const std::string content = Content(static_cast<int>(state.range(0)));
  const kube::KindInfo& kind = kube::kinds::Service();
  const kube::GroupVersionKind list_gvk = kind.ListGVK();
  for (auto _ : state) {
    auto data = transport::ResponseData::Parse(content);
    auto body = Base64Decode(data->body);
    auto list = kube::DecodeListText(*body, &list_gvk, &kind);
    if (!list) state.SkipWithError("the list did not decode");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

BENCHMARK(BM_Envelope)->Arg(20)->Arg(500);
BENCHMARK(BM_Base64Body)->Arg(20)->Arg(500);
BENCHMARK(BM_ListItems)->Arg(20)->Arg(500);
BENCHMARK(BM_WholeReply)->Arg(20)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
