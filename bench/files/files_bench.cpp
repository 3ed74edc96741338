// Encrypt-insert of a 256 MiB file into a real store and blob folder (MB/s and peak
// resident memory), then decryption of the same file to a path.
//
// Peak memory is the resident high-water mark of each step alone (reset before it).
// The decryption to a path streams into the partial file, so its peak stays far below
// the file's size. Run: build/<dir>/bench/files/bench_files
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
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

struct World {
  files_test::TempDir dir;
  files_test::GpgKey key;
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
    std::fclose(f);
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
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  st.counters["peak_rss_MiB"] = peak_mib();
  st.counters["rss_before_MiB"] = before;
}
BENCHMARK(BM_EncryptInsert256MiB)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DecryptToPath256MiB(benchmark::State& st) {
  World& w = world();
  reset_peak();
  st.counters["rss_before_MiB"] = peak_mib();
  for (auto _ : st) files::decrypt_file_to_path(w.state, w.crypto, "local:bench", (w.dir / "out.bin").string());
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kSize));
  st.counters["peak_rss_MiB"] = peak_mib();
}
BENCHMARK(BM_DecryptToPath256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_world.reset();
  return 0;
}
