// Encryption and decryption of 64 MiB (or --mib N): ours against the gpg binary on the same
// data and key, in one run, like with like: our in-memory calls against gpg reading and
// writing memory-backed files (/dev/shm), with gpg's start-up measured alone and also taken
// out; our file -> file forms (as the app runs them, made durable) against gpg on files in
// the same folder with its output synced, and both without the sync, ours and gpg in turn.
// Every output is checked (ours opens in gpg and in ours, gpg's opens in ours, every
// decryption gives the input back); a gpg run that fails ends the bench with status 1
// instead of being timed. Prints MB/s and ours/gpg for each row, and the peak resident
// memory of the file -> file runs: what ours adds to this process, gpg's whole process.
//
// `bench_crypto turns [--mib N] [--dir FOLDER] [--turns T] [--only decrypt|encrypt]
// [--ours-only]`: the file -> file rows alone, T turns (9 by default) with the order of the
// two sides swapped every other turn; prints each side's median and range, the ratio of the
// medians and the median and range of the ratio within each turn, with the load average,
// where ours spends its time and its peak memory. --ours-only leaves gpg out (to profile ours).
//
// `bench_crypto bomb`: decrypts a compressed message that inflates past the 600 MiB cap and
// prints the refusal; run it under `/usr/bin/time -v` to read the peak memory ("Maximum
// resident set size"), which stays near the cap.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "support/gpg_home.h"
#include "util/error.h"
#include "util/file_sink.h"
#include "util/files.h"

namespace {

std::size_t kSize = 64u << 20;  // --mib N
constexpr const char* kPass = "bench pass";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

template <typename Fn>
double best_seconds(Fn&& fn, int rounds = 5) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, s);
  }
  return best;
}

double mbps(double s) { return double(kSize) / 1e6 / s; }

void row(const char* what, double ours, double gpg) {
  std::printf("%-36s ours %8.1f MB/s   gpg %8.1f MB/s   ours/gpg %.2fx\n", what, mbps(ours), mbps(gpg), gpg / ours);
}

bool same(const util::SecretBuffer& a, const std::string& b) { return a.view() == b; }

std::string temp_dir_in(const std::string& base, const std::string& prefix) {
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) fail("mkdtemp in " + base);
  return tmpl;
}

// Removes the temporary folders when the bench ends, however it ends.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& p) : path(p) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct Bench {
  testing_gpg::GpgHome home;
  std::string fpr, pub;
  std::string gpg;

  Bench() {
    fpr = home.generate("Bench <bench@example.org>", kPass);
    home.add_subkey(fpr, kPass);
    pub = home.export_public(fpr);
    // gpg without compression, so both sides do the same work.
    gpg = "gpg --homedir '" + home.dir() + "' --batch --yes --quiet --pinentry-mode loopback --passphrase '" + kPass +
          "' --trust-model always -z 0 ";
  }
  void sh(const std::string& args) const { (void)run(args); }
  // Runs gpg; answers its peak resident memory in KiB, as /usr/bin/time reads it (a forked
  // copy of this process would count this process's own memory).
  long run(const std::string& args) const {
    const std::string peak = home.dir() + "/peak";
    const std::string cmd = "/usr/bin/time -f %M -o '" + peak + "' " + gpg + args + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) fail("gpg " + args);
    return std::atol(testing_gpg::read_file(peak).c_str());
  }
  crypto::Session session() const { return crypto::Session::unlock(home.export_secret(fpr, kPass), kPass); }
};

int bomb() {
  Bench b;
  crypto::Session s = b.session();
  TempDir dir(testing_gpg::make_temp_dir("qv-crypto-bomb"));
  const std::string path = dir.path + "/bomb.pgp";
  // 700 MiB of zeros, deflated by gpg to under a megabyte.
  const std::string cmd = "head -c 734003200 /dev/zero | " + b.gpg.substr(0, b.gpg.find(" -z 0")) +
                          " -z 9 --compress-algo zlib -r " + b.fpr + " --encrypt >'" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) fail("gpg bomb");
  try {
    (void)crypto::decrypt_source(s, crypto::ContentSource::path(path));
    fail("the bomb was not refused");
  } catch (const util::Error& e) {
    if (e.outer() != crypto::cap_message()) fail("unexpected error: " + e.outer());
    std::printf("refused: %s\n", e.outer().c_str());
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of this process: %.0f MiB (cap 600 MiB)\n", double(ru.ru_maxrss) / 1024);
  return 0;
}

// Times `ours` and `peer` in turn, `rounds` times each, so that whatever the machine does
// in the meantime weighs on both alike. Each run starts with nothing of an earlier one
// left to write back (sync(2), not timed): otherwise a run pays for the one before it. Each
// writes a new file, as a save to a new name does: its output from the run before is
// removed first (not timed), so neither side pays for freeing an older file.
struct InTurn {
  std::vector<double> ours, peer;
  static double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};
template <typename A, typename B>
InTurn in_turn(A&& ours, const std::string& ours_out, B&& peer, const std::string& peer_out, int rounds = 5) {
  InTurn t;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove(ours_out);
    ::sync();
    t.ours.push_back(best_seconds(ours, 1));
    std::filesystem::remove(peer_out);
    ::sync();
    t.peer.push_back(best_seconds(peer, 1));
  }
  return t;
}

// `start`: gpg's start-up, shown taken out as well.
void turn_row(const char* what, const InTurn& t, double start) {
  const double ours = InTurn::best(t.ours), gpg = InTurn::best(t.peer);
  std::printf("%-44s ours %7.1f MB/s   gpg %7.1f MB/s   ours/gpg %.2fx (median of runs %.2fx, less start-up %.2fx)\n",
              what, mbps(ours), mbps(gpg), gpg / ours, InTurn::median(t.peer) / InTurn::median(t.ours),
              (gpg - start) / ours);
}

long status_kib(const char* field) {
  std::FILE* st = std::fopen("/proc/self/status", "r");
  char line[256];
  long v = 0;
  while (st && std::fgets(line, sizeof line, st))
    if (std::strncmp(line, field, std::strlen(field)) == 0) v = std::atol(line + std::strlen(field) + 1);
  if (st) std::fclose(st);
  return v;
}

// The peak resident memory this process adds while `fn` runs, in KiB.
template <typename Fn>
long added_peak_kib(Fn&& fn) {
  if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) std::fputs("5", c), std::fclose(c);  // peak from here
  const long before = status_kib("VmRSS:");
  fn();
  return status_kib("VmHWM:") - before;
}

// The median and range of some runs' figures, times `scale`.
struct Spread {
  double median, low, high;
  Spread(std::vector<double> v, double scale) {
    std::sort(v.begin(), v.end());
    median = v[v.size() / 2] * scale, low = v.front() * scale, high = v.back() * scale;
  }
};

// One row of the turns mode: both sides' median and range, the ratio of the medians, and
// the median and range of the ratio within each turn (the two runs of a turn share the
// machine's state of that moment).
void spread_row(const char* what, const std::vector<double>& ours, const std::vector<double>& peer) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size(); ++i) ratio.push_back(peer[i] / ours[i]);
  const Spread o(ours, 1e3), g(peer, 1e3), r(ratio, 1);
  std::printf("%-30s ours %7.1f ms [%6.1f-%6.1f]   gpg %7.1f ms [%6.1f-%6.1f]   ours/gpg %.2fx; per turn %.2fx [%.2f-%.2f]\n",
              what, o.median, o.low, o.high, g.median, g.low, g.high, g.median / o.median, r.median, r.low, r.high);
}

double load_average() {
  double l = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

std::string make_plain() {
  std::string plain(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
  return plain;
}

// `bench_crypto turns`: only the file -> file rows, durable, as the app runs them, against
// gpg with its output synced, `turns` times each, the two sides' order swapped every other
// turn. `what` is "decrypt", "encrypt" or "both"; with `ours_only` gpg is left out (to
// profile ours alone).
int turns(const std::string& base, int rounds, const std::string& what, bool ours_only) {
  Bench b;
  crypto::Session session = b.session();
  TempDir disk(temp_dir_in(base, "qv-crypto-bench"));
  const std::string plain = make_plain();
  const std::string source = disk.path + "/plain", blob = disk.path + "/ours.pgp";
  const std::string target = disk.path + "/ours.plain", partial = target + ".partial";
  const std::string gpg_out = disk.path + "/gpg.out", gpg_blob = disk.path + "/gpg.pgp";
  const std::string ours_enc = disk.path + "/ours.enc";
  testing_gpg::write_file(source, plain);
  auto check_file = [&](const std::string& path, const char* who) {
    if (testing_gpg::read_file(path) != plain) fail(std::string(who) + ": output differs from the input");
  };
  auto ours_encrypt_to = [&](const std::string& out) {
    auto sink = util::FileSink::open(out);
    if (!sink) fail("open " + out);
    crypto::encrypt_stream_to(std::fopen(source.c_str(), "rb"), {b.pub},
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    (*sink)->finish();
  };
  auto ours_encrypt = [&] { ours_encrypt_to(ours_enc); };
  auto gpg_encrypt = [&] {
    b.sh("-r " + b.fpr + " -o '" + gpg_blob + "' --encrypt '" + source + "'");
    util::sync_path(gpg_blob);
  };
  // Where ours goes, per run: the decryption with its writes, the final flush, the rename.
  std::vector<double> in_decrypt, in_finish, in_rename;
  auto ours_decrypt = [&] {
    using Clock = std::chrono::steady_clock;
    auto sink = util::FileSink::open(partial);
    if (!sink) fail("open " + partial);
    const auto t0 = Clock::now();
    crypto::decrypt_source_to(session, crypto::ContentSource::path(blob),
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    const auto t1 = Clock::now();
    (*sink)->finish();
    const auto t2 = Clock::now();
    util::rename_durable(partial, target);
    const auto t3 = Clock::now();
    in_decrypt.push_back(std::chrono::duration<double>(t1 - t0).count());
    in_finish.push_back(std::chrono::duration<double>(t2 - t1).count());
    in_rename.push_back(std::chrono::duration<double>(t3 - t2).count());
  };
  auto gpg_decrypt = [&] {
    b.sh("-o '" + gpg_out + "' --decrypt '" + blob + "'");
    util::sync_path(gpg_out);
  };
  const long enc_peak = added_peak_kib([&] { ours_encrypt_to(blob); });
  const long dec_peak = added_peak_kib(ours_decrypt);
  check_file(target, "our decryption");
  in_decrypt.clear(), in_finish.clear(), in_rename.clear();
  if (!ours_only) {
    gpg_decrypt();
    check_file(gpg_out, "gpg decrypting ours");
    gpg_encrypt();
    const std::string back = disk.path + "/gpg.back";
    auto sink = util::FileSink::open(back);
    if (!sink) fail("open " + back);
    crypto::decrypt_source_to(session, crypto::ContentSource::path(gpg_blob),
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    (*sink)->finish();
    check_file(back, "ours decrypting gpg's");
    std::filesystem::remove(back);
  }
  // Each run writes a new file, as a save to a new name does: the outputs of the run before
  // are removed first (not timed), so that no side pays for freeing an older file. Besides
  // the wall time each run's CPU time is kept (this process's and its children's: gpg), which
  // a busy machine disturbs less.
  auto cpu_seconds = [] {
    double s = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
      rusage ru{};
      getrusage(who, &ru);
      s += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    return s;
  };
  struct Runs {
    std::vector<double> wall, cpu;
  };
  auto timed = [&](Runs& into, auto&& fn, const std::string& out) {
    std::filesystem::remove(out);
    ::sync();
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    into.wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    into.cpu.push_back(cpu_seconds() - c0);
  };
  Runs dec_ours, dec_gpg, enc_ours, enc_gpg;
  const double load_before = load_average();
  for (int i = 0; i < rounds; ++i) {
    const bool gpg_first = i % 2 == 1 && !ours_only;
    if (what != "encrypt") {
      if (gpg_first) timed(dec_gpg, gpg_decrypt, gpg_out);
      timed(dec_ours, ours_decrypt, target);
      if (!gpg_first && !ours_only) timed(dec_gpg, gpg_decrypt, gpg_out);
    }
    if (what != "decrypt") {
      if (gpg_first) timed(enc_gpg, gpg_encrypt, gpg_blob);
      timed(enc_ours, ours_encrypt, ours_enc);
      if (!gpg_first && !ours_only) timed(enc_gpg, gpg_encrypt, gpg_blob);
    }
  }
  check_file(target, "our decryption");
  if (!ours_only && what != "encrypt") check_file(gpg_out, "gpg's decryption");
  if (what != "decrypt" && !same(crypto::decrypt_source(session, crypto::ContentSource::path(ours_enc)), plain))
    fail("our encryption does not decrypt to the input");
  std::printf("%zu MiB file -> file in %s, durable (gpg: its output synced), %d turns, order swapped every other"
              " turn; load average %.1f before, %.1f after\n",
              kSize >> 20, base.c_str(), rounds, load_before, load_average());
  for (const auto& [name, ours, gpg] : {std::tuple{"decrypt", &dec_ours, &dec_gpg}, std::tuple{"encrypt", &enc_ours, &enc_gpg}}) {
    if (ours->wall.empty()) continue;
    if (ours_only) {
      const Spread w(ours->wall, 1e3), c(ours->cpu, 1e3);
      std::printf("%s file -> file, ours %.1f ms [%.1f-%.1f], CPU time %.1f ms\n", name, w.median, w.low, w.high, c.median);
      continue;
    }
    spread_row((std::string(name) + " file -> file").c_str(), ours->wall, gpg->wall);
    spread_row((std::string(name) + ", CPU time").c_str(), ours->cpu, gpg->cpu);
  }
  if (!in_decrypt.empty())
    std::printf("ours decrypting, median ms: decryption and writes %.1f, final flush %.1f, durable rename %.1f\n",
                Spread(in_decrypt, 1e3).median, Spread(in_finish, 1e3).median, Spread(in_rename, 1e3).median);
  std::printf("peak resident added by ours: decrypt +%.1f MiB, encrypt +%.1f MiB (goal under 64 MiB)\n",
              double(dec_peak) / 1024, double(enc_peak) / 1024);
  return 0;
}

}  // namespace

// bench_crypto [--mib N] [--dir FOLDER]: N MiB (64 by default); the file rows' folder is
// made under FOLDER (/tmp, the disk, by default; /dev/shm for tmpfs).
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bomb") == 0) return bomb();
  const bool turns_mode = argc > 1 && std::strcmp(argv[1], "turns") == 0;
  std::string base = "/tmp", what = "both";
  int rounds = 9;
  bool ours_only = false;
  for (int i = turns_mode ? 2 : 1; i < argc; i += 2) {
    if (turns_mode && std::strcmp(argv[i], "--ours-only") == 0) {
      ours_only = true;
      --i;
    } else if (i + 1 >= argc) fail(std::string("no value for ") + argv[i]);
    else if (std::strcmp(argv[i], "--mib") == 0) kSize = std::size_t(std::atol(argv[i + 1])) << 20;
    else if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
    else if (turns_mode && std::strcmp(argv[i], "--turns") == 0) rounds = std::atoi(argv[i + 1]);
    else if (turns_mode && std::strcmp(argv[i], "--only") == 0) what = argv[i + 1];
    else fail(std::string("unknown option ") + argv[i]);
  }
  if (kSize == 0) fail("--mib must be at least 1");
  if (kSize > crypto::kDecryptCap - (std::size_t{1} << 20))
    fail("--mib must stay under the decryption cap of " + std::to_string(crypto::kDecryptCap >> 20) + " MiB");
  if (rounds < 1) fail("--turns must be at least 1");
  if (what != "both" && what != "decrypt" && what != "encrypt") fail("--only takes decrypt or encrypt");
  if (turns_mode) return turns(base, rounds, what, ours_only);
  Bench b;
  crypto::Session session = b.session();
  TempDir disk(temp_dir_in(base, "qv-crypto-bench"));
  TempDir shm(temp_dir_in(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp", "qv-crypto-bench"));

  const std::string plain = make_plain();
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  for (const auto* d : {&disk, &shm}) testing_gpg::write_file(d->path + "/plain", plain);

  auto check_file = [&](const std::string& path, const char* what) {
    if (testing_gpg::read_file(path) != plain) fail(std::string(what) + ": output differs from the input");
  };
  auto check_ours_opens = [&](const std::string& path, const char* what) {
    if (!same(crypto::decrypt_source(session, crypto::ContentSource::path(path)), plain))
      fail(std::string(what) + ": our decryption differs from the input");
  };

  // gpg's own start-up for one message: a process, the agent, the key's unlock.
  testing_gpg::write_file(shm.path + "/tiny", "x");
  b.sh("-r " + b.fpr + " -o '" + shm.path + "/tiny.pgp' --encrypt '" + shm.path + "/tiny'");
  const double gpg_start = best_seconds([&] { b.sh("-o '" + shm.path + "/tiny.out' --decrypt '" + shm.path + "/tiny.pgp'"); });

  // ---- encryption
  std::vector<std::uint8_t> ct;
  const double enc_mem = best_seconds([&] { ct = crypto::encrypt_binary(bytes, {b.pub}); });
  const std::string ours_mem = shm.path + "/ours.pgp";
  testing_gpg::write_file(ours_mem, std::string(ct.begin(), ct.end()));
  b.sh("-o '" + shm.path + "/ours.out' --decrypt '" + ours_mem + "'");
  check_file(shm.path + "/ours.out", "gpg decrypting our in-memory encryption");
  const double enc_gpg_mem =
      best_seconds([&] { b.sh("-r " + b.fpr + " -o '" + shm.path + "/gpg.pgp' --encrypt '" + shm.path + "/plain'"); });
  check_ours_opens(shm.path + "/gpg.pgp", "gpg's encryption (memory)");

  // File to file, as an upload does: the plaintext file streamed into a new file in whole
  // 2 MiB runs (as the upload's blob is written), which is made durable; gpg's output synced
  // by us as soon as it ends.
  const std::string ours_file = disk.path + "/ours.pgp", gpg_file = disk.path + "/gpg.pgp";
  auto ours_encrypt = [&](bool durable) {
    auto sink = util::FileSink::open(ours_file, {.durable = durable, .runs = util::FileSink::kHugeRun});
    if (!sink) fail("open " + ours_file);
    crypto::encrypt_stream_to(std::fopen((disk.path + "/plain").c_str(), "rb"), {b.pub},
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    (*sink)->finish();
  };
  long gpg_enc_peak = 0;
  auto gpg_encrypt = [&](bool durable) {
    gpg_enc_peak = std::max(gpg_enc_peak, b.run("-r " + b.fpr + " -o '" + gpg_file + "' --encrypt '" + disk.path + "/plain'"));
    if (durable) util::sync_path(gpg_file);
  };
  const long enc_file_peak = added_peak_kib([&] { ours_encrypt(true); });
  const InTurn enc_durable = in_turn([&] { ours_encrypt(true); }, ours_file, [&] { gpg_encrypt(true); }, gpg_file);
  const InTurn enc_plain = in_turn([&] { ours_encrypt(false); }, ours_file, [&] { gpg_encrypt(false); }, gpg_file);
  b.sh("-o '" + disk.path + "/ours.out' --decrypt '" + ours_file + "'");
  check_file(disk.path + "/ours.out", "gpg decrypting our streamed encryption");
  check_ours_opens(gpg_file, "gpg's encryption (file)");

  // ---- decryption of our binary message
  util::SecretBuffer out;
  const double dec_mem = best_seconds([&] { out = crypto::decrypt_bytes_from(session, ct); });
  if (!same(out, plain)) fail("our in-memory decryption differs from the input");
  out.clear();
  const double dec_file = best_seconds([&] { out = crypto::decrypt_source(session, crypto::ContentSource::path(ours_file)); });
  if (!same(out, plain)) fail("our blob-file decryption differs from the input");
  out.clear();
  // The same with each page coming in when the decryption reaches it (no helper thread).
  crypto::detail::allow_pages_ahead(false);
  const double dec_file_no_ahead =
      best_seconds([&] { out = crypto::decrypt_source(session, crypto::ContentSource::path(ours_file)); });
  crypto::detail::allow_pages_ahead(true);
  if (!same(out, plain)) fail("our blob-file decryption differs from the input");
  out.clear();
  auto gpg_decrypt = [&](const TempDir& d, const std::string& in) {
    double s = best_seconds([&] { b.sh("-o '" + d.path + "/gpg.out' --decrypt '" + in + "'"); });
    check_file(d.path + "/gpg.out", "gpg's decryption");
    return s;
  };
  const double dec_gpg_mem = gpg_decrypt(shm, ours_mem);

  // File to file, as a decryption to a chosen path does: the stored blob decrypted into
  // "{name}.partial" beside the target through the app's file sink, made durable and
  // renamed over the target (then the folder synced). gpg decrypts the same blob into the
  // same folder.
  const std::string target = disk.path + "/ours.plain", partial = target + ".partial";
  const std::string gpg_out = disk.path + "/gpg.out";
  auto ours_decrypt = [&](bool durable) {
    auto sink = util::FileSink::open(partial, {.durable = durable});
    if (!sink) fail("open " + partial);
    crypto::decrypt_source_to(session, crypto::ContentSource::path(ours_file),
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    (*sink)->finish();
    if (durable) util::rename_durable(partial, target);
    else if (::rename(partial.c_str(), target.c_str()) != 0) fail("rename " + partial);
  };
  long gpg_dec_peak = 0;
  auto gpg_decrypt_file = [&](bool durable) {
    gpg_dec_peak = std::max(gpg_dec_peak, b.run("-o '" + gpg_out + "' --decrypt '" + ours_file + "'"));
    if (durable) util::sync_path(gpg_out);
  };
  const long dec_file_peak = added_peak_kib([&] { ours_decrypt(true); });
  check_file(target, "our file-to-file decryption");
  const InTurn dec_durable = in_turn([&] { ours_decrypt(true); }, target, [&] { gpg_decrypt_file(true); }, gpg_out);
  const InTurn dec_plain = in_turn([&] { ours_decrypt(false); }, target, [&] { gpg_decrypt_file(false); }, gpg_out);
  // The writer the decryption to a path had before the file sink: 64 KiB stdio writes on
  // the decrypting thread, the whole write-back left to the fsync.
  auto ours_decrypt_stdio = [&] {
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) fail("open " + partial);
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    crypto::decrypt_source_to(session, crypto::ContentSource::path(ours_file), [&](std::span<const std::uint8_t> p) {
      return std::fwrite(p.data(), 1, p.size(), f) == p.size() ? 0 : EIO;
    });
    if (std::fclose(f) != 0) fail("close " + partial);
    util::rename_durable(partial, target);
  };
  const long dec_stdio_peak = added_peak_kib(ours_decrypt_stdio);
  const InTurn dec_stdio = in_turn(ours_decrypt_stdio, target, [&] { gpg_decrypt_file(true); }, gpg_out);
  check_file(target, "our file-to-file decryption");
  check_file(gpg_out, "gpg's decryption");
  // gpg's own encryption, decrypted by ours into a file.
  {
    auto sink = util::FileSink::open(partial);
    if (!sink) fail("open " + partial);
    crypto::decrypt_source_to(session, crypto::ContentSource::path(gpg_file),
                              [&](std::span<const std::uint8_t> p) { return (*sink)->write(p); });
    (*sink)->finish();
    check_file(partial, "our file-to-file decryption of gpg's message");
  }

  // ---- armoured: the page's text commands and armoured blob files
  const std::string armored = crypto::encrypt(nullptr, bytes, true, {b.pub}, false, false);
  const std::string asc_mem = shm.path + "/ours.asc", asc_file = disk.path + "/ours.asc";
  testing_gpg::write_file(asc_mem, armored);
  testing_gpg::write_file(asc_file, armored);
  const double dec_arm = best_seconds([&] { out = crypto::decrypt_to_bytes(session, armored); });
  if (!same(out, plain)) fail("our armoured decryption differs from the input");
  out.clear();
  const double dec_arm_file =
      best_seconds([&] { out = crypto::decrypt_source(session, crypto::ContentSource::path(asc_file)); });
  if (!same(out, plain)) fail("our armoured blob decryption differs from the input");
  out.clear();
  const double dec_arm_gpg_mem = gpg_decrypt(shm, asc_mem);
  const double dec_arm_gpg_file = gpg_decrypt(disk, asc_file);

  std::printf("%zu MiB, AES-256, Curve25519 recipient, best of 5; files in %s\n", kSize >> 20, base.c_str());
  std::printf("gpg runs as a whole process: its start-up (process, agent, key unlock) is %.1f ms of each figure\n",
              gpg_start * 1e3);
  std::printf("memory rows: ours in-process; gpg on /dev/shm (the last ratio takes its start-up out)\n");
  auto mem_row = [&](const char* what, double ours, double gpg) {
    std::printf("%-44s ours %7.1f MB/s   gpg %7.1f MB/s   ours/gpg %.2fx, less start-up %.2fx\n", what, mbps(ours),
                mbps(gpg), gpg / ours, std::max(gpg - gpg_start, 1e-9) / ours);
  };
  mem_row("encrypt (memory)", enc_mem, enc_gpg_mem);
  mem_row("decrypt (memory)", dec_mem, dec_gpg_mem);
  mem_row("decrypt armoured (memory)", dec_arm, dec_arm_gpg_mem);
  std::printf("blob file -> memory: ours into memory, gpg file -> file in the same folder\n");
  row("decrypt (blob file -> memory)", dec_file, dec_gpg_mem);
  row("decrypt (blob file -> memory), no pages ahead", dec_file_no_ahead, dec_gpg_mem);
  row("decrypt armoured (blob file -> memory)", dec_arm_file, dec_arm_gpg_file);
  std::printf("file -> file, ours and gpg in turn, 5 rounds each; durable: fsync before the rename (gpg: its output\n"
              "fsynced right after it ends)\n");
  turn_row("encrypt file -> file, durable", enc_durable, gpg_start);
  turn_row("encrypt file -> file, no fsync", enc_plain, gpg_start);
  turn_row("decrypt file -> file, durable", dec_durable, gpg_start);
  turn_row("decrypt file -> file, no fsync", dec_plain, gpg_start);
  turn_row("decrypt file -> file, durable, stdio writer", dec_stdio, gpg_start);
  // Ours as the app runs it (durable) against gpg as a user runs it (no sync).
  std::printf("ours durable against gpg without its sync: encrypt %.2fx, decrypt %.2fx\n",
              InTurn::best(enc_plain.peer) / InTurn::best(enc_durable.ours),
              InTurn::best(dec_plain.peer) / InTurn::best(dec_durable.ours));
  std::printf("peak resident, file -> file: encrypt ours +%.1f MiB, gpg %.1f MiB; decrypt ours +%.1f MiB, gpg %.1f MiB"
              " (goal under 64 MiB)\n",
              double(enc_file_peak) / 1024, double(gpg_enc_peak) / 1024, double(dec_file_peak) / 1024,
              double(gpg_dec_peak) / 1024);
  std::printf("  (the stdio writer: +%.1f MiB)\n", double(dec_stdio_peak) / 1024);
  return 0;
}
