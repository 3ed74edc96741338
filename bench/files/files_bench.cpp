// Encrypt-insert of a 256 MiB file into a real store and blob folder (MB/s and peak
// resident memory), then decryption of the same file to a path, each beside the gpg binary
// doing the same file to file in the same run: encrypting the source to the same key
// (without compression, as ours) and decrypting the very blob ours stored. gpg's figures
// are whole processes, its start-up and key unlock included (ours has its key unlocked),
// and its output is synced in the time, as ours is made durable.
// Every output is checked against the source; a failed gpg run ends the bench.
//
// Peak memory is the resident high-water mark of each step alone (reset before it).
// The decryption to a path streams into the partial file, so its peak stays far below
// the file's size. Run: build/<dir>/bench/files/bench_files
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>

#include "crypto/session.h"
#include "crypto/state.h"
#include "files/fetch.h"
#include "files/fixture.h"
#include "files/local.h"
#include "store/open.h"
#include "store/state.h"
#include "support/gpg_home.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSize = 256u << 20;

// The resident high-water mark (VmHWM) in MiB, and its reset ("5" into clear_refs), so
// that each step reports its own peak rather than the process's.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB -> MiB
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_files: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  files_test::TempDir dir;
  files_test::GpgKey key;
  testing_gpg::GpgHome peer;  // gpg with the same key
  std::string gpg;
  store::StoreState state;
  crypto::CryptoState crypto;
  fs::path source;
  World() {
    std::array<std::uint8_t, 32> k{};
    k.fill(5);
    state.install(store::open(dir / "quorvelle-6162.db", k));
    crypto.session.emplace(crypto::Session::unlock(key.secret, files_test::GpgKey::kPass));
    source = dir / "source.bin";
    std::FILE* f = std::fopen(source.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + (i >> 7));
    for (std::size_t n = 0; n < kSize; n += chunk.size()) std::fwrite(chunk.data(), 1, chunk.size(), f);
    // On the disk before anything is timed: otherwise the first runs wait behind its
    // write-back.
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) fail("sync the source");
    std::fclose(f);
    peer.run_ok({"--passphrase", files_test::GpgKey::kPass, "--import"}, key.secret);
    gpg = "gpg --homedir '" + peer.dir() + "' --batch --yes --quiet --pinentry-mode loopback --passphrase '" +
          files_test::GpgKey::kPass + "' --trust-model always -z 0 ";
  }
  void sh(const std::string& args) const {
    if (std::system((gpg + args + " 2>/dev/null").c_str()) != 0) fail("gpg " + args);
  }
  // The source stored as "local:bench", for a decryption run without the encryption rows
  // before it (e.g. under a filter).
  void ensure_stored() {
    if (stored) return;
    files::EncryptUpload up{"local:bench", std::nullopt, "manifest", "2025", source, {key.public_key}};
    files::encrypt_insert_upload(state, up);
    stored = true;
  }
  bool stored = false;
  // Whether `path` holds the source's bytes.
  bool same_as_source(const fs::path& path) const {
    return std::system(("cmp -s '" + source.string() + "' '" + path.string() + "'").c_str()) == 0;
  }
  // The blob ours stored for the file (the newest in the blob folder).
  fs::path stored_blob() {
    const fs::path blobs = state.with_db([](store::Db& db) { return store::blobs_dir(db); });
    fs::path newest;
    fs::file_time_type when{};
    for (const auto& e : fs::directory_iterator(blobs))
      if (e.is_regular_file() && (newest.empty() || e.last_write_time() > when)) newest = e.path(), when = e.last_write_time();
    if (newest.empty()) fail("no stored blob");
    return newest;
  }
};

// Made by the first benchmark that needs it and torn down after the run, so the store, the
// blob folder, the 256 MiB source and the key's GnuPG home (with its agent) go away.
std::unique_ptr<World> the_world;
World& world() {
  if (!the_world) the_world = std::make_unique<World>();
  return *the_world;
}

void BM_EncryptInsert256MiB(benchmark::State& st) {
  World& w = world();
  reset_peak();
  double before = peak_mib();
  for (auto _ : st) {
    files::EncryptUpload up{"local:bench", std::nullopt, "manifest", "2025", w.source, {w.key.public_key}};
    benchmark::DoNotOptimize(files::encrypt_insert_upload(w.state, up));
  }
  w.stored = true;
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["rss_before_MiB"] = before;
}
BENCHMARK(BM_EncryptInsert256MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DecryptToPath256MiB(benchmark::State& st) {
  World& w = world();
  w.ensure_stored();
  reset_peak();
  st.counters["rss_before_MiB"] = peak_mib();
  for (auto _ : st) files::decrypt_file_to_path(w.state, w.crypto, "local:bench", (w.dir / "out.bin").string());
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  st.counters["peak_rss_MiB"] = peak_mib();
  if (!w.same_as_source(w.dir / "out.bin")) fail("our decryption differs from the source");
}
BENCHMARK(BM_DecryptToPath256MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GpgEncrypt256MiB(benchmark::State& st) {
  World& w = world();
  const fs::path out = w.dir / "gpg.pgp";
  for (auto _ : st) {
    w.sh("-r tess@example.org -o '" + out.string() + "' --encrypt '" + w.source.string() + "'");
    util::sync_path(out);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  // gpg's encryption must decrypt to the source (after the loop, not timed).
  const fs::path back = w.dir / "gpg.back";
  w.sh("-o '" + back.string() + "' --decrypt '" + out.string() + "'");
  if (!w.same_as_source(back)) fail("gpg's encryption does not decrypt to the source");
  fs::remove(back);
  fs::remove(out);
}
BENCHMARK(BM_GpgEncrypt256MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GpgDecrypt256MiB(benchmark::State& st) {
  World& w = world();
  w.ensure_stored();
  const fs::path blob = w.stored_blob(), out = w.dir / "gpg.out";
  for (auto _ : st) {
    w.sh("-o '" + out.string() + "' --decrypt '" + blob.string() + "'");
    util::sync_path(out);
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  if (!w.same_as_source(out)) fail("gpg's decryption of our blob differs from the source");
  fs::remove(out);
}
BENCHMARK(BM_GpgDecrypt256MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints ours against gpg (real time per 256 MiB) after the console report.
class PeerReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto row = [&](const char* what, const char* ours, const char* gpg) {
      const double o = ms_[ours], g = ms_[gpg];
      if (o > 0 && g > 0)
        std::printf("%-30s ours %7.0f ms   gpg %7.0f ms   ours/gpg (speed) %.2fx\n", what, o, g, g / o);
    };
    std::printf("\n");
    row("encrypt 256 MiB file to file", "BM_EncryptInsert256MiB", "BM_GpgEncrypt256MiB");
    row("decrypt 256 MiB file to file", "BM_DecryptToPath256MiB", "BM_GpgDecrypt256MiB");
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  the_world.reset();
  return 0;
}
