// Session keys of our own data layer (crypto/seipd.h), both ways.
//
// Encrypting: the library makes the key packets for the recipients (its key selection,
// its public-key code). So that we learn the session key it chose, the same operation
// also gets a random one-time password; its password packet is opened here and dropped,
// and only the recipients' key packets go into the message.
//
// Decrypting: Curve25519 ECDH key packets are opened here (X25519, the key derivation and
// AES key unwrap on OpenSSL) with the candidate keys' secrets, taken once from the
// library's key store and kept in wiped memory beside the key (RawKeyCache). Any other
// kind of key leaves the search to the library.
//
// Callers hold the CryptoState lock while a session's keys are used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/seipd.h"
#include "crypto/rnp_util.h"
#include "util/secret_buffer.h"

namespace crypto {

struct Recipients;
struct CandidateKey;

// A candidate key's secret for our own key-packet code, read from the library once.
struct RawKey {
  bool usable = false;  // a Curve25519 ECDH key whose secret was read
  util::SecretBuffer secret;  // X25519 private key, native octet order
  std::uint8_t fpr[20] = {};
  std::vector<std::uint8_t> oid;
  std::uint8_t kdf_hash = 0, kdf_cipher = 0;
};
struct RawKeyCache {
  std::map<std::string, RawKey> by_fpr;
};

// The body of key `fpr`'s secret key packet with its secret in the clear (a protected key
// is opened on a copy with `passphrase`); nullopt when the key has no usable secret or
// is of an algorithm whose public part we do not read (SM2 and the like).
std::optional<util::SecretBuffer> secret_key_body(rnp_ffi_t ffi, const std::string& fpr,
                                                  const util::SecretBuffer* passphrase);

// The recipients' key packets (public-key encrypted session keys, in recipient order, as
// the library wrote them) and the AES-256 session key inside them.
struct MadeKeyPackets {
  std::vector<std::uint8_t> bytes;
  seipd::SessionKey key;
};
MadeKeyPackets make_key_packets(Recipients& r);

// The outcome of the session-key search over a message's key packets.
enum class Search { Found, NoneOpened, NeedLibrary };
// Key-major, as the decryption rules say: each candidate in order against every key
// packet in message order (ids not compared); a session key counts when it passes the
// encrypted data's quick check (`data_head`: the ciphertext after the version octet).
Search find_session_key(const std::vector<CandidateKey>& candidates,
                        const std::vector<std::span<const std::uint8_t>>& pkesk_bodies,
                        std::span<const std::uint8_t> data_head, seipd::SessionKey& found);

}  // namespace crypto
