// Parsing the page's messages and the service's answers: one array of N small records, as
// a message that lists rows or an answer that lists files. Each entry point should grow in
// step with N.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/json.h"

namespace {

std::string records(std::int64_t n) {
  std::string s = R"({"cmd":"c","args":{"rows":[)";
  for (std::int64_t i = 0; i < n; ++i)
    s += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) + R"(","name":"report.pdf","size":12345})";
  return s + "]}}";
}

// Every record read, and none of its members taken for a repeat.
bool read_whole(const util::json::Json& v, std::int64_t n) { return v["args"]["rows"].size() == std::size_t(n); }

void BM_NotingRepeats(benchmark::State& state) {
  const std::string text = records(state.range(0));
  for (auto _ : state) {
    std::vector<util::json::Repeat> repeats;
    const auto v = util::json::parse_noting_repeats(text, repeats);
    if (!repeats.empty() || !read_whole(v, state.range(0))) return state.SkipWithError("the records read back wrong");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_NotingRepeats)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_Parse(benchmark::State& state) {
  const std::string text = records(state.range(0));
  for (auto _ : state) {
    const auto v = util::json::parse(text);
    if (!read_whole(v, state.range(0))) return state.SkipWithError("the records read back wrong");
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Parse)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
