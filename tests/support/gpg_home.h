// A throwaway GnuPG home for real-peer tests: runs the `gpg` binary in batch mode with
// loopback pinentry, and removes the home (and stops its agent) when dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_gpg {

struct Run {
  int rc = -1;
  std::string out;
  std::string err;
};

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  const std::string& dir() const { return dir_; }
  // Runs gpg with these arguments (after --homedir, --batch, --pinentry-mode loopback).
  Run run(const std::vector<std::string>& args, const std::string& input = "") const;
  Run run_ok(const std::vector<std::string>& args, const std::string& input = "") const;

  // Makes a key and answers its primary fingerprint (lower-case hex). `algo`, `usage`
  // and `expire` as `--quick-gen-key` takes them; `faked_time` as --faked-system-time.
  std::string generate(const std::string& uid, const std::string& pass, const std::string& algo = "ed25519",
                       const std::string& usage = "sign,cert", const std::string& expire = "never",
                       const std::string& faked_time = "");
  void add_subkey(const std::string& fpr, const std::string& pass, const std::string& algo = "cv25519",
                  const std::string& usage = "encr", const std::string& expire = "never",
                  const std::string& faked_time = "");
  std::string export_public(const std::string& fpr, bool armor = true) const;
  std::string export_secret(const std::string& fpr, const std::string& pass, bool armor = true) const;
  void import(const std::string& key) const;
  // Fingerprints (lower-case) of the subkeys of `fpr`, in key order.
  std::vector<std::string> subkeys(const std::string& fpr) const;
  // The key ids of the public-key encrypted session-key packets of a message.
  std::vector<std::string> pkesk_keyids(const std::string& message) const;
  std::string list_packets(const std::string& message) const;

 private:
  std::string dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string make_temp_dir(const std::string& prefix);

}  // namespace testing_gpg
