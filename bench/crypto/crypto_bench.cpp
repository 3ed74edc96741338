// Encryption and decryption of 64 MiB: ours against the gpg binary on the same data and
// key, in one run, like with like: our in-memory calls against gpg reading and writing
// memory-backed files (/dev/shm), our file forms against gpg on files in the same
// temporary folder. Every output is checked (ours opens in gpg and in ours, gpg's opens in
// ours, every decryption gives the input back); a gpg run that fails ends the bench with
// status 1 instead of being timed. Prints MB/s and ours/gpg for each row.
//
// `bench_crypto bomb`: decrypts a compressed message that inflates past the 600 MiB cap and
// prints the refusal; run it under `/usr/bin/time -v` to read the peak memory ("Maximum
// resident set size"), which stays near the cap.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "support/gpg_home.h"
#include "util/error.h"

namespace {

constexpr std::size_t kSize = 64u << 20;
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
  void sh(const std::string& args) const {
    const std::string cmd = gpg + args + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) fail("gpg " + args);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bomb") == 0) return bomb();
  Bench b;
  crypto::Session session = b.session();
  TempDir disk(testing_gpg::make_temp_dir("qv-crypto-bench"));
  TempDir shm(temp_dir_in(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp", "qv-crypto-bench"));

  std::string plain(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  for (const auto* d : {&disk, &shm}) testing_gpg::write_file(d->path + "/plain", plain);

  auto check_file = [&](const std::string& path, const char* what) {
    if (testing_gpg::read_file(path) != plain) fail(std::string(what) + ": output differs from the input");
  };
  auto check_ours_opens = [&](const std::string& path, const char* what) {
    if (!same(crypto::decrypt_source(session, crypto::ContentSource::path(path)), plain))
      fail(std::string(what) + ": our decryption differs from the input");
  };

  // ---- encryption
  std::vector<std::uint8_t> ct;
  const double enc_mem = best_seconds([&] { ct = crypto::encrypt_binary(bytes, {b.pub}); });
  const std::string ours_mem = shm.path + "/ours.pgp";
  testing_gpg::write_file(ours_mem, std::string(ct.begin(), ct.end()));
  b.sh("-o '" + shm.path + "/ours.out' --decrypt '" + ours_mem + "'");
  check_file(shm.path + "/ours.out", "gpg decrypting our in-memory encryption");

  const std::string ours_file = disk.path + "/ours.pgp";
  const double enc_file = best_seconds([&] {
    crypto::encrypt_stream(std::fopen((disk.path + "/plain").c_str(), "rb"), {b.pub},
                           std::fopen(ours_file.c_str(), "wb"));
  });
  b.sh("-o '" + disk.path + "/ours.out' --decrypt '" + ours_file + "'");
  check_file(disk.path + "/ours.out", "gpg decrypting our streamed encryption");

  auto gpg_encrypt = [&](const TempDir& d) {
    return best_seconds([&] { b.sh("-r " + b.fpr + " -o '" + d.path + "/gpg.pgp' --encrypt '" + d.path + "/plain'"); });
  };
  const double enc_gpg_mem = gpg_encrypt(shm);
  check_ours_opens(shm.path + "/gpg.pgp", "gpg's encryption (memory)");
  const double enc_gpg_file = gpg_encrypt(disk);
  check_ours_opens(disk.path + "/gpg.pgp", "gpg's encryption (file)");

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
  // File to file, as a decryption to a chosen path does: the plaintext streamed into a
  // file through a 64 KiB buffer, flushed and closed.
  const std::string ours_plain = disk.path + "/ours.plain";
  auto status_kib = [](const char* field) -> long {
    std::FILE* st = std::fopen("/proc/self/status", "r");
    char line[256];
    long v = 0;
    while (st && std::fgets(line, sizeof line, st))
      if (std::strncmp(line, field, std::strlen(field)) == 0) v = std::atol(line + std::strlen(field) + 1);
    if (st) std::fclose(st);
    return v;
  };
  if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) std::fputs("5", c), std::fclose(c);  // peak from here
  const long rss_before = status_kib("VmRSS:");
  auto to_file = [&] {
    std::FILE* f = std::fopen(ours_plain.c_str(), "wb");
    if (!f) fail("open " + ours_plain);
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    crypto::decrypt_source_to(session, crypto::ContentSource::path(ours_file), [&](std::span<const std::uint8_t> p) {
      return std::fwrite(p.data(), 1, p.size(), f) == p.size() ? 0 : EIO;
    });
    if (std::fclose(f) != 0) fail("close " + ours_plain);
  };
  (void)best_seconds(to_file, 1);
  const long to_file_peak_kib = status_kib("VmHWM:") - rss_before;
  check_file(ours_plain, "our file-to-file decryption");
  // With and without pages brought in ahead, in turn, so that the disk's write-back weighs
  // on both alike.
  double dec_to_file = 1e9, dec_to_file_no_ahead = 1e9;
  for (int i = 0; i < 5; ++i) {
    dec_to_file = std::min(dec_to_file, best_seconds(to_file, 1));
    crypto::detail::allow_pages_ahead(false);
    dec_to_file_no_ahead = std::min(dec_to_file_no_ahead, best_seconds(to_file, 1));
    crypto::detail::allow_pages_ahead(true);
  }
  check_file(ours_plain, "our file-to-file decryption");
  const double dec_gpg_mem = gpg_decrypt(shm, ours_mem);
  const double dec_gpg_file = gpg_decrypt(disk, ours_file);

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

  std::printf("64 MiB, AES-256, Curve25519 recipient, best of 5; gpg as a whole process\n");
  row("encrypt (memory; gpg on /dev/shm)", enc_mem, enc_gpg_mem);
  row("encrypt (file -> file)", enc_file, enc_gpg_file);
  row("decrypt (memory; gpg on /dev/shm)", dec_mem, dec_gpg_mem);
  row("decrypt (blob file -> memory; gpg file -> file)", dec_file, dec_gpg_file);
  row("decrypt (blob file -> memory), no pages ahead", dec_file_no_ahead, dec_gpg_file);
  row("decrypt (file -> file)", dec_to_file, dec_gpg_file);
  row("decrypt (file -> file), no pages ahead", dec_to_file_no_ahead, dec_gpg_file);
  std::printf("  file -> file: peak resident +%.1f MiB over the process before it (goal under 64 MiB)\n",
              double(to_file_peak_kib) / 1024);
  row("decrypt armoured (memory; /dev/shm)", dec_arm, dec_arm_gpg_mem);
  row("decrypt armoured (blob file; file)", dec_arm_file, dec_arm_gpg_file);
  return 0;
}
