// The drive model alone: sequential read and write of a 256 MiB file through a mounted
// drive over the in-memory test backend (no store, no decryption) against the same on
// tmpfs, in one run; prints each drive/tmpfs throughput ratio at the end. It shows what the
// core and the FUSE adapter cost by themselves; the goals for a user's first and repeat
// open are stated and measured over the real store by bench_drive_store. Every read is
// checked byte for byte; a drive write is timed until the backend holds the whole file
// (forced commit). Reads: a first open (nothing held, the backend hands over its copy) and
// a repeat open (content kept from the previous open). Needs /dev/fuse and root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/drive/memory_backend.h"
#include "ratio_report.h"
#include "drive/core.h"
#include "drive/fuse_linux.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr long kTmpfsMagic = 0x01021994;

// The stored file's bytes: every byte depends on its position, so a read at a wrong
// offset is seen.
const std::string& expected() {
  static const std::string bytes = [] {
    std::string b(kFileSize, '\0');
    for (std::size_t i = 0; i < kFileSize; ++i) b[i] = char((i * 2654435761u) >> 24);
    return b;
  }();
  return bytes;
}

struct Places {
  fs::path base, mnt, tmpfs;
  std::shared_ptr<drive::core::DriveCore> core;
  drive_test::MemoryBackend* backend = nullptr;
  std::unique_ptr<drive::fuse_linux::Session> session;
  std::string error;

  Places() {
    char tmpl[] = "/tmp/qv-drive-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    base = tmpl;
    mnt = base / "mnt";
    fs::create_directory(mnt);
    struct statfs sf {};
    fs::path shm = "/dev/shm";
    if (statfs(shm.c_str(), &sf) == 0 && long(sf.f_type) == kTmpfsMagic) {
      char t2[] = "/dev/shm/qv-drive-bench-XXXXXX";
      if (mkdtemp(t2)) tmpfs = t2;
    }
    if (tmpfs.empty()) {
      error = "no tmpfs at /dev/shm";
      return;
    }
    auto owned = std::make_unique<drive_test::MemoryBackend>();
    backend = owned.get();
    backend->selection = {"p"};
    backend->add_folder("p", "Bench");
    backend->add_file("big", "stored.bin", "p", expected());
    core = drive::core::DriveCore::create(std::move(owned));
    if (auto e = core->rebuild_with(std::nullopt)) {
      error = *e;
      return;
    }
    auto s = drive::fuse_linux::mount(core, getuid(), getgid(), mnt);
    if (!s) {
      error = s.error().outer();
      return;
    }
    session = std::move(*s);
    // The tmpfs side reads a file of the same size.
    const std::string& bytes = expected();
    int fd = ::open((tmpfs / "stored.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kFileSize; done += kChunk) (void)!::write(fd, bytes.data() + done, kChunk);
    ::close(fd);
  }
  ~Places() {
    if (session) session->unmount();
    std::error_code ec;
    if (!tmpfs.empty()) fs::remove_all(tmpfs, ec);
    if (!base.empty()) fs::remove_all(base, ec);
  }
};

Places& places() {
  static Places p;
  return p;
}

// 0: the drive, first open (nothing held: a rebuild before each round drops kept content),
// 1: tmpfs, 2: the drive, repeat open (content kept from the previous round).
fs::path dir_of(int which) { return which == 1 ? places().tmpfs : places().mnt; }
const char* label_of(int which) {
  return which == 0 ? "model alone, first open" : which == 1 ? "tmpfs" : "model alone, repeat open";
}

void BM_SequentialWrite(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  std::vector<char> buf(kChunk, 'w');
  fs::path p = dir_of(int(state.range(0))) / "written.bin";
  for (auto _ : state) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return state.SkipWithError("open for writing failed");
    for (std::size_t done = 0; done < kFileSize; done += kChunk)
      if (::write(fd, buf.data(), kChunk) != ssize_t(kChunk)) return state.SkipWithError("write failed");
    ::close(fd);
    if (state.range(0) == 0) {
      // Until the backend holds it: the kernel's release, then a forced commit.
      while (!places().core->with_data([](auto& d) { return d.handles.empty(); })) std::this_thread::yield();
      places().core->commit_due(std::chrono::steady_clock::now(), true);
      state.PauseTiming();
      bool held = false;
      {
        std::lock_guard l(places().backend->mu);
        for (auto& [id, f] : places().backend->files)
          if (f.name == "written.bin" && !f.trashed && f.content.size() == kFileSize) held = true;
      }
      if (!held) return state.SkipWithError("the backend does not hold the written file");
      state.ResumeTiming();
    }
    // Every round writes a new file: nothing of the previous round's memory is reused.
    state.PauseTiming();
    ::unlink(p.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
  state.SetLabel(state.range(0) == 1 ? "tmpfs" : "model alone, until the backend holds it");
}

void BM_SequentialRead(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  std::vector<char> buf(kChunk);
  const int which = int(state.range(0));
  fs::path p = dir_of(which) / "stored.bin";
  const std::string& want = expected();
  for (auto _ : state) {
    if (which == 0) {
      state.PauseTiming();
      (void)places().core->rebuild_with(std::nullopt);  // drops what closed files kept
      state.ResumeTiming();
    }
    int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return state.SkipWithError("open for reading failed");
    std::size_t total = 0;
    bool same = true;
    for (ssize_t n; (n = ::read(fd, buf.data(), kChunk)) > 0;) {
      // Checked outside the timing, as the tmpfs side is.
      state.PauseTiming();
      same = same && total + std::size_t(n) <= kFileSize && std::memcmp(buf.data(), want.data() + total, std::size_t(n)) == 0;
      state.ResumeTiming();
      total += std::size_t(n);
    }
    ::close(fd);
    if (total != kFileSize) return state.SkipWithError("short read");
    if (!same) return state.SkipWithError("the bytes read differ from the file's");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
  state.SetLabel(label_of(int(state.range(0))));
}

// A file manager opening a folder of many files with details: the listing, then a stat of
// every name (one LOOKUP each), while the kernel holds none of the folder's names yet (it
// keeps a name for a second). The cost per name should not grow with the folder.
void BM_ListAndStatFolder(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string id = "many" + std::to_string(n);
  const std::string folder = "Many " + std::to_string(n);
  places().backend->add_folder(id, folder, "p");
  for (std::size_t i = 0; i < n; ++i)
    places().backend->add_file(id + "-" + std::to_string(i), "file " + std::to_string(i) + ".txt", id, "x");
  if (auto e = places().core->rebuild_with(std::nullopt)) return state.SkipWithError(e->c_str());
  const fs::path dir = places().mnt / folder;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    state.ResumeTiming();
    std::size_t seen = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) != 0) return state.SkipWithError("stat failed");
      ++seen;
    }
    if (seen != n) return state.SkipWithError("the listing misses names");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(n));
}

BENCHMARK(BM_SequentialWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ListAndStatFolder)->Arg(10000)->Arg(50000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return drive_bench::run_and_print(argc, argv, [](const drive_bench::RatioReporter& r) {
    for (const char* name : {"BM_SequentialWrite", "BM_SequentialRead"})
      for (int which : {0, 2}) {
        const std::string what = std::string(name) == "BM_SequentialWrite" ? "model alone, until the backend holds it" : label_of(which);
        r.print_ratio(name, 1, which, std::string(name) + " (" + what + ")");
      }
  });
}
