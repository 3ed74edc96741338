// Encoding and decoding base64 (the lenient decoder), each round trip checked.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "util/base64.h"

// Times an encode and decode together at 1 KiB and 1 MiB, counting only the raw input bytes
// towards throughput.
static void BM_Base64RoundTrip(benchmark::State& state) {
  std::string data(static_cast<std::size_t>(state.range(0)), '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  for (auto _ : state) {
    auto enc = util::b64_encode(data);
    auto dec = util::b64_decode(enc);
    // Padded base64 uses four characters per started group of three bytes: 1024 bytes make 342
    // groups, so 1368 characters.
    if (enc.size() != (data.size() + 2) / 3 * 4 || dec.size() != data.size() ||
        std::memcmp(dec.data(), data.data(), data.size()) != 0)
      state.SkipWithError("the round trip changed the bytes");
    benchmark::DoNotOptimize(dec);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(1 << 10)->Arg(1 << 20);
