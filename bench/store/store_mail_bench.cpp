// The mail views on a store of 100,000 generated messages: a folder page of 50, the unread
// summary and a two-word search of mid-frequency terms, each as the median of repetitions,
// on the encrypted store and on an unencrypted SQLite copy of the same data (same schema,
// same corpus seed, same page cache), with the encrypted/plain ratio printed at the end.
// Every view runs twice: with the store's own page cache, and with a 16 MiB one, far
// smaller than the store, as on a machine whose mail outgrows any cache: there every page
// read is also a page decrypted, so this is where the encrypted store pays for what a
// query touches. Before timing, each view is checked to answer the same rows from both
// stores. Both stores have exactly the store's schema (no index of the bench's own); the
// small-cache rows run 25 repetitions of at least half a second each, so that two runs
// agree within 10%. Beside the unread summary's full scan the report puts the cipher's
// own cost for the pages it read (SQLCipher's page cipher and HMAC timed alone over as
// many pages), which the file format fixes.
// Goals: ratio <= 1.3 for every view (folder page, unread summary, search) with either
// cache, search median < 20 ms. The unread summary reads every page of the messages table
// (the schema has no index that covers it), so with the small cache it pays the cipher for
// all of them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/params.h>
#include <sqlite3.h>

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

const std::string& folder_sql() {
  static const std::string sql = "SELECT " + store::message_columns_for("") +
                                 " FROM messages WHERE account_id=?1 AND folder_id=?2 AND deleted_at IS NULL "
                                 "ORDER BY received_at DESC LIMIT 50";
  return sql;
}

std::vector<std::string> folder_page(store::Db& db) {
  auto st = db.prepare(folder_sql());
  st.bind_all("acc2", "acc2:inbox");
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}
std::vector<std::string> unread_ids(store::Db& db) {
  std::vector<std::string> ids;
  for (auto& r : store::list_all_unread(db)) ids.push_back(r.id);
  return ids;
}
std::vector<std::string> search_ids(store::Db& db, const std::string& query) {
  std::vector<std::string> ids;
  for (auto& r : store::search_messages(db, query, 200)) ids.push_back(r.id);
  return ids;
}

// A 16 MiB page cache for the scope (arg `small`), then the store's own again.
struct CacheScope {
  store::Db& db;
  bool small;
  CacheScope(store::Db& d, bool s) : db(d), small(s) {
    if (small) db.exec("PRAGMA cache_size = -16384;");
  }
  ~CacheScope() {
    if (small) db.exec("PRAGMA cache_size = -" + std::to_string(store::kPageCacheKiB) + ";");
  }
};

std::int64_t cache_misses(store::Db& db) {
  int now = 0, high = 0;
  sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 0);
  return now;
}

struct Stores {
  fs::path dir;
  store::Db encrypted;
  store::Db plain;
  std::string query;
  std::string error;  // a view whose rows differ between the stores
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
    if (folder_page(encrypted) != folder_page(plain) || folder_page(encrypted).empty()) error = "folder pages differ";
    if (unread_ids(encrypted) != unread_ids(plain) || unread_ids(encrypted).empty()) error = "unread summaries differ";
    if (search_ids(encrypted, query) != search_ids(plain, query) || search_ids(encrypted, query).empty())
      error = "search answers differ";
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

// Arg 0: the encrypted store (0) or the plain copy (1); arg 1: the store's own page cache
// (0) or a 16 MiB one (1).
template <typename Fn>
void run_view(benchmark::State& state, Fn&& view) {
  auto& s = stores();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  auto& db = s.pick(static_cast<int>(state.range(0)));
  CacheScope cache(db, state.range(1) != 0);
  const std::int64_t misses = cache_misses(db);
  for (auto _ : state) benchmark::DoNotOptimize(view(db).size());
  state.counters["pages_read"] =
      benchmark::Counter(double(cache_misses(db) - misses), benchmark::Counter::kAvgIterations);
}

void BM_FolderPage50(benchmark::State& state) { run_view(state, folder_page); }
void BM_UnreadSummary(benchmark::State& state) { run_view(state, unread_ids); }
void BM_SearchTwoWords(benchmark::State& state) {
  run_view(state, [](store::Db& db) { return search_ids(db, stores().query); });
}

// SQLCipher's own work for one page read, alone: AES-256-CBC over the page's 4,016 octets
// and HMAC-SHA512 over them, their IV and the page number (its default page layout).
void BM_PageCipherAlone(benchmark::State& state) {
  constexpr int kPage = 4096, kReserve = 80, kData = kPage - kReserve;
  std::vector<unsigned char> page(kPage, 0x5a), out(kPage + 32), key(32, 7), mac_key(64, 9), iv(16, 3);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA512"), 0),
                         OSSL_PARAM_construct_end()};
  std::uint32_t pgno = 1;
  for (auto _ : state) {
    unsigned char digest[64];
    std::size_t dlen = 0;
    EVP_MAC_init(mctx, mac_key.data(), mac_key.size(), params);
    EVP_MAC_update(mctx, page.data(), kData + 16);
    EVP_MAC_update(mctx, reinterpret_cast<unsigned char*>(&pgno), sizeof pgno);
    EVP_MAC_final(mctx, digest, &dlen, sizeof digest);
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &len, page.data(), kData);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(digest);
    ++pgno;
  }
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(ctx);
  state.SetLabel("one page's cipher and HMAC");
}

BENCHMARK(BM_FolderPage50)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadSummary)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoWords)->ArgsProduct({{0, 1}, {0}})->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_FolderPage50)
    ->ArgsProduct({{0, 1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_UnreadSummary)
    ->ArgsProduct({{0, 1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SearchTwoWords)
    ->ArgsProduct({{0, 1}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageCipherAlone)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Collects the medians and prints encrypted/plain ratios after the console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name != "median") continue;
      medians_[r.run_name.function_name][r.run_name.args] = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("pages_read"); it != r.counters.end())
        pages_[r.run_name.function_name][r.run_name.args] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Microseconds for one page's cipher, from its own row (reported in microseconds).
    double page_us = 0;
    if (auto it = medians_.find("BM_PageCipherAlone"); it != medians_.end() && !it->second.empty())
      page_us = it->second.begin()->second;
    std::printf("\nencrypted / plain (median real time), by page cache:\n");
    for (const auto& [name, by_arg] : medians_) {
      for (const char* cache : {"0", "1"}) {
        auto enc = by_arg.find(std::string("0/") + cache), plain = by_arg.find(std::string("1/") + cache);
        if (enc == by_arg.end() || plain == by_arg.end() || plain->second <= 0) continue;
        std::printf("  %-18s %-12s %8.3f ms / %8.3f ms = %.2f", name.c_str(),
                    cache[0] == '0' ? "store cache" : "16 MiB cache", enc->second, plain->second,
                    enc->second / plain->second);
        if (name != "BM_PageCipherAlone")
          std::printf(" (goal <= 1.3: %s)", enc->second / plain->second <= 1.3 ? "met" : "NOT MET");
        const double pages = pages_[name][std::string("0/") + cache];
        if (pages > 0 && page_us > 0)
          std::printf("; %.0f pages read a run, their cipher alone %.3f ms", pages, pages * page_us / 1000);
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> medians_;
  std::map<std::string, std::map<std::string, double>> pages_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
