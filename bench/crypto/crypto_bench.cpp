// Encryption and decryption of 64 MiB: ours (in memory and streamed to a file) against the
// gpg binary on the same data and key, in one run. Prints MB/s and ours/gpg.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "support/gpg_home.h"
#include "crypto/session.h"

namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr const char* kPass = "bench pass";

template <typename Fn>
double best_seconds(Fn&& fn, int rounds = 3) {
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
  std::printf("%-34s ours %8.1f MB/s   gpg %8.1f MB/s   ours/gpg %.2fx\n", what, mbps(ours), mbps(gpg), gpg / ours);
}

}  // namespace

int main() {
  testing_gpg::GpgHome home;
  std::string fpr = home.generate("Bench <bench@example.org>", kPass);
  home.add_subkey(fpr, kPass);
  std::string pub = home.export_public(fpr);
  crypto::Session session = crypto::Session::unlock(home.export_secret(fpr, kPass), kPass);

  std::string dir = testing_gpg::make_temp_dir("qv-crypto-bench");
  std::string plain_path = dir + "/plain", ours_path = dir + "/ours.pgp", gpg_path = dir + "/gpg.pgp";
  std::string plain(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) plain[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing_gpg::write_file(plain_path, plain);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());

  // gpg without compression, so both sides do the same work.
  const std::string gpg = "gpg --homedir '" + home.dir() + "' --batch --yes --pinentry-mode loopback --passphrase '" +
                          kPass + "' --trust-model always -z 0 ";
  auto sh = [](const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  };

  std::vector<std::uint8_t> ct;
  double enc_mem = best_seconds([&] { ct = crypto::encrypt_binary(bytes, {pub}); });
  double enc_stream = best_seconds([&] {
    crypto::encrypt_stream(std::fopen(plain_path.c_str(), "rb"), {pub}, std::fopen(ours_path.c_str(), "wb"));
  });
  double enc_gpg = best_seconds([&] { sh(gpg + "-r " + fpr + " -o '" + gpg_path + "' --encrypt '" + plain_path + "'"); });

  double dec_mem = best_seconds([&] { (void)crypto::decrypt_bytes_from(session, ct); });
  double dec_file = best_seconds([&] {
    (void)crypto::decrypt_source(session, crypto::ContentSource::path(ours_path));
  });
  double dec_gpg = best_seconds([&] { sh(gpg + "-o /dev/null --decrypt '" + ours_path + "' 2>/dev/null"); });

  // Armoured: the page's text commands and armoured blob files.
  const std::string armored = crypto::encrypt(nullptr, bytes, true, {pub}, false, false);
  const std::string asc_path = dir + "/ours.asc";
  testing_gpg::write_file(asc_path, armored);
  double dec_arm = best_seconds([&] { (void)crypto::decrypt_to_bytes(session, armored); });
  double dec_arm_file = best_seconds([&] {
    (void)crypto::decrypt_source(session, crypto::ContentSource::path(asc_path));
  });
  double dec_arm_gpg = best_seconds([&] { sh(gpg + "-o /dev/null --decrypt '" + asc_path + "' 2>/dev/null"); });

  std::printf("64 MiB, AES-256, Curve25519 recipient, best of 3\n");
  row("encrypt (memory -> memory)", enc_mem, enc_gpg);
  row("encrypt (file -> file, streamed)", enc_stream, enc_gpg);
  row("decrypt (memory -> memory)", dec_mem, dec_gpg);
  row("decrypt (blob file -> memory)", dec_file, dec_gpg);
  row("decrypt (armoured text -> memory)", dec_arm, dec_arm_gpg);
  row("decrypt (armoured blob -> memory)", dec_arm_file, dec_arm_gpg);
  std::filesystem::remove_all(dir);
  return 0;
}
