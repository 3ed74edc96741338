// Internals of crypto::Session shared by the encryption and decryption code.
#pragma once

#include <string>
#include <vector>

#include "crypto/rnp_util.h"
#include "crypto/session.h"
#include "util/secret_buffer.h"

namespace crypto {

struct Session::Impl {
  // The account certificate as parsed; the decryption keys below are unlocked in place,
  // every other secret stays protected by the passphrase.
  rnp::Ffi ffi;
  std::string fpr;
  util::SecretBuffer passphrase;
  // Fingerprints of the unlocked decryption keys, in certificate order.
  std::vector<std::string> decryption_keys;
};

// A signing key decrypted for one operation; locked again when dropped.
class SigningKey {
 public:
  SigningKey(rnp::Key key, bool relock) : key_(std::move(key)), relock_(relock) {}
  SigningKey(SigningKey&&) = default;
  ~SigningKey() {
    if (key_ && relock_) rnp_key_lock(key_.get());
  }
  rnp_key_handle_t get() const { return key_.get(); }

 private:
  rnp::Key key_;
  bool relock_;
};

// The first key of the account (primary first) that is valid now, has secret material and
// may sign, decrypted with the held passphrase. Throws "no signing-capable key" or the
// library's message.
SigningKey signing_keypair(const Session& s);

// Selection of recipient keys from certificate texts (shared by all encryption forms):
// throws "parse recipient key" / "no usable recipient encryption keys".
struct Recipients {
  rnp::Ffi ffi;                 // every recipient certificate, imported
  std::vector<std::string> fprs; // the chosen keys, in message order
};
Recipients select_recipients(const std::vector<std::string>& certs);

}  // namespace crypto
