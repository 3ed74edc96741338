// Building outgoing messages whole in memory: the plain form and the canonical inner entity
// of the signed form around one attachment of 1, 5, 25 or 100 MiB, each with CRLF line ends
// as a send builds it before signing or the SMTP transaction. Each case checks the
// size of what it built; after the run, the time per byte over the sizes, with a flag
// where it grows over 2x.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "smtp/outgoing.h"
#include "smtp/send.h"
#include "../support/ladder.h"

namespace {

std::vector<smtp::OutgoingAttachment> attachment(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return {smtp::OutgoingAttachment{"report.pdf", "application/pdf", std::move(bytes)}};
}

const std::string kBody = "Hello,\n\nthe report is attached.\n.\nRegards\n";

void BM_PlainWithAttachment(benchmark::State& state) {
  const auto att = attachment(state.range(0));
  const std::size_t b64 = smtp::wrapped_b64_size(att[0].content.size());
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    auto m = smtp::wire_form(smtp::build_plain("ann@example.org", {"bob@example.net"}, {}, "Report", kBody,
                                               std::string("<p>Hello</p>"), att));
    if (m.size() < b64 || m.size() > b64 + 4096 || !m.ends_with("--\r\n")) state.SkipWithError("wrong message");
    benchmark::DoNotOptimize(m);
  }
  clock.done("build plain", state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWithAttachment)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_SignedInnerEntity(benchmark::State& state) {
  const auto att = attachment(state.range(0));
  const std::size_t b64 = smtp::wrapped_b64_size(att[0].content.size());
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    auto inner = smtp::canonical_inner_text_part(kBody, std::string("<p>Hello</p>"), att);
    if (inner.size() < b64 || inner.size() > b64 + 4096 || inner.find("\r\n\r\n") == std::string::npos ||
        !inner.ends_with("--\r\n"))
      state.SkipWithError("wrong entity");
    benchmark::DoNotOptimize(inner);
  }
  clock.done("signed inner entity", state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignedInnerEntity)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCH_LADDER_MAIN()
