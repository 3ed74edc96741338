// Building the drive's tree for one folder that holds many files of one name (a service, or
// a sharer, can list thousands of "report.pdf"): each copy gets the next free " (n)" name.
// No mount, no store: the tree model alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "drive/tree.h"

namespace {

std::vector<drive::tree::FileIn> listing(std::size_t n, bool same_name) {
  std::vector<drive::tree::FileIn> files(n);
  for (std::size_t i = 0; i < n; ++i) {
    files[i].id = "f" + std::to_string(i);
    files[i].name = same_name ? "report.pdf" : "report " + std::to_string(i) + ".pdf";
    files[i].created_at = "2024-05-01 12:00:00";
  }
  return files;
}

void build(benchmark::State& state, bool same_name) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto files = listing(n, same_name);
  for (auto _ : state) {
    drive::tree::Inodes inodes;
    auto tree = drive::tree::build_tree({}, files, {""}, inodes);
    benchmark::DoNotOptimize(tree);
  }
  state.SetComplexityN(static_cast<std::int64_t>(n));
}

void BM_SameNamedFiles(benchmark::State& state) { build(state, true); }
void BM_DistinctNamedFiles(benchmark::State& state) { build(state, false); }
BENCHMARK(BM_SameNamedFiles)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DistinctNamedFiles)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
