// Internals of share_keys::ShareKey, for the decryption code of this module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/rnp_util.h"
#include "crypto/session_keys.h"
#include "crypto/share_keys.h"

namespace crypto::share_keys {

struct ShareKey::Impl {
  std::string share_id;
  std::uint32_t version = 0;
  // The certificate with its unencrypted secret keys, alone in its own key store.
  crypto::rnp::Ffi ffi;
  std::string fpr;
  // Fingerprints of the decryption keys, primary first, then subkeys in certificate order.
  std::vector<std::string> decryption_keys;
  // Their secrets as our own key-packet code reads them, taken on first use.
  crypto::RawKeyCache raw;
};

}  // namespace crypto::share_keys
