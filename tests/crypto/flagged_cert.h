// A public certificate built by hand, for key flags that gpg cannot make: gpg always gives
// an encryption subkey both encryption flags. RSA-2048 primary (certify and sign) with one
// user id, and one RSA-2048 subkey whose binding signature carries exactly `subkey_flags`.
// All signatures are version 4 over SHA-256, made with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/packets.h"

namespace crypto_test {

namespace flagged_detail {

using Bytes = std::vector<std::uint8_t>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

inline void put_mpi(Bytes& b, const Bytes& be) {
  std::size_t i = 0;
  while (i < be.size() && be[i] == 0) ++i;
  std::size_t bits = (be.size() - i) * 8;
  if (i < be.size())
    for (std::uint8_t top = be[i]; !(top & 0x80); top <<= 1) --bits;
  b.push_back(static_cast<std::uint8_t>(bits >> 8));
  b.push_back(static_cast<std::uint8_t>(bits));
  b.insert(b.end(), be.begin() + static_cast<std::ptrdiff_t>(i), be.end());
}

inline Pkey rsa_key() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) throw std::runtime_error("RSA key generation failed");
  return Pkey(k, EVP_PKEY_free);
}

inline Bytes bn_param(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) throw std::runtime_error("no RSA parameter");
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Body of a version 4 RSA public key packet.
inline Bytes key_body(EVP_PKEY* k, std::uint32_t created) {
  Bytes b{4};
  put32(b, created);
  b.push_back(1);  // RSA
  put_mpi(b, bn_param(k, "n"));
  put_mpi(b, bn_param(k, "e"));
  return b;
}

inline Bytes key_hash_prefix(const Bytes& body) {
  Bytes b{0x99, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes fingerprint(const Bytes& body) {
  Bytes pre = key_hash_prefix(body);
  Bytes out(SHA_DIGEST_LENGTH);
  SHA1(pre.data(), pre.size(), out.data());
  return out;
}

inline void subpacket(Bytes& b, std::uint8_t type, const Bytes& data) {
  b.push_back(static_cast<std::uint8_t>(data.size() + 1));
  b.push_back(type);
  b.insert(b.end(), data.begin(), data.end());
}

// A signature packet body of `type` over `signed_prefix` (the key and user id material),
// made by `signer` whose primary key body is `signer_body`.
inline Bytes signature(EVP_PKEY* signer, const Bytes& signer_body, std::uint8_t type, std::uint8_t flags,
                       std::uint32_t created, const Bytes& signed_prefix) {
  Bytes fpr = fingerprint(signer_body);
  Bytes hashed;
  Bytes t;
  put32(t, created);
  subpacket(hashed, 2, t);          // creation time
  subpacket(hashed, 27, {flags});   // key flags
  Bytes issuer_fpr{4};
  issuer_fpr.insert(issuer_fpr.end(), fpr.begin(), fpr.end());
  subpacket(hashed, 33, issuer_fpr);
  Bytes head{4, type, 1, 8};  // version 4, RSA, SHA-256
  head.push_back(static_cast<std::uint8_t>(hashed.size() >> 8));
  head.push_back(static_cast<std::uint8_t>(hashed.size()));
  head.insert(head.end(), hashed.begin(), hashed.end());

  Bytes data = signed_prefix;
  data.insert(data.end(), head.begin(), head.end());
  data.push_back(4);
  data.push_back(0xff);
  put32(data, static_cast<std::uint32_t>(head.size()));

  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, signer) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    throw std::runtime_error("sign failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) throw std::runtime_error("sign failed");
  sig.resize(len);

  Bytes body = head;
  Bytes unhashed;
  subpacket(unhashed, 16, Bytes(fpr.end() - 8, fpr.end()));  // issuer key id
  body.push_back(static_cast<std::uint8_t>(unhashed.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(unhashed.size()));
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  put_mpi(body, sig);
  return body;
}

inline void packet(Bytes& out, std::uint8_t tag, const Bytes& body) {
  crypto::packets::put_header(out, tag, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace flagged_detail

// The binary certificate; its subkey's fingerprint (lower-case hex) goes to `subkey_fpr`.
inline std::string cert_with_subkey_flags(std::uint8_t subkey_flags, std::string* subkey_fpr = nullptr) {
  using namespace flagged_detail;
  const auto created = static_cast<std::uint32_t>(std::time(nullptr) - 3600);
  Pkey primary = rsa_key(), sub = rsa_key();
  Bytes pbody = key_body(primary.get(), created), sbody = key_body(sub.get(), created);
  const std::string uid = "Flagged <flagged@example.org>";

  Bytes uid_prefix = key_hash_prefix(pbody);
  uid_prefix.push_back(0xb4);
  put32(uid_prefix, static_cast<std::uint32_t>(uid.size()));
  uid_prefix.insert(uid_prefix.end(), uid.begin(), uid.end());
  Bytes bind_prefix = key_hash_prefix(pbody);
  Bytes sub_pre = key_hash_prefix(sbody);
  bind_prefix.insert(bind_prefix.end(), sub_pre.begin(), sub_pre.end());

  Bytes out;
  packet(out, 6, pbody);
  packet(out, 13, Bytes(uid.begin(), uid.end()));
  packet(out, 2, signature(primary.get(), pbody, 0x13, 0x03, created, uid_prefix));
  packet(out, 14, sbody);
  packet(out, 2, signature(primary.get(), pbody, 0x18, subkey_flags, created, bind_prefix));
  if (subkey_fpr) {
    static const char* hex = "0123456789abcdef";
    subkey_fpr->clear();
    for (std::uint8_t c : fingerprint(sbody)) {
      subkey_fpr->push_back(hex[c >> 4]);
      subkey_fpr->push_back(hex[c & 15]);
    }
  }
  return std::string(out.begin(), out.end());
}

}  // namespace crypto_test
