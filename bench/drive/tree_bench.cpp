// Building the drive's tree for one folder that holds many files of one name (a service, or
// a sharer, can list thousands of "report.pdf"): each copy gets the next free " (n)" name.
// And the name work a file manager does in one large folder: a lookup of every name (what
// listing it with details asks), a create of every name (a lookup that finds nothing, then
// the insert) and a rename of every entry. Each should cost about the same per name
// whatever the folder's size. No mount, no store: the tree model alone.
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

// The tree of one folder (the whole drive's root) holding `n` files of distinct names.
drive::tree::Tree big_folder(std::size_t n) {
  drive::tree::Inodes inodes;
  return drive::tree::build_tree({}, listing(n, false), {""}, inodes);
}

std::vector<std::string> names_in(const drive::tree::Tree& t, drive::tree::Ino folder) {
  std::vector<std::string> out;
  for (auto c : t.get(folder)->children) out.push_back(t.get(c)->name);
  return out;
}

void BM_LookupEveryName(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto tree = big_folder(n);
  const auto names = names_in(tree, drive::tree::kRoot);
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto& name : names) found += tree.lookup(drive::tree::kRoot, name).has_value();
    if (found != n) return state.SkipWithError("a listed name was not found");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_CreateEveryName(benchmark::State& state) {
  using namespace drive::tree;
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back("new " + std::to_string(i) + ".txt");
  for (auto _ : state) {
    Tree t;
    t.insert(kRoot, Node{"", {}, FolderKind{""}, {}, kRoot, 0});
    Ino next = 2;
    for (auto& name : names) {
      if (t.lookup(kRoot, name)) return state.SkipWithError("a new name was found");
      t.insert(next++, Node{name, {}, LocalKind{}, {}, kRoot, 0});
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_RenameEveryName(benchmark::State& state) {
  using namespace drive::tree;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto tree = big_folder(n);
  const auto names = names_in(tree, kRoot);
  for (auto _ : state) {
    state.PauseTiming();
    Tree t = tree;
    state.ResumeTiming();
    for (auto& name : names) {
      auto from = t.lookup(kRoot, name);
      std::string to = name + ".bak";
      if (!from || t.lookup(kRoot, to)) return state.SkipWithError("unexpected lookup answer");
      t.reparent(*from, kRoot, std::move(to));
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

void BM_SameNamedFiles(benchmark::State& state) { build(state, true); }
void BM_DistinctNamedFiles(benchmark::State& state) { build(state, false); }
BENCHMARK(BM_SameNamedFiles)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DistinctNamedFiles)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_LookupEveryName)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateEveryName)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenameEveryName)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
