// A small OpenPGP packet layer for what the library does not do itself: writing the
// one-pass signature packets of our messages (seipd.h writes the literal packet's header
// in front of the data it encrypts), signature packets made
// with the secret of a key packet (detached text signatures), and reading and
// rewriting the key ids of the leading public-key encrypted session-key packets
// (hidden recipients use the all-zero "wildcard" id).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/secret_buffer.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_pkey_st EVP_PKEY;

namespace crypto::packets {

using KeyId = std::array<std::uint8_t, 8>;
inline constexpr KeyId kWildcard{};

enum Tag : std::uint8_t {
  kPkesk = 1,
  kSignature = 2,
  kSkesk = 3,
  kOnePassSig = 4,
  kCompressed = 8,
  kMarker = 10,
  kLiteral = 11,
  kSeipd = 18,
};

struct Header {
  std::uint8_t tag = 0;
  std::size_t header_len = 0;  // octets of the tag and length fields
  std::size_t body_len = 0;    // for a partial length: the first part's length
  bool partial = false;        // new-format partial body length (or old indeterminate)
};

// Parses the packet header at `at`; nullopt when the bytes there are no complete header.
std::optional<Header> parse_header(std::span<const std::uint8_t> bytes, std::size_t at);

// Appends a new-format header with a definite length.
void put_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t body_len);


// A version 3 one-pass signature packet (last = 1: no further one-pass packet follows).
std::vector<std::uint8_t> one_pass_sig(std::uint8_t sig_type, std::uint8_t hash_alg, std::uint8_t pk_alg,
                                       const KeyId& issuer);

// The leading key packets of a binary message: offsets of the 8-octet key id in each
// version 3 PKESK, in message order, and where the first other packet starts. Walks
// PKESK, SKESK and marker packets only; nullopt when the leading bytes don't parse.
struct KeyPackets {
  std::vector<std::size_t> keyid_offsets;
  std::size_t end = 0;
};
std::optional<KeyPackets> key_packets(std::span<const std::uint8_t> bytes);

// Writes `id` into every PKESK of `prefix` (the offsets of key_packets()).
void set_key_ids(std::span<std::uint8_t> prefix, const KeyPackets& kp, const KeyId& id);

// The key id from 16 hex digits.
KeyId key_id_from_hex(const std::string& hex);

// ---- Key and signature packet fields (version 4; the library's curves) -----------------

// Appends `v` big-endian in `octets` octets.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int octets);
// Appends a multiprecision integer (leading zero octets dropped).
void put_mpi(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> v);
// Reads a multiprecision integer at `at`; answers its octets and moves `at` past it.
std::span<const std::uint8_t> read_mpi(std::span<const std::uint8_t> b, std::size_t& at);
// Length of the public part of a version 4 key packet body (RSA, Elgamal, DSA, ECDH,
// ECDSA, EdDSA).
std::size_t public_part_len(std::span<const std::uint8_t> body);
// The digest of a signature's hash algorithm id.
const EVP_MD* digest_of(std::uint8_t hash_alg);
// The Ed25519 seed of an unprotected EdDSA secret key packet body.
util::SecretBuffer eddsa_seed(std::span<const std::uint8_t> secret_body);
// Ed25519 signature (r then s) of a digest.
std::array<std::uint8_t, 64> ed25519_sign(const util::SecretBuffer& seed, std::span<const std::uint8_t> digest);

// The secret of a signing key read from an unprotected version 4 secret key packet body,
// held by OpenSSL (whose key objects are wiped when freed) for signing SHA-512 digests.
// Kinds: RSA (PKCS#1 v1.5), DSA, ECDSA over NIST P-256/P-384/P-521, brainpool
// P256r1/P384r1/P512r1 and secp256k1, and EdDSA over Ed25519. Another kind, a packet that
// is still protected or does not parse throws; so does a secret that does not belong to
// the packet's public key.
class SigningSecret {
 public:
  explicit SigningSecret(std::span<const std::uint8_t> secret_body);
  ~SigningSecret();
  SigningSecret(SigningSecret&& other) noexcept;
  SigningSecret& operator=(SigningSecret&&) = delete;
  SigningSecret(const SigningSecret&) = delete;
  SigningSecret& operator=(const SigningSecret&) = delete;

  // The public-key algorithm id a signature by this key carries.
  std::uint8_t algorithm() const { return alg_; }
  // The signature's algorithm-specific MPIs for a SHA-512 digest (RSA: one; the others r
  // then s), checked against the public key before they are answered.
  std::vector<std::uint8_t> sign_sha512(std::span<const std::uint8_t> digest) const;

 private:
  std::uint8_t alg_ = 0;
  EVP_PKEY* key_ = nullptr;
};

// A whole version 4 signature packet of `type` over `data` by `key`, hash SHA-512, with
// the creation time and the issuer fingerprint hashed and the issuer key id unhashed
// (what the library puts into every new signature). `fpr` is the signing key's.
std::vector<std::uint8_t> signature(std::uint8_t type, std::span<const std::uint8_t> data, const SigningSecret& key,
                                    std::span<const std::uint8_t> fpr, std::uint32_t created);

}  // namespace crypto::packets
