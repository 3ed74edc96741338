// The mail views on a store of 100,000 generated messages: a folder page of 50, the unread
// summary and a two-word search of mid-frequency terms, each as the median of repetitions,
// on the encrypted store and on an unencrypted SQLite copy of the same data (same schema,
// same corpus seed, same page cache), with the encrypted/plain ratio printed at the end.
// The unread summary runs a second time with a 16 MiB page cache, far smaller than the
// store, as on a machine whose mail outgrows the cache: there every page read is also a
// page decrypted, so this is where the encrypted store pays for what a query touches. Both
// stores have exactly the store's schema (no index of the bench's own); that row runs 25
// repetitions of at least half a second each, so that two runs agree within 10%.
// Goals: ratio <= 1.3 for each view, search median < 20 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "corpus.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/schema.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 100000;

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 11);
  return k;
}

struct Stores {
  fs::path dir;
  store::Db encrypted;
  store::Db plain;
  std::string query;
  Stores() {
    dir = fs::temp_directory_path() / ("qv-bench-mail-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto key = bench_key();
    encrypted = store::open(dir / "enc.db", key);
    // The same schema without a key: plain SQLite pages.
    plain = store::Db::open(dir / "plain.db");
    plain.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;");
    plain.exec("PRAGMA cache_size = -" + std::to_string(store::kPageCacheKiB) + ";");
    plain.exec(store::baseline_script());
    plain.exec("PRAGMA user_version = 14;");
    store::apply_migrations(plain);
    store_bench::Corpus a(7), b(7);
    a.fill(encrypted, kMessages);
    b.fill(plain, kMessages);
    // Two mid-frequency words (ranks in the low hundreds of a 30,000-word Zipf vocabulary).
    query = a.ranked(180) + " " + a.ranked(420);
    encrypted.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    plain.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Stores() {
    encrypted.close();
    plain.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  store::Db& pick(int which) { return which == 0 ? encrypted : plain; }
};

Stores& stores() {
  static Stores s;
  return s;
}

void BM_FolderPage50(benchmark::State& state) {
  auto& db = stores().pick(static_cast<int>(state.range(0)));
  const std::string sql = "SELECT " + store::message_columns_for("") +
                          " FROM messages WHERE account_id=?1 AND folder_id=?2 AND deleted_at IS NULL "
                          "ORDER BY received_at DESC LIMIT 50";
  for (auto _ : state) {
    auto st = db.prepare(sql);
    st.bind_all("acc2", "acc2:inbox");
    int rows = 0;
    while (st.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}

void BM_UnreadSummary(benchmark::State& state) {
  auto& db = stores().pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = store::list_all_unread(db);
    benchmark::DoNotOptimize(rows.size());
  }
}

void BM_UnreadSummarySmallCache(benchmark::State& state) {
  auto& db = stores().pick(static_cast<int>(state.range(0)));
  db.exec("PRAGMA cache_size = -16384;");
  for (auto _ : state) {
    auto rows = store::list_all_unread(db);
    benchmark::DoNotOptimize(rows.size());
  }
  db.exec("PRAGMA cache_size = -" + std::to_string(store::kPageCacheKiB) + ";");
}

void BM_SearchTwoWords(benchmark::State& state) {
  auto& s = stores();
  auto& db = s.pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = store::search_messages(db, s.query, 200);
    benchmark::DoNotOptimize(rows.size());
  }
}

// Arg 0 = encrypted store, 1 = plain copy.
BENCHMARK(BM_FolderPage50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadSummary)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadSummarySmallCache)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoWords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Collects the medians and prints encrypted/plain ratios after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.function_name][r.run_name.args] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nencrypted / plain (median real time):\n");
    for (const auto& [name, by_arg] : medians_) {
      auto enc = by_arg.find("0"), plain = by_arg.find("1");
      if (enc == by_arg.end() || plain == by_arg.end() || plain->second <= 0) continue;
      std::printf("  %-20s %8.3f ms / %8.3f ms = %.2f\n", name.c_str(), enc->second, plain->second,
                  enc->second / plain->second);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
