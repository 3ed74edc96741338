/*
 * Takes OpenPGP packets apart and puts them together at octet level, and makes version 4
 * signatures through OpenSSL. For messages, parse_header drives key_packets, which walks the
 * leading key packets and notes where recipient key ids lie; set_key_ids then overwrites those ids
 * in the same buffer. For signing, a SigningSecret is built from the body of an unprotected secret
 * key packet, with public_part_len finding where the secret part starts and read_mpi stepping
 * through the numbers. signature() hashes the data with its own fields, has the SigningSecret sign
 * the digest and wraps the result with put_header. The two parsers of message packets report
 * malformed input as nullopt, while the key and signature code throws util::Error.
 */
#include "crypto/packets.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include <stdexcept>

#include "util/error.h"

namespace crypto::packets {

// Decodes one packet header at offset `at`. Nullopt means the header itself is cut short or the
// first octet lacks its top bit. Nothing here checks that the body fits in `b`, so callers must
// compare header_len + body_len with what is left, as key_packets does.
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
      // Two-octet lengths carry on where one octet stops: 192, 0 gives 192 and 223, 255 gives (31
      // << 8) + 255 + 192 = 8383.
      h.body_len = ((std::size_t(l0) - 192) << 8) + b[at + 2] + 192;
      h.header_len = 3;
    } else if (l0 == 255) {
      if (at + 5 >= b.size()) return std::nullopt;
      h.body_len = (std::size_t(b[at + 2]) << 24) | (std::size_t(b[at + 3]) << 16) | (std::size_t(b[at + 4]) << 8) |
                   b[at + 5];
      h.header_len = 6;
    } else {
      // Values 224 to 254 announce a chunked body. body_len is then the size of the first chunk
      // alone, a power of two (224 gives 1, 233 gives 512), and further length octets follow that
      // chunk, so at + header_len + body_len is not the next packet.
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
        // Old-format length type 3 has no length octets: the body runs to the end of the input. It
        // is flagged as partial so that callers do not rely on body_len, which is not set here.
        h.header_len = 1;
        h.partial = true;
        break;
    }
  }
  return h;
}

// Writes a new-format header with the shortest length form that fits, the counterpart of
// parse_header. `tag` must stay below 64, since it shares its octet with the two format bits. The
// body has to be complete first, because its exact length goes in ahead of it.
void put_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  if (len < 192) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 8384) {
    // For len = 1000, v is 808 (0x328), which gives the octets 195 and 40; parse_header turns them
    // back into (3 << 8) + 40 + 192 = 1000.
    std::size_t v = len - 192;
    out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  } else {
    if (len > 0xffffffffULL) throw util::Error("packet too large");
    out.push_back(0xff);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((len >> s) & 0xff));
  }
}

std::vector<std::uint8_t> one_pass_sig(std::uint8_t sig_type, std::uint8_t hash_alg, std::uint8_t pk_alg,
                                       const KeyId& issuer) {
  std::vector<std::uint8_t> out;
  // The 13 octets are version, signature type, hash, key algorithm, the 8-octet key id and the
  // closing flag. Adding a field means changing this number too.
  put_header(out, kOnePassSig, 13);
  out.push_back(3);
  out.push_back(sig_type);
  out.push_back(hash_alg);
  out.push_back(pk_alg);
  out.insert(out.end(), issuer.begin(), issuer.end());
  // A nonzero flag says that no further one-pass signature packet follows before the signed data.
  out.push_back(1);
  return out;
}

// Walks the packets at the front of a message and stops at the first one that is not a key packet
// or a marker. `end` is that packet's offset, or b.size() if there is none; empty input answers
// end 0 and no offsets. Offsets count from the start of `b`.
std::optional<KeyPackets> key_packets(std::span<const std::uint8_t> b) {
  KeyPackets kp;
  std::size_t at = 0;
  while (at < b.size()) {
    auto h = parse_header(b, at);
    if (!h) return std::nullopt;
    // This test comes before those on length: the packet that ends the walk is usually the
    // encrypted data, which may well be chunked or not fully in the buffer, and only its header
    // has to be readable.
    if (h->tag != kPkesk && h->tag != kSkesk && h->tag != kMarker) break;
    if (h->partial) return std::nullopt;
    std::size_t body = at + h->header_len;
    if (body + h->body_len > b.size()) return std::nullopt;
    // A version 3 body opens with the version, 8 octets of key id and the algorithm, hence at
    // least 10 octets, with the id one past the start. Packets of another version or a shorter
    // body are stepped over without an offset.
    if (h->tag == kPkesk && h->body_len >= 10 && b[body] == 3) kp.keyid_offsets.push_back(body + 1);
    at = body + h->body_len;
  }
  kp.end = at;
  return kp;
}

// Overwrites each noted key id in place. `prefix` must start at the same octet as the buffer given
// to key_packets. Ids have a fixed size, so packet lengths and later offsets stay valid. If an
// offset is out of range it throws with the earlier ids already replaced.
void set_key_ids(std::span<std::uint8_t> prefix, const KeyPackets& kp, const KeyId& id) {
  for (std::size_t off : kp.keyid_offsets) {
    if (off + id.size() > prefix.size()) throw util::Error("key packet out of range");
    std::copy(id.begin(), id.end(), prefix.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

// Takes exactly 16 hex digits in either case, without prefix or spaces; anything else throws.
KeyId key_id_from_hex(const std::string& hex) {
  KeyId id{};
  if (hex.size() != 16) throw util::Error("bad key id");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw util::Error("bad key id");
  };
  // The first digit of a pair is the high half: "a3" becomes 0xa << 4 | 3 = 0xa3.
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return id;
}

// Reads a multiprecision integer at `at`; answers its bytes and moves `at` past it.
std::span<const std::uint8_t> read_mpi(std::span<const std::uint8_t> b, std::size_t& at) {
  if (at + 2 > b.size()) throw util::Error("unexpected key packet layout");
  // The prefix counts bits, not octets, so it is rounded up: 9 bits take (9 + 7) / 8 = 2 octets.
  // The answered span points into `b` and lives no longer than that buffer.
  std::size_t bits = (std::size_t(b[at]) << 8) | b[at + 1];
  std::size_t len = (bits + 7) / 8;
  if (at + 2 + len > b.size()) throw util::Error("unexpected key packet layout");
  auto v = b.subspan(at + 2, len);
  at += 2 + len;
  return v;
}

// Length of the public part of a version 4 key packet body.
std::size_t public_part_len(std::span<const std::uint8_t> body) {
  // Octet 0 is the version, 1 to 4 the creation time and 5 the algorithm, so the key material
  // starts at 6. This check is also what lets callers read octet 5 once this function has
  // returned.
  if (body.size() < 7 || body[0] != 4) throw util::Error("unexpected key packet layout");
  const std::uint8_t algo = body[5];
  std::size_t at = 6;
  auto skip_len_prefixed = [&] {
    // The test on `at` must come first, as the second one reads body[at].
    if (at >= body.size() || at + 1 + body[at] > body.size()) throw util::Error("unexpected key packet layout");
    at += 1 + body[at];
  };
  auto skip_mpis = [&](int n) {
    for (int i = 0; i < n; ++i) read_mpi(body, at);
  };
  switch (algo) {
    case 1: case 2: case 3:  // RSA: n, e
      skip_mpis(2);
      break;
    case 16:  // Elgamal: p, g, y
      skip_mpis(3);
      break;
    case 17:  // DSA: p, q, g, y
      skip_mpis(4);
      break;
    case 18: case 19: case 22:
      skip_len_prefixed();  // curve OID
      read_mpi(body, at);   // public point
      // Of these three, only algorithm 18 (ECDH) has this extra field after the point. Left
      // unread, its octets would be taken for the start of the secret part.
      if (algo == 18) skip_len_prefixed();  // KDF parameters
      break;
    default:
      throw util::Error("unexpected key algorithm");
  }
  // In a secret key packet this is the offset of the octet that tells how the secret part is
  // protected; 0 there means not at all.
  return at;
}

// Appends the low `octets` octets of `v`, highest first; anything above them is dropped, so the
// caller must know that the value fits.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}


// Writes a big-endian number as an MPI: a two-octet bit count, then the octets without leading
// zeros. 00 01 FF has 8 + 1 = 9 significant bits and becomes 00 09 01 FF; zero or empty input
// becomes just 00 00.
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

// Maps OpenPGP hash numbers to OpenSSL digests. The pointers belong to OpenSSL and must not be
// freed.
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
  // An MPI loses its leading zero octets, so the value is aligned to the right: one of 31 octets
  // fills seed[1] to seed[31]. The octets in front keep what SecretBuffer(32) put there, so this
  // counts on that being zero.
  std::copy(v.begin(), v.end(), seed.data() + (32 - v.size()));
  return seed;
}

// Answers the 64 raw octets, R then S, not yet MPIs. The digest is signed as an ordinary Ed25519
// message.
std::array<std::uint8_t, 64> ed25519_sign(const util::SecretBuffer& seed, std::span<const std::uint8_t> digest) {
  std::array<std::uint8_t, 64> rs{};
  std::size_t rslen = rs.size();
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument must be null and the one-shot call is used.
  // Failure is gathered in `ok` so that both objects are freed before the throw.
  const bool ok = pkey && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestSign(ctx, rs.data(), &rslen, digest.data(), digest.size()) == 1 && rslen == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (!ok) throw util::Error("signing failed");
  return rs;
}

namespace {

// Owns one BIGNUM and wipes it on release. It can be moved, as bn_of needs, but not copied, so
// each number is freed once.
struct Bn {
  BIGNUM* p = nullptr;
  Bn() = default;
  Bn(Bn&& o) noexcept : p(o.p) { o.p = nullptr; }
  Bn& operator=(Bn&&) = delete;
  ~Bn() { BN_clear_free(p); }
};

// A big number of key material; secret ones live in OpenSSL's secure (wiped) memory, which
// a parameter builder keeps them in as well.
Bn bn_of(std::span<const std::uint8_t> v, bool secret) {
  Bn b;
  b.p = secret ? BN_secure_new() : BN_new();
  if (!b.p || !BN_bin2bn(v.data(), static_cast<int>(v.size()), b.p)) throw util::Error("out of memory");
  return b;
}

// The builder may be null after construction; whoever makes one has to check `p`.
struct ParamBld {
  OSSL_PARAM_BLD* p = OSSL_PARAM_BLD_new();
  ~ParamBld() { OSSL_PARAM_BLD_free(p); }
};
struct Params {
  OSSL_PARAM* p = nullptr;
  ~Params() { OSSL_PARAM_free(p); }  // clears the secure part
};
struct PkeyCtx {
  EVP_PKEY_CTX* p = nullptr;
  ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};

// Turns the collected parameters into a key pair that the caller owns and must free. The wrappers
// release everything else on the throwing path too. Numbers that OpenSSL refuses are reported as a
// bad key packet.
EVP_PKEY* key_from(const char* type, OSSL_PARAM_BLD* bld) {
  Params params;
  params.p = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx;
  ctx.p = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (!params.p || !ctx.p || EVP_PKEY_fromdata_init(ctx.p) != 1 ||
      EVP_PKEY_fromdata(ctx.p, &key, EVP_PKEY_KEYPAIR, params.p) != 1)
    throw util::Error("unexpected secret key packet");
  return key;
}

// The builder keeps a pointer to the number and copies it only when key_from converts the
// parameters, so `b` must outlive that call.
void push_bn(OSSL_PARAM_BLD* bld, const char* name, const Bn& b) {
  if (OSSL_PARAM_BLD_push_BN(bld, name, b.p) != 1) throw util::Error("out of memory");
}

// OpenSSL's name of a signing curve, by its OpenPGP OID.
const char* curve_name(std::span<const std::uint8_t> oid) {
  static const struct {
    std::vector<std::uint8_t> oid;
    const char* name;
  } kCurves[] = {
      {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, "prime256v1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x22}, "secp384r1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x23}, "secp521r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B}, "brainpoolP384r1"},
      {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D}, "brainpoolP512r1"},
      {{0x2B, 0x81, 0x04, 0x00, 0x0A}, "secp256k1"},
  };
  // Both ranges are given with their ends, so an OID that is merely a prefix of a table entry, or
  // longer than one, does not match.
  for (const auto& c : kCurves)
    if (std::equal(oid.begin(), oid.end(), c.oid.begin(), c.oid.end())) return c.name;
  throw util::Error("signing key curve not supported");
}

const std::uint8_t kEd25519Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

}  // namespace

// Reads the body with two cursors: `pub` over the public numbers from octet 6, `sec` over the
// secret ones after the protection octet. public_part_len has already walked the public part, so
// the OID lengths below can be read without another check. It also accepts encryption-only
// algorithms, which end in the default case here.
SigningSecret::SigningSecret(std::span<const std::uint8_t> b) {
  std::size_t at = public_part_len(b);
  alg_ = b[5];
  if (at >= b.size() || b[at] != 0) throw util::Error("unexpected secret key packet");  // still protected
  std::size_t sec = at + 1;
  std::size_t pub = 6;
  ParamBld bld;
  if (!bld.p) throw util::Error("out of memory");
  switch (alg_) {
    case 1: case 3: {  // RSA: public n, e; secret d, p, q, u (u = p^-1 mod q, p < q)
      // read_mpi advances the cursor, so the numbers must be read in packet order. Declarators are
      // initialised one after the other, which ensures that; arguments of a single call would not.
      Bn n = bn_of(read_mpi(b, pub), false), e = bn_of(read_mpi(b, pub), false);
      Bn d = bn_of(read_mpi(b, sec), true), p = bn_of(read_mpi(b, sec), true), q = bn_of(read_mpi(b, sec), true),
         u = bn_of(read_mpi(b, sec), true);
      // OpenSSL's coefficient is its second factor's inverse modulo its first: with the
      // factors swapped that is u.
      Bn dq, dp;  // d mod (q - 1), d mod (p - 1)
      dq.p = BN_secure_new();
      dp.p = BN_secure_new();
      BN_CTX* ctx = BN_CTX_secure_new();
      Bn q1, p1;
      q1.p = BN_dup(q.p);
      p1.p = BN_dup(p.p);
      // A factor of 1 would make the modulus of the reduction zero, hence the zero tests before
      // BN_mod.
      const bool ok = ctx && dq.p && dp.p && q1.p && p1.p && BN_sub_word(q1.p, 1) == 1 && BN_sub_word(p1.p, 1) == 1 &&
                      !BN_is_zero(q1.p) && !BN_is_zero(p1.p) && BN_mod(dq.p, d.p, q1.p, ctx) == 1 &&
                      BN_mod(dp.p, d.p, p1.p, ctx) == 1;
      BN_CTX_free(ctx);
      if (!ok) throw util::Error("unexpected secret key packet");
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_N, n);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_E, e);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_D, d);
      // Small example: p = 3, q = 11, e = 3, d = 7 give u = 4, as 3 * 4 = 12 is 1 modulo 11.
      // OpenSSL then gets factors 11 and 3, exponents 7 mod 10 = 7 and 7 mod 2 = 1, and
      // coefficient 4. Swapping one of these pairs without the others breaks the match.
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_FACTOR1, q);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_FACTOR2, p);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_EXPONENT1, dq);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_EXPONENT2, dp);
      push_bn(bld.p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u);
      key_ = key_from("RSA", bld.p);
      break;
    }
    case 17: {  // DSA: public p, q, g, y; secret x
      Bn p = bn_of(read_mpi(b, pub), false), q = bn_of(read_mpi(b, pub), false), g = bn_of(read_mpi(b, pub), false),
         y = bn_of(read_mpi(b, pub), false);
      Bn x = bn_of(read_mpi(b, sec), true);
      push_bn(bld.p, OSSL_PKEY_PARAM_FFC_P, p);
      push_bn(bld.p, OSSL_PKEY_PARAM_FFC_Q, q);
      push_bn(bld.p, OSSL_PKEY_PARAM_FFC_G, g);
      push_bn(bld.p, OSSL_PKEY_PARAM_PUB_KEY, y);
      push_bn(bld.p, OSSL_PKEY_PARAM_PRIV_KEY, x);
      key_ = key_from("DSA", bld.p);
      break;
    }
    case 19: {  // ECDSA: public curve OID, point (uncompressed); secret scalar
      // b[pub] is the OID's length: with 8 at octet 6, the OID is octets 7 to 14 and `pub` moves
      // on to 15.
      auto oid = b.subspan(pub + 1, b[pub]);
      pub += 1 + b[pub];
      auto point = read_mpi(b, pub);
      Bn k = bn_of(read_mpi(b, sec), true);
      if (point.empty() || point[0] != 0x04) throw util::Error("unexpected secret key packet");
      if (OSSL_PARAM_BLD_push_utf8_string(bld.p, OSSL_PKEY_PARAM_GROUP_NAME, curve_name(oid), 0) != 1 ||
          OSSL_PARAM_BLD_push_octet_string(bld.p, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        throw util::Error("out of memory");
      push_bn(bld.p, OSSL_PKEY_PARAM_PRIV_KEY, k);
      key_ = key_from("EC", bld.p);
      break;
    }
    case 22: {  // EdDSA: public curve OID, point (0x40 and the native octets); secret seed
      auto oid = b.subspan(pub + 1, b[pub]);
      pub += 1 + b[pub];
      auto point = read_mpi(b, pub);
      if (!std::equal(oid.begin(), oid.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid)))
        throw util::Error("signing key curve not supported");
      // eddsa_seed walks the whole body again by itself, so `sec` is not used in this case.
      const util::SecretBuffer seed = eddsa_seed(b);
      key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
      if (!key_) throw util::Error("unexpected secret key packet");
      // OpenSSL derives the public key from the seed: it must be the packet's.
      std::uint8_t derived[32];
      std::size_t dlen = sizeof derived;
      // The size must be tested before point[0] and the comparison, which reads 32 octets after
      // the 0x40 prefix.
      if (EVP_PKEY_get_raw_public_key(key_, derived, &dlen) != 1 || dlen != 32 || point.size() != 33 ||
          point[0] != 0x40 || !std::equal(derived, derived + 32, point.begin() + 1)) {
        // A constructor that throws does not get its destructor run, so the key has to be freed by
        // hand here.
        EVP_PKEY_free(key_);
        throw util::Error("signing key secret does not match its public key");
      }
      break;
    }
    default:
      throw util::Error("signing key algorithm not supported");
  }
}

SigningSecret::~SigningSecret() { EVP_PKEY_free(key_); }

// Takes over the key and leaves null behind, so that only one of the two objects frees it;
// sign_sha512 on the emptied one throws.
SigningSecret::SigningSecret(SigningSecret&& other) noexcept : alg_(other.alg_), key_(other.key_) {
  other.key_ = nullptr;
}

// Signs a finished 64-octet SHA-512 digest and answers the algorithm's part of a signature packet,
// ready to append: one MPI for RSA, two (r, s) for DSA, ECDSA and EdDSA.
std::vector<std::uint8_t> SigningSecret::sign_sha512(std::span<const std::uint8_t> digest) const {
  if (!key_ || digest.size() != 64) throw util::Error("signing failed");
  std::vector<std::uint8_t> mpis;
  if (alg_ == 22) {
    // Ed25519 signs the digest as its message.
    std::array<std::uint8_t, 64> rs{};
    std::size_t rslen = rs.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Signs and then verifies with the same key before anything is answered; the reset lets the
    // one context serve both steps.
    const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, rs.data(), &rslen, digest.data(), digest.size()) == 1 && rslen == 64 &&
                    EVP_MD_CTX_reset(ctx) == 1 && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestVerify(ctx, rs.data(), rslen, digest.data(), digest.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw util::Error("signing failed");
    // put_mpi drops leading zero octets of either half, so a reader has to pad each back to 32.
    put_mpi(mpis, {rs.data(), 32});
    put_mpi(mpis, {rs.data() + 32, 32});
    return mpis;
  }
  // RSA: PKCS#1 v1.5 over the SHA-512 DigestInfo. DSA and ECDSA: OpenSSL takes the
  // digest's leftmost bits where q or the curve order is shorter.
  std::vector<std::uint8_t> sig(static_cast<std::size_t>(EVP_PKEY_get_size(key_)));
  // EVP_PKEY_get_size is an upper limit. siglen goes in as the capacity and comes back as the real
  // length, which varies for DER signatures; hence the later resize.
  std::size_t siglen = sig.size();
  PkeyCtx ctx;
  ctx.p = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  bool ok = ctx.p && EVP_PKEY_sign_init(ctx.p) == 1 &&
            (alg_ == 17 || alg_ == 19 || EVP_PKEY_CTX_set_rsa_padding(ctx.p, RSA_PKCS1_PADDING) == 1) &&
            EVP_PKEY_CTX_set_signature_md(ctx.p, EVP_sha512()) == 1 &&
            EVP_PKEY_sign(ctx.p, sig.data(), &siglen, digest.data(), digest.size()) == 1;
  // A signature that does not verify with the public key is never answered (a secret
  // that does not belong to it, or a faulty computation).
  ok = ok && EVP_PKEY_verify_init(ctx.p) == 1 &&
       (alg_ == 17 || alg_ == 19 || EVP_PKEY_CTX_set_rsa_padding(ctx.p, RSA_PKCS1_PADDING) == 1) &&
       EVP_PKEY_CTX_set_signature_md(ctx.p, EVP_sha512()) == 1 &&
       EVP_PKEY_verify(ctx.p, sig.data(), siglen, digest.data(), digest.size()) == 1;
  if (!ok) throw util::Error("signing failed");
  sig.resize(siglen);
  if (alg_ == 1 || alg_ == 3) {
    put_mpi(mpis, sig);
    return mpis;
  }
  // DSA and ECDSA signatures come as DER: SEQUENCE { INTEGER r, INTEGER s }.
  const unsigned char* der = sig.data();
  // The decoder moves `der` past what it read, so comparing it with the end refuses trailing
  // octets. DSA and ECDSA signatures share this DER shape, so one type serves both.
  ECDSA_SIG* rs = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(siglen));
  if (!rs || der != sig.data() + siglen) {
    ECDSA_SIG_free(rs);
    throw util::Error("signing failed");
  }
  // r and s are borrowed from `rs`, which may therefore be freed only after the loop.
  for (const BIGNUM* v : {ECDSA_SIG_get0_r(rs), ECDSA_SIG_get0_s(rs)}) {
    std::vector<std::uint8_t> octets(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, octets.data());
    put_mpi(mpis, octets);
  }
  ECDSA_SIG_free(rs);
  return mpis;
}

// Builds a complete version 4 signature packet, header included. `data` is hashed exactly as
// given, whatever `type` says, so any canonical form the type calls for must already be applied.
// `fpr` is the 20-octet fingerprint of the signing key.
std::vector<std::uint8_t> signature(std::uint8_t type, std::span<const std::uint8_t> data, const SigningSecret& key,
                                    std::span<const std::uint8_t> fpr, std::uint32_t created) {
  if (fpr.size() != 20) throw util::Error("bad fingerprint");
  std::vector<std::uint8_t> hashed;
  // A subpacket's length octet counts its type octet too: 5 is type 2 plus a 4-octet time, and 22
  // is type 33, the key version and 20 octets of fingerprint.
  hashed.insert(hashed.end(), {5, 2});  // signature creation time
  put_be(hashed, created, 4);
  hashed.insert(hashed.end(), {22, 33, 4});  // issuer fingerprint (version 4)
  hashed.insert(hashed.end(), fpr.begin(), fpr.end());
  std::vector<std::uint8_t> fields{4, type, key.algorithm(), 10};  // version, type, algorithm, SHA-512
  put_be(fields, hashed.size(), 2);
  fields.insert(fields.end(), hashed.begin(), hashed.end());
  std::vector<std::uint8_t> trailer{4, 0xff};
  // The trailer binds the length of the hashed fields: 7 + 22 = 29 octets of subpackets with their
  // lengths, after 6 octets of fixed fields, make 35, so it reads 04 FF 00 00 00 23.
  put_be(trailer, fields.size(), 4);

  std::uint8_t digest[64];
  unsigned int dlen = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A verifier hashes in the same order: data, fields, trailer. Any change to it yields signatures
  // that do not verify.
  const bool ok = md && EVP_DigestInit_ex(md, EVP_sha512(), nullptr) == 1 &&
                  (data.empty() || EVP_DigestUpdate(md, data.data(), data.size()) == 1) &&
                  EVP_DigestUpdate(md, fields.data(), fields.size()) == 1 &&
                  EVP_DigestUpdate(md, trailer.data(), trailer.size()) == 1 &&
                  EVP_DigestFinal_ex(md, digest, &dlen) == 1 && dlen == 64;
  EVP_MD_CTX_free(md);
  if (!ok) throw util::Error("hash failed");
  const auto mpis = key.sign_sha512({digest, dlen});

  // The packet must carry exactly the octets that were hashed, so the body starts from `fields`
  // itself; it is moved only now that the digest is done.
  std::vector<std::uint8_t> body = std::move(fields);
  // This subpacket is added after hashing and so is not covered by the signature. Its length 9 is
  // the type octet plus 8 octets of id.
  std::vector<std::uint8_t> unhashed{9, 16};  // issuer key id: the fingerprint's last 8 octets
  unhashed.insert(unhashed.end(), fpr.end() - 8, fpr.end());
  put_be(body, unhashed.size(), 2);
  body.insert(body.end(), unhashed.begin(), unhashed.end());
  // The digest's first two octets are stored in clear so that a verifier can reject a wrong digest
  // early.
  body.push_back(digest[0]);
  body.push_back(digest[1]);
  body.insert(body.end(), mpis.begin(), mpis.end());
  std::vector<std::uint8_t> out;
  // The header needs the final body length, so it is written last into a separate vector. An
  // Ed25519 body has at most 35 + 2 + 10 + 2 + 68 = 117 octets and gets a one-octet length.
  put_header(out, kSignature, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace crypto::packets
