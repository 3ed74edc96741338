// GnuPG for the store's tests: the shared throwaway home plus an account key made the way
// the service's users have them (Ed25519 primary, Curve25519 encryption subkey).
#pragma once

#include <string>

#include "support/gpg_home.h"

namespace store_test {

class Gpg : public testing_gpg::GpgHome {
 public:
  // A new key; answers its armoured secret key.
  std::string make_key(const std::string& uid, const std::string& pass) {
    std::string fpr = generate(uid, pass);
    add_subkey(fpr, pass);
    return export_secret(fpr, pass);
  }
};

}  // namespace store_test
