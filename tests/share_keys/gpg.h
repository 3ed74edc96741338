// GnuPG for the share-key tests: the shared throwaway home plus the account keys they use.
#pragma once

#include <string>
#include <vector>

#include "support/gpg_home.h"

namespace share_test {

using testing_gpg::Run;
inline std::string slurp(const std::string& path) { return testing_gpg::read_file(path); }
inline void spit(const std::string& path, const std::string& data) { testing_gpg::write_file(path, data); }

class Gpg : public testing_gpg::GpgHome {
 public:
  std::string path(const std::string& name) const { return dir() + "/" + name; }
  Run ok(const std::vector<std::string>& args, const std::string& input = "") const { return run_ok(args, input); }

  // An Ed25519 signing key with a Curve25519 encryption subkey; answers its fingerprint
  // (lower-case). `faked` is a --faked-system-time value ("" for now), frozen so that the
  // primary and the subkey share one creation time.
  std::string make_key(const std::string& uid, const std::string& pass, const std::string& expire = "never",
                       const std::string& faked = "") {
    std::string frozen = faked.empty() ? "" : faked + "!";
    std::string fpr = generate(uid, pass, "ed25519", "sign,cert", expire, frozen);
    add_subkey(fpr, pass, "cv25519", "encr", expire, frozen);
    return fpr;
  }
  std::string public_key(const std::string& fpr) const { return export_public(fpr); }
  std::string secret_key(const std::string& fpr, const std::string& pass) const { return export_secret(fpr, pass); }
};

}  // namespace share_test
