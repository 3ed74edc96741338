// Just enough GnuPG for the store's tests: a throwaway home, key generation with a
// Curve25519 encryption subkey, secret-key export and decryption. Runs the `gpg` binary in
// batch mode with loopback pinentry through the shell, with files for input and output.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store_test_util.h"

namespace store_test {

class Gpg {
 public:
  struct Run {
    int rc = -1;
    std::string out;
    std::string err;
  };

  Gpg() { std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all); }
  ~Gpg() { std::system(("gpgconf --homedir '" + dir_.path().string() + "' --kill gpg-agent >/dev/null 2>&1").c_str()); }

  // `args` are passed through single quotes; test-controlled values only.
  Run run(const std::vector<std::string>& args, const std::string& input = "") {
    const auto in = dir_ / "in", out = dir_ / "out", err = dir_ / "err";
    std::ofstream(in, std::ios::binary) << input;
    std::string cmd = "gpg --homedir '" + dir_.path().string() + "' --batch --yes --pinentry-mode loopback";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " <'" + in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    Run r;
    int status = std::system(cmd.c_str());
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // A new Ed25519 key with a Curve25519 encryption subkey; answers its armoured secret key.
  std::string make_key(const std::string& uid, const std::string& pass) {
    run({"--passphrase", pass, "--quick-gen-key", uid, "ed25519", "sign,cert", "never"});
    auto list = run({"--with-colons", "--list-secret-keys", uid});
    std::string fpr;
    auto pos = list.out.find("\nfpr:");
    if (pos != std::string::npos) {
      auto line = list.out.substr(pos + 1, list.out.find('\n', pos + 1) - pos - 1);
      auto end = line.rfind(':');
      auto start = line.rfind(':', end - 1);
      fpr = line.substr(start + 1, end - start - 1);
    }
    run({"--passphrase", pass, "--quick-add-key", fpr, "cv25519", "encr", "never"});
    return run({"--passphrase", pass, "--armor", "--export-secret-keys", fpr}).out;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  TempDir dir_;
};

}  // namespace store_test
