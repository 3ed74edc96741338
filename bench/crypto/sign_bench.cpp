// Detached text signatures by each signing key kind: the time of one `sign_detached` of a
// 4 KiB text (best of 20), which takes the signing key out of its protection once (the
// packet code reads its secret from a decrypted copy) and signs on OpenSSL, beside gpg
// making a text signature of the same text with the same key (`--textmode --detach-sign`,
// best of 5, as a whole process: its start-up is part of its figure). The keys come from a
// throwaway GnuPG home whose agent protects exported keys with a low iteration count
// (65536), so the figures are the signing work itself; a key protected with a desktop's
// usual count adds its derivation on top. Every signature, ours and gpg's, is checked with
// our verifier; a failure ends the bench with status 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/session.h"
#include "crypto/signatures.h"
#include "support/gpg_home.h"
#include "util/error.h"

namespace {

constexpr const char* kPass = "bench pass";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::exit(1);
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main() {
  struct Kind {
    const char* algo;
    const char* usage;
    const char* subkey;
  } kinds[] = {
      {"ed25519", "sign,cert", ""},         {"rsa2048", "sign,cert", ""},         {"rsa3072", "sign,cert", ""},
      {"dsa2048", "sign,cert", ""},         {"nistp256", "sign,cert", ""},        {"nistp384", "sign,cert", ""},
      {"nistp521", "sign,cert", ""},        {"brainpoolP256r1", "sign,cert", ""}, {"brainpoolP512r1", "sign,cert", ""},
      {"secp256k1", "sign,cert", ""},       {"ed25519", "cert", "rsa2048"},
  };
  std::string text;
  while (text.size() < 4096) text += "A line of a signed message,\r\nand another one\n";
  testing_gpg::GpgHome home;
  int n = 0;
  for (const auto& k : kinds) {
    const std::string uid = "Bench " + std::to_string(++n) + " <bench" + std::to_string(n) + "@example.org>";
    const std::string fpr = home.generate(uid, kPass, k.algo, k.usage);
    if (*k.subkey) home.add_subkey(fpr, kPass, k.subkey, "sign");
    const std::string pub = home.export_public(fpr);
    try {
      crypto::Session s = crypto::Session::unlock(home.export_secret(fpr, kPass), kPass);
      double best = 1e9;
      for (int i = 0; i < 20; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        const std::string sig = crypto::sign_detached(s, text);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (i == 0 && !crypto::verify_detached(bytes(text), bytes(sig), {pub})) fail(std::string(k.algo) + ": bad signature");
      }
      const std::string text_path = home.dir() + "/text", sig_path = home.dir() + "/text.asc";
      testing_gpg::write_file(text_path, text);
      double gpg_best = 1e9;
      for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        home.run_ok({"--yes", "--passphrase", kPass, "-u", fpr, "--armor", "--textmode", "--detach-sign", "-o",
                     sig_path, text_path});
        gpg_best = std::min(gpg_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      if (!crypto::verify_detached(bytes(text), bytes(testing_gpg::read_file(sig_path)), {pub}))
        fail(std::string(k.algo) + ": gpg's signature does not verify");
      std::string name = k.algo;
      if (*k.subkey) name += std::string(" (") + k.subkey + " signing subkey)";
      std::printf("%-36s ours %8.2f ms   gpg %8.2f ms\n", name.c_str(), best * 1e3, gpg_best * 1e3);
    } catch (const util::Error& e) {
      fail(std::string(k.algo) + ": " + e.what());
    }
  }
  return 0;
}
