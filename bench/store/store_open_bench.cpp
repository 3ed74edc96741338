// Opening a store that holds 100,000 messages: key check, journal and cache settings,
// baseline script, column checks and the placeholder mailbox (no migration runs on a
// current store). Reported as the median over repetitions. Also the first folder page
// read after opening, which is where the page cache size shows.
//
// The corpus is built once per run in a temporary directory (takes a while).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "corpus.h"
#include "store/open.h"

namespace {

namespace fs = std::filesystem;

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

struct Fixture {
  fs::path dir;
  fs::path db;
  Fixture() {
    dir = fs::temp_directory_path() / ("qv-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    db = dir / "bench.db";
    auto key = bench_key();
    auto conn = store::open(db, key);
    store_bench::Corpus corpus;
    corpus.fill(conn, 100000);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenStore100k(benchmark::State& state) {
  auto& f = fixture();
  auto key = bench_key();
  for (auto _ : state) {
    auto db = store::open(f.db, key);
    store::ensure_quorvelle_account(db);
    benchmark::DoNotOptimize(db.handle());
  }
}
BENCHMARK(BM_OpenStore100k)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

void BM_OpenAndFirstFolderPage(benchmark::State& state) {
  auto& f = fixture();
  auto key = bench_key();
  for (auto _ : state) {
    auto db = store::open(f.db, key);
    auto st = db.prepare(
        "SELECT id, subject, from_email, received_at FROM messages WHERE account_id=?1 AND folder_id=?2 "
        "AND deleted_at IS NULL ORDER BY received_at DESC LIMIT 50");
    st.bind_all("acc1", "acc1:inbox");
    int rows = 0;
    while (st.step()) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_OpenAndFirstFolderPage)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace
