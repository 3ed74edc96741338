/*
 * Gets AES session keys out of OpenPGP key packets with OpenSSL, so that bulk data can be handled
 * apart from the library. For reading, find_session_key() obtains each candidate's raw secret
 * through raw_key(), which asks the library once and caches the answer, and tries it on the key
 * packets with open_ecdh(). For writing, make_key_packets() has the library encrypt an empty
 * message to the recipients and to a one-time password, keeps the recipients' packets, and opens
 * the password packet to learn the session key. Only Curve25519 ECDH secrets are read here; any
 * other candidate ends the search with NeedLibrary.
 */
#include "crypto/session_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "crypto/packets.h"
#include "crypto/session_impl.h"

namespace crypto {

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

struct Pkey {
  // Freeing null does nothing, so an early return cleans up correctly whether or not the key was
  // made.
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

struct PkeyCtx {
  EVP_PKEY_CTX* p = nullptr;
  ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};

// Both spans are views into the buffer given to split(), which must outlive them. `whole` includes
// the header, for copying a packet unchanged.
struct Packet {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole, body;
};

std::vector<Packet> split(std::span<const std::uint8_t> b) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < b.size()) {
    auto h = packets::parse_header(b, at);
    // A malformed header, a partial length or a body running past the end stops the walk without
    // an error; the packets before it are still returned.
    if (!h || h->partial || at + h->header_len + h->body_len > b.size()) break;
    out.push_back({h->tag, b.subspan(at, h->header_len + h->body_len), b.subspan(at + h->header_len, h->body_len)});
    at += h->header_len + h->body_len;
  }
  return out;
}

// The AES key of a password under an iterated and salted (or salted) SHA-256 string-to-key.
bool s2k_sha256(std::span<const std::uint8_t> s2k, const std::string& pass, std::uint8_t out[32],
                std::size_t* spec_len) {
  // The specifier is a type octet, a hash id (8 is SHA-256) and eight salt octets: 10 in all, or
  // 11 with the count octet of type 3. The caller needs that length to find what follows.
  if (s2k.size() < 10 || s2k[1] != 8) return false;
  const std::uint8_t type = s2k[0];
  if (type != 1 && type != 3) return false;
  auto salt = s2k.subspan(2, 8);
  // The salted type hashes salt and password exactly once.
  std::uint64_t count = salt.size() + pass.size();
  *spec_len = 10;
  if (type == 3) {
    if (s2k.size() < 11) return false;
    const std::uint8_t c = s2k[10];
    // The count is in octets hashed, not rounds. Its low four bits are a mantissa and its high
    // four an exponent: 0x00 gives 16 << 6 = 1024, 0x60 gives 16 << 12 = 65536. The maximum
    // ensures that a long password is hashed whole at least once.
    count = std::max<std::uint64_t>(count, std::uint64_t(16 + (c & 15)) << ((c >> 4) + 6));
    *spec_len = 11;
  }
  std::vector<std::uint8_t> unit(salt.begin(), salt.end());
  unit.insert(unit.end(), pass.begin(), pass.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  for (std::uint64_t done = 0; ok && done < count;) {
    // The last repetition is cut to hit the count exactly. With a 48-character password the unit
    // is 56 octets, so 1024 octets are 18 full units (1008) and the first 16 octets of another.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(unit.size(), count - done));
    ok = EVP_DigestUpdate(md, unit.data(), take) == 1;
    done += take;
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, out, &len) == 1 && len == 32;
  EVP_MD_CTX_free(md);
  OPENSSL_cleanse(unit.data(), unit.size());
  return ok;
}

// The session key inside a version 4 password packet made with `pass`.
bool open_skesk(std::span<const std::uint8_t> body, const std::string& pass, seipd::SessionKey& key) {
  // Only version 4 with AES-256 (id 9) is read, which fixes the key size at the 32 octets derived
  // below.
  if (body.size() < 2 || body[0] != 4 || body[1] != 9) return false;
  std::uint8_t kek[32];
  std::size_t spec_len = 0;
  if (!s2k_sha256(body.subspan(2), pass, kek, &spec_len)) return false;
  auto esk = body.subspan(2 + spec_len);
  bool ok = false;
  // The smallest content is an algorithm octet and an AES-128 key. A packet that carries no
  // encrypted session key is refused here.
  if (esk.size() >= 1 + 16) {
    util::SecretBuffer plain(esk.size());
    CipherCtx c;
    static const std::uint8_t kZero[16] = {};
    int len = 0;
    ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_cfb128(), nullptr, kek, kZero) == 1 &&
         EVP_DecryptUpdate(c.p, plain.data(), &len, esk.data(), static_cast<int>(esk.size())) == 1 &&
         static_cast<std::size_t>(len) == esk.size();
    if (ok) {
      key.alg = plain.data()[0];
      key.key = util::SecretBuffer(plain.data() + 1, esk.size() - 1);
      // This packet form has no checksum, so the one test is that the decrypted algorithm id fits
      // the length: id 9 must be followed by exactly 32 octets. An unknown id has length 0 and
      // fails.
      ok = seipd::aes_key_len(key.alg) == key.key.size();
    }
  }
  OPENSSL_cleanse(kek, sizeof kek);
  return ok;
}

// ---- Curve25519 ECDH key packets ---------------------------------------------------------

const std::uint8_t kCv25519Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};

// Reads an MPI at `at`; false when it does not fit.
bool read_mpi(std::span<const std::uint8_t> b, std::size_t& at, std::span<const std::uint8_t>& v) {
  if (at + 2 > b.size()) return false;
  // The two-octet prefix counts bits, rounded up to octets: a point starting with 0x40 has 7 + 256
  // = 263 bits, and (263 + 7) / 8 = 33 octets.
  const std::size_t len = ((std::size_t(b[at]) << 8 | b[at + 1]) + 7) / 8;
  if (at + 2 + len > b.size()) return false;
  v = b.subspan(at + 2, len);
  // The position moves only on success.
  at += 2 + len;
  return true;
}

// Fills `k` from an unprotected Curve25519 ECDH secret key packet body whose fingerprint
// is `fpr`; false when the body is something else.
bool parse_secret(std::span<const std::uint8_t> body, const std::string& fpr, RawKey& k) {
  // Version 4, four octets of creation time, then algorithm 18, which is ECDH.
  if (body.size() < 7 || body[0] != 4 || body[5] != 18) return false;
  std::size_t at = 6;
  if (at >= body.size() || at + 1 + body[at] > body.size()) return false;
  auto oid = body.subspan(at + 1, body[at]);
  at += 1 + body[at];
  std::span<const std::uint8_t> point;
  if (!read_mpi(body, at, point)) return false;
  // The key derivation field: its length 3, a reserved 1, then the hash and cipher ids that
  // open_ecdh() must use.
  if (at + 4 > body.size() || body[at] != 3 || body[at + 1] != 1) return false;
  const std::uint8_t hash = body[at + 2], cipher = body[at + 3];
  at += 4;
  // The public part ends here; the fingerprint covers nothing after it.
  const std::size_t pub_len = at;
  // v4 fingerprint: SHA-1 of 0x99, the two-octet length and the public part.
  std::uint8_t pre[3] = {0x99, static_cast<std::uint8_t>(pub_len >> 8), static_cast<std::uint8_t>(pub_len)};
  std::uint8_t digest[20];
  unsigned int dl = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool hashed = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(md, pre, 3) == 1 &&
                      EVP_DigestUpdate(md, body.data(), pub_len) == 1 && EVP_DigestFinal_ex(md, digest, &dl) == 1;
  EVP_MD_CTX_free(md);
  if (!hashed) return false;
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (auto b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  // Ties the secret to the key that was asked for. The same digest is kept in k.fpr because it
  // enters the key derivation.
  if (hex != fpr) return false;
  if (!std::equal(oid.begin(), oid.end(), std::begin(kCv25519Oid), std::end(kCv25519Oid))) return false;
  // 0x40 marks a point in native form, followed by its 32 octets.
  if (point.size() != 33 || point[0] != 0x40) return false;
  if (at >= body.size() || body[at] != 0) return false;  // still protected
  ++at;
  std::span<const std::uint8_t> scalar;
  // An MPI drops leading zero octets, so a scalar may be shorter than 32 but not longer.
  if (!read_mpi(body, at, scalar) || scalar.size() > 32) return false;
  // Stored big-endian; X25519 takes the native little-endian octets.
  k.secret = util::SecretBuffer(32);
  // The last octet of the MPI becomes secret[0].
  for (std::size_t i = 0; i < scalar.size(); ++i) k.secret.data()[i] = scalar[scalar.size() - 1 - i];
  std::memcpy(k.fpr, digest, 20);
  k.oid.assign(oid.begin(), oid.end());
  k.kdf_hash = hash;
  k.kdf_cipher = cipher;
  // Set last, when every field open_ecdh() reads is filled; find_session_key() looks at this flag
  // alone.
  k.usable = true;
  return true;
}

util::SecretBuffer export_secret(rnp_key_handle_t k) {
  auto out = rnp::memory_output();
  rnp::check(rnp_key_export(k, out.get(), RNP_KEY_EXPORT_SECRET));
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  // The buffer still belongs to `out` (no copy was asked for), so the octets go into wiped memory
  // before `out` is dropped.
  rnp::check(rnp_output_memory_get_buf(out.get(), &buf, &len, false));
  return util::SecretBuffer(buf, len);
}

// v4 fingerprint of a key packet's public part: SHA-1 of 0x99, the two-octet length and
// the part, as lower-case hex.
std::string fingerprint_of(std::span<const std::uint8_t> pub) {
  std::uint8_t pre[3] = {0x99, static_cast<std::uint8_t>(pub.size() >> 8), static_cast<std::uint8_t>(pub.size())};
  std::uint8_t digest[20];
  unsigned int dl = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(md, pre, 3) == 1 &&
                  EVP_DigestUpdate(md, pub.data(), pub.size()) == 1 && EVP_DigestFinal_ex(md, digest, &dl) == 1;
  EVP_MD_CTX_free(md);
  // An empty string equals no real fingerprint, so a hashing failure makes the caller's comparison
  // fail.
  if (!ok) return {};
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (auto b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Reads a candidate's secret from the library once.
const RawKey& raw_key(const CandidateKey& c) {
  // The entry is made before the work, so a key that turns out unusable is remembered too and not
  // exported again for each message.
  auto [it, fresh] = c.cache->by_fpr.try_emplace(*c.fpr);
  RawKey& k = it->second;
  if (!fresh) return k;
  try {
    rnp::Key key = rnp::key_by_fpr(c.ffi, *c.fpr);
    if (!key) return k;
    char* alg = nullptr;
    if (rnp_key_get_alg(key.get(), &alg) != RNP_SUCCESS) return k;
    // Algorithm and curve are checked first, which spares other keys the export and the slow
    // passphrase derivation.
    if (rnp::take(alg) != "ECDH") return k;
    char* curve = nullptr;
    if (rnp_key_get_curve(key.get(), &curve) != RNP_SUCCESS) return k;
    if (rnp::take(curve) != "Curve25519") return k;
    auto body = secret_key_body(c.ffi, *c.fpr, c.passphrase);
    if (body) parse_secret(body->span(), *c.fpr, k);
  } catch (const util::Error&) {
    // Drops whatever was filled in before the error; the candidate then counts as unusable.
    k = RawKey{};
  }
  return k;
}

const EVP_MD* kdf_md(std::uint8_t h) {
  switch (h) {
    case 8: return EVP_sha256();
    case 9: return EVP_sha384();
    case 10: return EVP_sha512();
  }
  return nullptr;
}

const EVP_CIPHER* wrap_of(std::uint8_t alg) {
  switch (alg) {
    case 7: return EVP_aes_128_wrap();
    case 8: return EVP_aes_192_wrap();
    case 9: return EVP_aes_256_wrap();
  }
  return nullptr;
}

// Opens one ECDH key packet body (version 3) with `k`.
bool open_ecdh(const RawKey& k, std::span<const std::uint8_t> body, seipd::SessionKey& out) {
  // Version 3, an eight-octet key id, then algorithm 18. The key id is not compared: a packet for
  // another key fails at the unwrap below.
  if (body.size() < 10 || body[0] != 3 || body[9] != 18) return false;
  std::size_t at = 10;
  std::span<const std::uint8_t> eph;
  if (!read_mpi(body, at, eph) || eph.size() != 33 || eph[0] != 0x40) return false;
  if (at >= body.size()) return false;
  const std::size_t wlen = body[at];
  // The wrapped key must fill the rest of the body. Key wrap works in units of eight octets and
  // adds eight: an AES-256 session key takes 1 + 32 + 2 = 35 octets, padded to 40 and wrapped to
  // 48.
  if (at + 1 + wlen != body.size() || wlen < 24 || wlen % 8 != 0) return false;
  auto wrapped = body.subspan(at + 1, wlen);

  const EVP_MD* md = kdf_md(k.kdf_hash);
  const EVP_CIPHER* wrap = wrap_of(k.kdf_cipher);
  const std::size_t kek_len = seipd::aes_key_len(k.kdf_cipher);
  // An unknown hash or cipher id in the key ends the attempt before any secret is used.
  if (!md || !wrap || kek_len == 0) return false;

  std::uint8_t shared[32];
  // Holds the buffer's size going in and the number of octets written coming out.
  size_t slen = sizeof shared;
  {
    Pkey priv, peer;
    priv.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.secret.data(), 32);
    peer.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, eph.data() + 1, 32);
    if (!priv.p || !peer.p) return false;
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new(priv.p, nullptr);
    if (!ctx.p || EVP_PKEY_derive_init(ctx.p) != 1 || EVP_PKEY_derive_set_peer(ctx.p, peer.p) != 1 ||
        EVP_PKEY_derive(ctx.p, shared, &slen) != 1 || slen != 32)
      return false;
  }
  // KDF: Hash(00 00 00 01 || Z || param), param as the ECDH rules give it.
  std::vector<std::uint8_t> param;
  // Sender and receiver must build the same octets, since one difference gives another wrapping
  // key. With the ten-octet curve id they are 1 + 10 + 5 + 20 + 20 = 56.
  param.push_back(static_cast<std::uint8_t>(k.oid.size()));
  param.insert(param.end(), k.oid.begin(), k.oid.end());
  param.insert(param.end(), {18, 3, 1, k.kdf_hash, k.kdf_cipher});
  static const char kSender[] = "Anonymous Sender    ";
  // Twenty characters, trailing spaces included, without the terminating NUL.
  param.insert(param.end(), kSender, kSender + 20);
  param.insert(param.end(), k.fpr, k.fpr + 20);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  static const std::uint8_t kCounter[4] = {0, 0, 0, 1};
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  // The cipher takes only the leading kek_len octets of the digest as its key, so a longer digest
  // is cut, and one too short is refused.
  bool ok = mc && EVP_DigestInit_ex(mc, md, nullptr) == 1 && EVP_DigestUpdate(mc, kCounter, 4) == 1 &&
            EVP_DigestUpdate(mc, shared, 32) == 1 && EVP_DigestUpdate(mc, param.data(), param.size()) == 1 &&
            EVP_DigestFinal_ex(mc, digest, &dlen) == 1 && dlen >= kek_len;
  EVP_MD_CTX_free(mc);
  OPENSSL_cleanse(shared, sizeof shared);
  if (!ok) {
    OPENSSL_cleanse(digest, sizeof digest);
    return false;
  }
  util::SecretBuffer m(wlen);
  int len = 0, fin = 0;
  {
    CipherCtx c;
    // OpenSSL wants wrap ciphers allowed explicitly, before the init call.
    EVP_CIPHER_CTX_set_flags(c.p, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    // The null IV selects the standard initial value. Unwrapping checks it, so a wrong key
    // normally fails here and not in the checks below.
    ok = c.p && EVP_DecryptInit_ex(c.p, wrap, nullptr, digest, nullptr) == 1 &&
         EVP_DecryptUpdate(c.p, m.data(), &len, wrapped.data(), static_cast<int>(wlen)) == 1 &&
         EVP_DecryptFinal_ex(c.p, m.data() + len, &fin) == 1;
  }
  OPENSSL_cleanse(digest, sizeof digest);
  if (!ok) return false;
  // alg, key, two-octet checksum, then PKCS#5 padding.
  std::size_t n = static_cast<std::size_t>(len + fin);
  // Also keeps n - 3 below from wrapping around.
  if (n < 4) return false;
  const std::uint8_t pad = m.data()[n - 1];
  // At least the algorithm octet and the checksum must remain. Padding may exceed eight octets: an
  // AES-128 key (19 octets) padded to 40 has 21 octets of value 21.
  if (pad == 0 || pad > n - 3) return false;
  for (std::size_t i = n - pad; i < n; ++i)
    if (m.data()[i] != pad) return false;
  n -= pad;
  const std::uint8_t alg = m.data()[0];
  const std::size_t klen = seipd::aes_key_len(alg);
  // The length must match exactly: for AES-256, 40 octets less 5 of padding are 1 + 32 + 2.
  if (klen == 0 || n != 1 + klen + 2) return false;
  unsigned sum = 0;
  // The checksum adds the key octets only, without the algorithm octet.
  for (std::size_t i = 1; i <= klen; ++i) sum += m.data()[i];
  if ((sum & 0xffff) != (unsigned(m.data()[1 + klen]) << 8 | m.data()[2 + klen])) return false;
  out.alg = alg;
  out.key = util::SecretBuffer(m.data() + 1, klen);
  return true;
}

}  // namespace

std::optional<util::SecretBuffer> secret_key_body(rnp_ffi_t ffi, const std::string& fpr,
                                                  const util::SecretBuffer* passphrase) {
  rnp::Key key = rnp::key_by_fpr(ffi, fpr);
  if (!key || !rnp::flag(rnp_key_have_secret, key.get())) return std::nullopt;
  // The export can hold several key packets, so the loop at the end picks the right one by
  // fingerprint.
  util::SecretBuffer bytes = export_secret(key.get());
  if (rnp::flag(rnp_key_is_protected, key.get())) {
    if (!passphrase) return std::nullopt;
    // The protection is removed in a temporary key store; the key in `ffi` keeps its own.
    rnp::Ffi copy = rnp::new_ffi();
    rnp::import_keys(copy.get(), bytes.span());
    rnp::Key ck = rnp::key_by_fpr(copy.get(), fpr);
    if (!ck) return std::nullopt;
    util::SecretBuffer pw = passphrase->clone();
    const char nul = '\0';
    pw.append(&nul, 1);
    if (rnp_key_unprotect(ck.get(), reinterpret_cast<const char*>(pw.data())) != RNP_SUCCESS) return std::nullopt;
    // From here on both cases look alike: `bytes` holds packets with the secret in the clear.
    bytes = export_secret(ck.get());
  }
  for (const auto& p : split(bytes.span())) {
    // Tag 5 is a secret key, tag 7 a secret subkey.
    if (p.tag != 5 && p.tag != 7) continue;
    try {
      if (fingerprint_of(p.body.first(packets::public_part_len(p.body))) == fpr)
        return util::SecretBuffer(p.body.data(), p.body.size());
    } catch (const util::Error&) {
      // a key of another algorithm: not this one
    }
  }
  return std::nullopt;
}

MadeKeyPackets make_key_packets(Recipients& r) {
  // A one-time password only we know, its packet opened and dropped below.
  std::uint8_t rnd[24];
  // 24 octets become 48 hex digits: 192 random bits in a text without NULs, which the C call below
  // takes whole.
  if (RAND_bytes(rnd, sizeof rnd) != 1) throw util::Error("no random bytes");
  std::string pass;
  static const char* kHex = "0123456789abcdef";
  for (auto b : rnd) {
    pass += kHex[b >> 4];
    pass += kHex[b & 15];
  }
  OPENSSL_cleanse(rnd, sizeof rnd);
  // Runs also when one of the checks below throws. Declared after `pass`, it is destroyed first,
  // while the string still exists.
  struct Wipe {
    std::string& s;
    ~Wipe() { util::wipe_string(s); }
  } wipe{pass};

  rnp_input_t i = nullptr;
  // The input reports its end at the first read: only the key packets are wanted, and the real
  // data is encrypted elsewhere under the key they carry.
  rnp::check(rnp_input_from_callback(
      &i, [](void*, void*, size_t, size_t* got) { *got = 0; return true; }, [](void*) {}, nullptr));
  rnp::Input in(i);
  auto out = rnp::memory_output();
  rnp_op_encrypt_t raw = nullptr;
  rnp::check(rnp_op_encrypt_create(&raw, r.ffi.get(), in.get(), out.get()));
  rnp::EncOp op(raw);
  rnp::check(rnp_op_encrypt_set_cipher(raw, "AES256"));
  // Without AEAD the library writes the version 4 password packet, the one open_skesk() reads.
  rnp::check(rnp_op_encrypt_set_aead(raw, "None"));
  rnp::check(rnp_op_encrypt_set_compression(raw, "Uncompressed", 0));
  rnp::check(rnp_op_encrypt_set_armor(raw, false));
  for (const auto& fpr : r.fprs) {
    rnp::Key k = rnp::key_by_fpr(r.ffi.get(), fpr);
    // A missing key fails the whole operation, so no recipient is dropped silently.
    if (!k) throw util::Error("recipient key not found");
    rnp::check(rnp_op_encrypt_add_recipient(raw, k.get()));
  }
  // Hash and cipher must stay as they are, since open_skesk() accepts only SHA-256 and AES-256.
  // With 192 random bits the password gains nothing from a higher count.
  rnp::check(rnp_op_encrypt_add_password(raw, pass.c_str(), "SHA256", 1024, "AES256"));
  rnp::check(rnp_op_encrypt_execute(raw));
  op.reset();
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  // A view into `out`; the recipients' packets are copied from it below.
  rnp::check(rnp_output_memory_get_buf(out.get(), &buf, &len, false));

  MadeKeyPackets made;
  bool opened = false;
  std::size_t pkesks = 0;
  for (const auto& p : split({buf, len})) {
    if (p.tag == packets::kPkesk) {
      made.bytes.insert(made.bytes.end(), p.whole.begin(), p.whole.end());
      ++pkesks;
    } else if (p.tag == packets::kSkesk) {
      // The password packet itself is not added to the result, so the message cannot be opened by
      // password.
      opened = open_skesk(p.body, pass, made.key);
    } else {
      // Key packets come before the encrypted data, so the first other packet ends them.
      break;
    }
  }
  // One packet per chosen key: with fewer, some recipient could not read the message.
  if (!opened || pkesks != r.fprs.size()) throw util::Error("unexpected key packets");
  return made;
}

Search find_session_key(const std::vector<CandidateKey>& candidates,
                        const std::vector<std::span<const std::uint8_t>>& pkesk_bodies,
                        std::span<const std::uint8_t> data_head, seipd::SessionKey& found) {
  for (const auto& c : candidates) {
    const RawKey& k = raw_key(c);
    // Stops at once, even if a later candidate could open the message, so that the order of
    // candidates holds. Candidates before it have already been tried on all packets.
    if (!k.usable) return Search::NeedLibrary;  // the library knows keys we don't
    for (auto body : pkesk_bodies) {
      seipd::SessionKey sk;
      // A key packet that opens is not enough: the key must also fit the start of the data,
      // otherwise the search goes on. `found` is written only on success.
      if (open_ecdh(k, body, sk) && seipd::quick_check(sk, data_head)) {
        found = std::move(sk);
        return Search::Found;
      }
    }
  }
  // Also the answer when there are no candidates or no key packets at all.
  return Search::NoneOpened;
}

}  // namespace crypto
