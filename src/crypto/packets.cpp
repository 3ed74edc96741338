#include "crypto/packets.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "util/error.h"

namespace crypto::packets {

std::optional<Header> parse_header(std::span<const std::uint8_t> b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  std::uint8_t first = b[at];
  if (!(first & 0x80)) return std::nullopt;
  Header h;
  if (first & 0x40) {  // new format
    h.tag = first & 0x3f;
    if (at + 1 >= b.size()) return std::nullopt;
    std::uint8_t l0 = b[at + 1];
    if (l0 < 192) {
      h.body_len = l0;
      h.header_len = 2;
    } else if (l0 < 224) {
      if (at + 2 >= b.size()) return std::nullopt;
      h.body_len = ((std::size_t(l0) - 192) << 8) + b[at + 2] + 192;
      h.header_len = 3;
    } else if (l0 == 255) {
      if (at + 5 >= b.size()) return std::nullopt;
      h.body_len = (std::size_t(b[at + 2]) << 24) | (std::size_t(b[at + 3]) << 16) | (std::size_t(b[at + 4]) << 8) |
                   b[at + 5];
      h.header_len = 6;
    } else {
      h.body_len = std::size_t(1) << (l0 & 0x1f);
      h.header_len = 2;
      h.partial = true;
    }
  } else {  // old format
    h.tag = (first >> 2) & 0x0f;
    switch (first & 0x03) {
      case 0:
        if (at + 1 >= b.size()) return std::nullopt;
        h.body_len = b[at + 1];
        h.header_len = 2;
        break;
      case 1:
        if (at + 2 >= b.size()) return std::nullopt;
        h.body_len = (std::size_t(b[at + 1]) << 8) | b[at + 2];
        h.header_len = 3;
        break;
      case 2:
        if (at + 4 >= b.size()) return std::nullopt;
        h.body_len = (std::size_t(b[at + 1]) << 24) | (std::size_t(b[at + 2]) << 16) |
                     (std::size_t(b[at + 3]) << 8) | b[at + 4];
        h.header_len = 5;
        break;
      default:
        h.header_len = 1;
        h.partial = true;
        break;
    }
  }
  return h;
}

void put_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  if (len < 192) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 8384) {
    std::size_t v = len - 192;
    out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  } else {
    if (len > 0xffffffffULL) throw util::Error("packet too large");
    out.push_back(0xff);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((len >> s) & 0xff));
  }
}

std::vector<std::uint8_t> literal(char format, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  const std::size_t body = 1 + 1 + 4 + data.size();  // format, name length 0, date
  out.reserve(body + 6);
  put_header(out, kLiteral, body);
  out.push_back(static_cast<std::uint8_t>(format));
  out.push_back(0);
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> one_pass_sig(std::uint8_t sig_type, std::uint8_t hash_alg, std::uint8_t pk_alg,
                                       const KeyId& issuer) {
  std::vector<std::uint8_t> out;
  put_header(out, kOnePassSig, 13);
  out.push_back(3);
  out.push_back(sig_type);
  out.push_back(hash_alg);
  out.push_back(pk_alg);
  out.insert(out.end(), issuer.begin(), issuer.end());
  out.push_back(1);
  return out;
}

std::optional<KeyPackets> key_packets(std::span<const std::uint8_t> b) {
  KeyPackets kp;
  std::size_t at = 0;
  while (at < b.size()) {
    auto h = parse_header(b, at);
    if (!h) return std::nullopt;
    if (h->tag != kPkesk && h->tag != kSkesk && h->tag != kMarker) break;
    if (h->partial) return std::nullopt;
    std::size_t body = at + h->header_len;
    if (body + h->body_len > b.size()) return std::nullopt;
    if (h->tag == kPkesk && h->body_len >= 10 && b[body] == 3) kp.keyid_offsets.push_back(body + 1);
    at = body + h->body_len;
  }
  kp.end = at;
  return kp;
}

void set_key_ids(std::span<std::uint8_t> prefix, const KeyPackets& kp, const KeyId& id) {
  for (std::size_t off : kp.keyid_offsets) {
    if (off + id.size() > prefix.size()) throw util::Error("key packet out of range");
    std::copy(id.begin(), id.end(), prefix.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

KeyId key_id_from_hex(const std::string& hex) {
  KeyId id{};
  if (hex.size() != 16) throw util::Error("bad key id");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw util::Error("bad key id");
  };
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return id;
}

// Reads a multiprecision integer at `at`; answers its bytes and moves `at` past it.
std::span<const std::uint8_t> read_mpi(std::span<const std::uint8_t> b, std::size_t& at) {
  if (at + 2 > b.size()) throw util::Error("unexpected key packet layout");
  std::size_t bits = (std::size_t(b[at]) << 8) | b[at + 1];
  std::size_t len = (bits + 7) / 8;
  if (at + 2 + len > b.size()) throw util::Error("unexpected key packet layout");
  auto v = b.subspan(at + 2, len);
  at += 2 + len;
  return v;
}

// Length of the public part of a version 4 key packet body (the library's curves only).
std::size_t public_part_len(std::span<const std::uint8_t> body) {
  if (body.size() < 7 || body[0] != 4) throw util::Error("unexpected key packet layout");
  const std::uint8_t algo = body[5];
  std::size_t at = 6;
  auto skip_len_prefixed = [&] {
    if (at >= body.size() || at + 1 + body[at] > body.size()) throw util::Error("unexpected key packet layout");
    at += 1 + body[at];
  };
  if (algo != 18 && algo != 19 && algo != 22) throw util::Error("unexpected key algorithm");
  skip_len_prefixed();  // curve OID
  read_mpi(body, at);   // public point
  if (algo == 18) skip_len_prefixed();  // KDF parameters
  return at;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}


void put_mpi(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  auto rest = v.subspan(i);
  std::size_t bits = rest.empty() ? 0 : (rest.size() - 1) * 8;
  if (!rest.empty())
    for (std::uint8_t top = rest[0]; top; top >>= 1) ++bits;
  put_be(out, bits, 2);
  out.insert(out.end(), rest.begin(), rest.end());
}

const EVP_MD* digest_of(std::uint8_t hash_alg) {
  switch (hash_alg) {
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
    case 11: return EVP_sha224();
    default: throw util::Error("unexpected signature hash algorithm");
  }
}

// The Ed25519 seed of an unprotected EdDSA secret key packet body.
util::SecretBuffer eddsa_seed(std::span<const std::uint8_t> secret_body) {
  std::size_t at = public_part_len(secret_body);
  if (secret_body[5] != 22 || at >= secret_body.size() || secret_body[at] != 0)
    throw util::Error("unexpected secret key packet");
  ++at;
  auto v = read_mpi(secret_body, at);
  if (v.size() > 32) throw util::Error("unexpected secret key packet");
  util::SecretBuffer seed(32);
  std::copy(v.begin(), v.end(), seed.data() + (32 - v.size()));
  return seed;
}

std::array<std::uint8_t, 64> ed25519_sign(const util::SecretBuffer& seed, std::span<const std::uint8_t> digest) {
  std::array<std::uint8_t, 64> rs{};
  std::size_t rslen = rs.size();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestSign(ctx, rs.data(), &rslen, digest.data(), digest.size()) == 1 && rslen == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) throw util::Error("signing failed");
  return rs;
}

std::vector<std::uint8_t> eddsa_signature(std::uint8_t type, std::span<const std::uint8_t> data,
                                          const util::SecretBuffer& seed, std::span<const std::uint8_t> fpr,
                                          std::uint32_t created) {
  if (fpr.size() != 20) throw util::Error("bad fingerprint");
  std::vector<std::uint8_t> hashed;
  hashed.insert(hashed.end(), {5, 2});  // signature creation time
  put_be(hashed, created, 4);
  hashed.insert(hashed.end(), {22, 33, 4});  // issuer fingerprint (version 4)
  hashed.insert(hashed.end(), fpr.begin(), fpr.end());
  std::vector<std::uint8_t> fields{4, type, 22, 10};  // version, type, EdDSA, SHA-512
  put_be(fields, hashed.size(), 2);
  fields.insert(fields.end(), hashed.begin(), hashed.end());
  std::vector<std::uint8_t> trailer{4, 0xff};
  put_be(trailer, fields.size(), 4);

  std::uint8_t digest[64];
  unsigned int dlen = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1 &&
                  (data.empty() || EVP_DigestUpdate(md, data.data(), data.size()) == 1) &&
                  EVP_DigestUpdate(md, fields.data(), fields.size()) == 1 &&
                  EVP_DigestUpdate(md, trailer.data(), trailer.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest, &dlen) == 1 && dlen == 64;
  EVP_MD_CTX_free(md);
  if (!ok) throw util::Error("hash failed");
  const auto rs = ed25519_sign(seed, {digest, dlen});

  std::vector<std::uint8_t> body = std::move(fields);
  std::vector<std::uint8_t> unhashed{9, 16};  // issuer key id: the fingerprint's last 8 octets
  unhashed.insert(unhashed.end(), fpr.end() - 8, fpr.end());
  put_be(body, unhashed.size(), 2);
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  put_mpi(body, {rs.data(), 32});
  put_mpi(body, {rs.data() + 32, 32});
  std::vector<std::uint8_t> out;
  put_header(out, kSignature, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace crypto::packets
