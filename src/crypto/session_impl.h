// Internals of crypto::Session shared by the encryption and decryption code.
#pragma once

#include <string>
#include <vector>

#include "crypto/rnp_util.h"
#include "crypto/session.h"
#include "crypto/session_keys.h"
#include "crypto/share_keys_impl.h"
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
  // Their secrets as our own key-packet code reads them, taken on first use.
  RawKeyCache raw;
};

// One key a message may be decrypted with: the key store holding it and its fingerprint.
struct CandidateKey {
  rnp_ffi_t ffi;
  const std::string* fpr;
  const util::SecretBuffer* passphrase;  // when the key store keeps the secret protected
  RawKeyCache* cache;
};
// The candidates in the order they are tried: the account's decryption keys in session
// order, then the decryption keys of every loaded share key (list order, then key order).
// Share keys that were only generated here are not candidates. Valid while `s` is unchanged.
std::vector<CandidateKey> all_decryption_keys(const Session& s);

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
// may sign, decrypted with the held passphrase unless `unlock` is false (a caller that reads
// the secret key packet itself needs no second derivation). Throws "no signing-capable key"
// or the library's message.
SigningKey signing_keypair(const Session& s, bool unlock = true);

// Selection of recipient keys from certificate texts (shared by all encryption forms):
// throws "parse recipient key" / "no usable recipient encryption keys".
struct Recipients {
  rnp::Ffi ffi;                 // every recipient certificate, imported
  std::vector<std::string> fprs; // the chosen keys, in message order
};
Recipients select_recipients(const std::vector<std::string>& certs);

}  // namespace crypto
