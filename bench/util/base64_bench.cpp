#include <benchmark/benchmark.h>

#include "util/base64.h"

static void BM_Base64RoundTrip(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), 'q');
  for (auto _ : state) {
    auto enc = util::b64_encode(data);
    benchmark::DoNotOptimize(util::b64_decode(enc));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(1 << 10)->Arg(1 << 20);
