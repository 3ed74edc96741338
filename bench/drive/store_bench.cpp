// Sequential read of a 256 MiB stored file through a mounted drive over the store-backed
// backend (a real SQLCipher store, the ciphertext in its blob file, a real account key)
// against the same file on tmpfs, in one run; prints each drive/tmpfs ratio at the end.
// A first open decrypts the stored ciphertext (nothing held: a rebuild before each round
// drops kept content, and the kernel's cached pages of the file are dropped before its
// close, as before the first open after attaching); a repeat open reuses the content kept
// from the previous round and the kernel's cached pages.
// open_ms is the part of a round spent in open(), where a first open decrypts; the rest
// is the reads through the kernel (on a first open each comes to the drive). Every read
// is checked byte for byte. The integrity code must be checked before the first byte is
// served, and its SHA-1 runs over the whole file in order: BM_IntegrityHashAlone times
// that alone, the bound of the decryption. The reads after it come to the drive one
// request at a time: BM_StoredRead/4 times them alone (held content, nothing in the
// kernel's cache), so a first open is about the decryption plus that row.
// BM_BackendReadFile's blob_huge_MiB tells how much of the blob a mapping takes in huge
// pages (all of it when its writer wrote it in whole 2 MiB runs; else each 4 KiB page is
// a fault of the decryption's own). BM_FirstOpenPairedWithTmpfs states the goal:
// first opens and tmpfs reads in turns, with the median and spread of their ratio.
// Goals: at least 0.2x tmpfs on a first open (two thirds of that bound) and 0.8x on a
// repeat open. Needs /dev/fuse and root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "crypto/decrypt.h"
#include "ratio_report.h"
#include "crypto/encrypt.h"
#include "crypto/keygen.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "drive/core.h"
#include "drive/fuse_linux.h"
#include "drive/store_backend.h"
#include "files/content.h"
#include "spool/spool.h"
#include "store/kv.h"
#include "store/open.h"
#include "store/state.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
constexpr long kTmpfsMagic = 0x01021994;
constexpr const char* kPass = "bench pass";

const std::vector<std::uint8_t>& expected() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kFileSize);
    for (std::size_t i = 0; i < kFileSize; ++i) b[i] = std::uint8_t((i * 2654435761u) >> 24);
    return b;
  }();
  return bytes;
}

// How much of the blob file's mapping the kernel maps in huge pages once all of it was
// read (FilePmdMapped): the whole file when its writer left it in huge pages in the
// page cache, 0 when it lies there in 4 KiB pages, each a fault of its own when the
// decryption reads it. -1 when it can't be told.
long blob_huge_kib(const fs::path& blob) {
  int fd = ::open(blob.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  const auto n = static_cast<std::size_t>(fs::file_size(blob));
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return -1;
  for (std::size_t at = 0; at < n; at += 4096) (void)static_cast<const volatile std::uint8_t*>(p)[at];
  long kib = -1;
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(p));
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with(start)) in = true;
    else if (in && line.starts_with("FilePmdMapped:")) {
      kib = std::atol(line.c_str() + 14);
      break;
    }
  }
  ::munmap(p, n);
  return kib;
}

struct Places {
  fs::path base, mnt, tmpfs;
  store::StoreState store;
  spool::SpoolState spool;
  crypto::CryptoState crypto;
  std::shared_ptr<drive::core::DriveCore> core;
  drive::backend::StoreBackend* backend = nullptr;  // owned by the core
  std::unique_ptr<drive::fuse_linux::Session> session;
  std::string error;
  long blob_huge = -1;  // KiB of the blob mapped in huge pages (blob_huge_kib)

  Places() {
    try {
      set_up();
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  void set_up() {
    char tmpl[] = "/tmp/qv-drive-store-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    base = tmpl;
    mnt = base / "mnt";
    fs::create_directory(mnt);
    struct statfs sf {};
    if (statfs("/dev/shm", &sf) == 0 && long(sf.f_type) == kTmpfsMagic) {
      char t2[] = "/dev/shm/qv-drive-store-bench-XXXXXX";
      if (mkdtemp(t2)) tmpfs = t2;
    }
    if (tmpfs.empty()) throw std::runtime_error("no tmpfs at /dev/shm");

    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 5 + 1);
    store.install(store::open(base / "quorvelle-6265.db", key));
    crypto::GeneratedKey account = crypto::generate_key("Bench <bench@example.org>", kPass);
    crypto.session.emplace(crypto::Session::unlock(account.private_key_armored, kPass));

    auto host = std::make_shared<drive::backend::StatesHost>(
        drive::backend::StatesHost::States{&store, &spool, &crypto, nullptr, nullptr});
    auto owned = std::make_unique<drive::backend::StoreBackend>(host);
    drive::backend::StoreBackend& b = *owned;
    backend = &b;
    const std::string pub = account.public_key_armored;
    const std::string folder = b.encrypt_text(R"({"name":"Bench"})", pub);
    const std::string file = b.encrypt_text(R"({"filename":"stored.bin"})", pub);
    // The ciphertext goes to the file's blob the way the drive stores large content.
    auto tmp = b.encrypt_to_content_file("big", expected(), pub);
    if (!tmp) throw std::runtime_error("content was not streamed into a file");
    store.with_db([&](store::Db& db) {
      db.run("INSERT INTO file_folders(id, parent_id, headers_blob, created_at) VALUES('p',NULL,?1,'2025')", folder);
      db.run("INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at, version) "
             "VALUES('big','p',?1,?2,'2025',1)",
             file, std::int64_t(kFileSize));
      files::adopt_file_content(db, "big", *tmp);
      store::set_kv(db, "drive_folders", R"(["p"])");
      if (auto src = files::file_content_source(db, "big"); src && !src->is_inline())
        blob_huge = blob_huge_kib(src->path());
    });
    core = drive::core::DriveCore::create(std::move(owned));
    if (auto e = core->rebuild_with(std::nullopt)) throw std::runtime_error(*e);
    auto s = drive::fuse_linux::mount(core, getuid(), getgid(), mnt);
    if (!s) throw std::runtime_error(s.error().outer());
    session = std::move(*s);
    int fd = ::open((tmpfs / "stored.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kFileSize; done += kChunk) (void)!::write(fd, expected().data() + done, kChunk);
    ::close(fd);
  }
  ~Places() {
    if (session) session->unmount();
    session.reset();
    core.reset();
    store.close();
    std::error_code ec;
    if (!tmpfs.empty()) fs::remove_all(tmpfs, ec);
    if (!base.empty()) fs::remove_all(base, ec);
  }
};

Places& places() {
  static Places p;
  return p;
}

// 0: the drive, first open; 1: tmpfs; 2: the drive, repeat open; 3: a first open whose
// pages each come in when the decryption reaches them (no helper thread); 4: an open of
// content the drive holds (another descriptor keeps the file open) with nothing in the
// kernel's cache: every read comes to the drive, as after a first open's decryption, so
// a first open takes about its open_ms plus this row's time.
const char* label_of(int which) {
  switch (which) {
    case 0: return "drive, first open (decrypts)";
    case 1: return "tmpfs";
    case 2: return "drive, repeat open";
    case 4: return "drive, held content, nothing cached (a first open's reads alone)";
  }
  return "drive, first open, pages not brought in ahead";
}

void BM_StoredRead(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  std::vector<char> buf(kChunk);
  const int which = int(state.range(0));
  const bool first = which == 0 || which == 3;
  crypto::detail::allow_pages_ahead(which != 3);
  fs::path p = (which == 1 ? places().tmpfs : places().mnt) / "stored.bin";
  const auto& want = expected();
  double open_seconds = 0;  // of the time, in open(): a first open decrypts there
  struct Holder {  // row 4: keeps the content held between its rounds
    int fd = -1;
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  } holder;
  if (which == 4 && (holder.fd = ::open(p.c_str(), O_RDONLY)) < 0) return state.SkipWithError("open for holding failed");
  for (auto _ : state) {
    if (holder.fd >= 0) {
      state.PauseTiming();
      (void)::posix_fadvise(holder.fd, 0, 0, POSIX_FADV_DONTNEED);
      state.ResumeTiming();
    }
    std::uint64_t reads_before = 0;
    if (first) {
      state.PauseTiming();
      // The kernel sends the release of the last round's file after close() returned: once
      // it arrived, the rebuild drops what the closed file kept.
      while (!places().core->open_files().empty()) std::this_thread::yield();
      (void)places().core->rebuild_with(std::nullopt);
      reads_before = crypto::detail::own_layer_reads();
      state.ResumeTiming();
    }
    const auto opening = std::chrono::steady_clock::now();
    int fd = ::open(p.c_str(), O_RDONLY);
    open_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
    if (fd < 0) return state.SkipWithError("open for reading failed");
    std::size_t total = 0;
    bool same = true;
    for (ssize_t n; (n = ::read(fd, buf.data(), kChunk)) > 0;) {
      state.PauseTiming();
      same = same && total + std::size_t(n) <= kFileSize && std::memcmp(buf.data(), want.data() + total, std::size_t(n)) == 0;
      state.ResumeTiming();
      total += std::size_t(n);
    }
    if (first) {
      state.PauseTiming();
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // the next first open finds nothing cached
      state.ResumeTiming();
    }
    ::close(fd);
    if (first && crypto::detail::own_layer_reads() == reads_before)
      return state.SkipWithError("the first open did not decrypt");
    if (total != kFileSize) return state.SkipWithError("short read");
    if (!same) return state.SkipWithError("the bytes read differ from the file's");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
  state.counters["open_ms"] = 1000 * open_seconds / double(state.iterations());
  state.SetLabel(label_of(which));
  crypto::detail::allow_pages_ahead(true);
}

// One round of reading the whole file at `p` in 1 MiB reads, each checked against the
// file's bytes (the check is not timed). With `drop_pages`, the kernel's cached pages of
// the file are dropped before it is closed (not timed either), so that the next first
// open starts as after attaching, with nothing cached. Answers the seconds spent in
// open() and in all of the round's own calls, or nothing when the round failed (`why`
// says how).
struct Round {
  double open_s = 0, total_s = 0;
};
std::optional<Round> read_round(const fs::path& p, std::vector<char>& buf, bool drop_pages, const char*& why) {
  using Clock = std::chrono::steady_clock;
  const auto& want = expected();
  Round r;
  auto t = Clock::now();
  int fd = ::open(p.c_str(), O_RDONLY);
  r.open_s = std::chrono::duration<double>(Clock::now() - t).count();
  r.total_s = r.open_s;
  if (fd < 0) return why = "open for reading failed", std::nullopt;
  std::size_t total = 0;
  bool same = true;
  for (;;) {
    t = Clock::now();
    ssize_t n = ::read(fd, buf.data(), kChunk);
    r.total_s += std::chrono::duration<double>(Clock::now() - t).count();
    if (n <= 0) break;
    same = same && total + std::size_t(n) <= kFileSize && std::memcmp(buf.data(), want.data() + total, std::size_t(n)) == 0;
    total += std::size_t(n);
  }
  if (drop_pages) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  t = Clock::now();
  ::close(fd);
  r.total_s += std::chrono::duration<double>(Clock::now() - t).count();
  if (total != kFileSize) return why = "short read", std::nullopt;
  if (!same) return why = "the bytes read differ from the file's", std::nullopt;
  return r;
}

// Nothing held for the next first open: the drive's kept content is dropped once the
// kernel sent the release of the last round's file.
void forget_stored_file() {
  while (!places().core->open_files().empty()) std::this_thread::yield();
  (void)places().core->rebuild_with(std::nullopt);
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The goal's own measure: rounds of a first open of the stored file and of the same read
// on tmpfs, one after the other (in turns which goes first), so that both see the same
// load. Reports the median of each (the drive's split into open() and the reads after
// it) and the median, lowest and highest of the per-round ratio tmpfs time / drive time
// (the drive's speed as a share of tmpfs's).
void BM_FirstOpenPairedWithTmpfs(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  std::vector<char> buf(kChunk);
  const fs::path ours = places().mnt / "stored.bin", theirs = places().tmpfs / "stored.bin";
  std::vector<double> drive_ms, tmpfs_ms, open_ms, reads_ms, ratio;
  const char* why = nullptr;
  int round = 0;
  for (auto _ : state) {
    forget_stored_file();
    const std::uint64_t reads_before = crypto::detail::own_layer_reads();
    std::optional<Round> d, t;
    if (round++ % 2 == 0) {
      t = read_round(theirs, buf, false, why);
      d = read_round(ours, buf, true, why);
    } else {
      d = read_round(ours, buf, true, why);
      t = read_round(theirs, buf, false, why);
    }
    if (!d || !t) return state.SkipWithError(why);
    if (crypto::detail::own_layer_reads() == reads_before) return state.SkipWithError("the first open did not decrypt");
    drive_ms.push_back(1000 * d->total_s);
    open_ms.push_back(1000 * d->open_s);
    reads_ms.push_back(1000 * (d->total_s - d->open_s));
    tmpfs_ms.push_back(1000 * t->total_s);
    ratio.push_back(t->total_s / d->total_s);
  }
  state.counters["drive_ms"] = median_of(drive_ms);
  state.counters["open_ms"] = median_of(open_ms);
  state.counters["reads_ms"] = median_of(reads_ms);
  state.counters["tmpfs_ms"] = median_of(tmpfs_ms);
  state.counters["x_tmpfs"] = median_of(ratio);
  state.counters["x_min"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["x_max"] = *std::max_element(ratio.begin(), ratio.end());
  state.SetLabel("first open and tmpfs in turns: medians, x_tmpfs = tmpfs time / drive time");
}

// The backend's part of a first open alone: locating the blob and decrypting it.
void BM_BackendReadFile(benchmark::State& state) {
  if (!places().error.empty()) return state.SkipWithError(places().error.c_str());
  crypto::detail::allow_pages_ahead(state.range(0) != 0);
  for (auto _ : state) {
    auto plain = places().backend->read_file("big");
    if (!plain) return state.SkipWithError(plain.error().c_str());
    state.PauseTiming();
    bool same = plain->size() == kFileSize && std::memcmp(plain->data(), expected().data(), kFileSize) == 0;
    plain = util::SecretBuffer();
    state.ResumeTiming();
    if (!same) return state.SkipWithError("the decrypted bytes differ from the file's");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
  state.counters["blob_huge_MiB"] = double(places().blob_huge) / 1024;
  state.SetLabel(state.range(0) ? "backend read_file (decryption), no mount" : "the same, pages not brought in ahead");
  crypto::detail::allow_pages_ahead(true);
}

// SHA-1 over the file's bytes in one thread: what a first open cannot go below.
void BM_IntegrityHashAlone(benchmark::State& state) {
  const auto& bytes = expected();
  unsigned char digest[SHA_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA1(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileSize));
  state.SetLabel("SHA-1 of the file alone (the decryption's bound)");
}

BENCHMARK(BM_IntegrityHashAlone)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_BackendReadFile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FirstOpenPairedWithTmpfs)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StoredRead)->Arg(0)->Arg(3)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return drive_bench::run_and_print(argc, argv, [](const drive_bench::RatioReporter& r) {
    for (int which : {0, 3, 2, 4}) r.print_ratio("BM_StoredRead", 1, which, label_of(which));
    // What a first open could reach in this run: the SHA-1 alone, then the reads alone.
    auto tmpfs = r.rate_of("BM_StoredRead", 1), reads = r.rate_of("BM_StoredRead", 4),
         hash = r.rate_named("BM_IntegrityHashAlone/min_time:1.000/real_time");
    if (tmpfs && reads && hash && *tmpfs > 0 && *reads > 0 && *hash > 0)
      std::printf("bound of a first open (SHA-1 alone, then the reads alone): drive/tmpfs = %.2f\n",
                  (1 / *tmpfs) / (1 / *hash + 1 / *reads));
    r.print_paired("BM_FirstOpenPairedWithTmpfs", "drive, first open, in turns with tmpfs");
  });
}
