/*
 * Makes, inspects and re-protects OpenPGP certificates held as text. Generation runs through two
 * key stores: the first builds an unprotected certificate that is exported, split into packets and
 * given two new self-signatures, the second imports the result and protects its keys before the
 * armoured texts are made. Parsing and rewrapping each load the text into a store of their own, so
 * calls share no state. Between the two generation stages the secret key material is handed on in
 * wiped buffers.
 */
#include "crypto/keygen.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "crypto/packets.h"
#include "crypto/recipient_keys.h"
#include "crypto/rnp_util.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/secret_buffer.h"

namespace crypto {

namespace {

using Bytes = std::vector<std::uint8_t>;
using packets::digest_of;
using packets::eddsa_seed;
using packets::public_part_len;
using packets::put_be;
using packets::put_mpi;
using packets::read_mpi;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A NUL-terminated copy of a passphrase in wiped memory, for the library's C API.
util::SecretBuffer c_string(std::string_view s) {
  util::SecretBuffer out = util::SecretBuffer::from_string(s);
  const char nul = '\0';
  out.append(&nul, 1);
  return out;
}
// Only for buffers made by c_string: the library reads up to the NUL appended there. The pointer
// is good only as long as the buffer lives.
const char* c_str(const util::SecretBuffer& b) { return reinterpret_cast<const char*>(b.data()); }

struct GenDel {
  void operator()(rnp_op_generate_t p) const { rnp_op_generate_destroy(p); }
};
using GenOp = std::unique_ptr<std::remove_pointer_t<rnp_op_generate_t>, GenDel>;

// Bytes the library wrote into a memory output, copied into wiped memory; the library's
// own buffer is wiped before it is freed.
util::SecretBuffer take_secret_output(rnp::Output out) {
  // The library lends its own memory here instead of a copy, so there is just one buffer to wipe,
  // and `out` must stay alive until the wipe is done.
  std::uint8_t* buf = nullptr;
  size_t len = 0;
  rnp::check(rnp_output_memory_get_buf(out.get(), &buf, &len, /*do_copy=*/false));
  util::SecretBuffer copy(buf, len);
  if (len) OPENSSL_cleanse(buf, len);
  return copy;
}

// `which` picks the public or the secret form; the subkeys go along either way. The secret form is
// asked for only after rnp_key_protect has run on the keys, so the returned plain string holds
// passphrase-protected secrets.
std::string export_armored(rnp_key_handle_t primary, std::uint32_t which) {
  auto out = rnp::memory_output();
  rnp::check(rnp_key_export(primary, out.get(), RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS | which));
  auto bytes = rnp::output_bytes(out.get());
  return std::string(bytes.begin(), bytes.end());
}

// ---- The few packets of a freshly made certificate -------------------------------------
//
// The library cannot make a certification-only primary key that still takes subkeys, nor
// a subkey flagged for transport encryption alone, and it limits the length of a user ID.
// So the certificate is made with its defaults and a placeholder user ID, unprotected, and
// then two self-signatures are made again here: the user ID certification (with the real
// user ID and the certify-only flag) and the encryption subkey's binding (transport
// encryption only). Everything else the library wrote stays as it was.

struct Packet {
  // The body is a view into the bytes given to split_packets, which must outlive the packet.
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> body;
};

// Empty input gives an empty list. A body with partial lengths is refused, as it could not be one
// contiguous view, and so is one that runs past the end.
std::vector<Packet> split_packets(std::span<const std::uint8_t> bytes) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto h = packets::parse_header(bytes, at);
    if (!h || h->partial || at + h->header_len + h->body_len > bytes.size())
      throw util::Error("unexpected key packet layout");
    out.push_back({h->tag, bytes.subspan(at + h->header_len, h->body_len)});
    at += h->header_len + h->body_len;
  }
  return out;
}

// A version 4 signature hashes a key as the octet 0x99, a two-octet length and the public key
// body, whatever header the packet had in the file.
void put_key_for_hash(Bytes& out, std::span<const std::uint8_t> pub) {
  out.push_back(0x99);
  put_be(out, pub.size(), 2);
  out.insert(out.end(), pub.begin(), pub.end());
}

// A copy of version 4 self-signature `sig` whose key-flags subpacket says `flags`, signed
// again with `seed` over `hashed_prefix` (the key and user ID or subkey it binds).
Bytes resign(std::span<const std::uint8_t> sig, std::uint8_t flags, const Bytes& hashed_prefix,
             const util::SecretBuffer& seed) {
  // The fixed start of a version 4 signature: version, type, public key algorithm (22 is EdDSA),
  // hash algorithm, then two octets of hashed-area length. Other algorithms are refused because
  // the new signature is made with Ed25519.
  if (sig.size() < 6 || sig[0] != 4 || sig[2] != 22) throw util::Error("unexpected signature packet");
  const std::size_t hlen = (std::size_t(sig[4]) << 8) | sig[5];
  // The two octets after the hashed area are checked before they are read as the unhashed length.
  // With hlen 10 the hashed area is octets 6 to 15, the unhashed length 16 and 17, and the
  // unhashed area starts at 18.
  if (6 + hlen + 2 > sig.size()) throw util::Error("unexpected signature packet");
  auto hashed = sig.subspan(6, hlen);
  const std::size_t ulen = (std::size_t(sig[6 + hlen]) << 8) | sig[7 + hlen];
  if (8 + hlen + ulen > sig.size()) throw util::Error("unexpected signature packet");
  auto unhashed = sig.subspan(8 + hlen, ulen);

  // Subpackets are copied in their order, with only the key flags exchanged, so creation time and
  // preferences stay as the library wrote them.
  Bytes new_hashed;
  bool replaced = false;
  for (std::size_t at = 0; at < hashed.size();) {
    std::size_t len = 0, lenlen = 0;
    const std::uint8_t c = hashed[at];
    // Subpacket lengths take one, two or five octets. Two octets 193 and 5 give (1 << 8) + 5 + 192
    // = 453; a first octet of 255 announces a four-octet length.
    if (c < 192) {
      len = c, lenlen = 1;
    } else if (c < 255) {
      if (at + 1 >= hashed.size()) throw util::Error("unexpected signature packet");
      len = ((std::size_t(c) - 192) << 8) + hashed[at + 1] + 192, lenlen = 2;
    } else {
      if (at + 5 > hashed.size()) throw util::Error("unexpected signature packet");
      len = (std::size_t(hashed[at + 1]) << 24) | (std::size_t(hashed[at + 2]) << 16) |
            (std::size_t(hashed[at + 3]) << 8) | hashed[at + 4];
      lenlen = 5;
    }
    // The length counts the type octet, so zero is malformed.
    if (len == 0 || at + lenlen + len > hashed.size()) throw util::Error("unexpected signature packet");
    auto sub = hashed.subspan(at, lenlen + len);
    // The top bit of the type marks a critical subpacket; it is masked for the comparison and kept
    // in the copy. The new length 2 covers the type and one octet of flags, however long the old
    // subpacket was.
    if ((hashed[at + lenlen] & 0x7f) == 27) {
      new_hashed.insert(new_hashed.end(), {2, hashed[at + lenlen], flags});
      replaced = true;
    } else {
      new_hashed.insert(new_hashed.end(), sub.begin(), sub.end());
    }
    at += lenlen + len;
  }
  // A signature without key flags is refused, since the requested flags would otherwise be
  // silently missing from the result.
  if (!replaced) throw util::Error("unexpected signature packet");

  Bytes fields{4, sig[1], sig[2], sig[3]};
  // The length is counted afresh because the replaced subpacket may differ in size from the old
  // one.
  put_be(fields, new_hashed.size(), 2);
  fields.insert(fields.end(), new_hashed.begin(), new_hashed.end());

  Bytes to_hash = hashed_prefix;
  to_hash.insert(to_hash.end(), fields.begin(), fields.end());
  // The trailer ending the hashed data: version, 0xff and the length of the signature fields, not
  // counting the trailer itself. A 30-octet hashed area gives 36.
  to_hash.push_back(4);
  to_hash.push_back(0xff);
  put_be(to_hash, fields.size(), 4);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(to_hash.data(), to_hash.size(), digest, &dlen, digest_of(sig[3]), nullptr) != 1)
    throw util::Error("hash failed");

  // The signature is made over the digest, not over the hashed data itself.
  const auto rs = packets::ed25519_sign(seed, {digest, dlen});

  Bytes out = std::move(fields);
  // The unhashed area is not covered by the signature, so it can be carried over unchanged.
  put_be(out, unhashed.size(), 2);
  out.insert(out.end(), unhashed.begin(), unhashed.end());
  // The format stores the first two digest octets in front of the signature values, for a quick
  // check by readers.
  out.push_back(digest[0]);
  out.push_back(digest[1]);
  put_mpi(out, {rs.data(), 32});
  put_mpi(out, {rs.data() + 32, 32});
  return out;
}

// The exported unprotected certificate with the real user ID and exact key flags.
util::SecretBuffer finish_certificate(std::span<const std::uint8_t> exported, std::string_view user_id) {
  auto ps = split_packets(exported);
  // secret key, user ID, certification, then (secret subkey, binding) twice
  if (ps.size() != 7 || ps[0].tag != 5 || ps[1].tag != 13 || ps[2].tag != 2 || ps[3].tag != 7 || ps[4].tag != 2 ||
      ps[5].tag != 7 || ps[6].tag != 2)
    throw util::Error("unexpected key packet layout");
  // Only the public part may enter the hashes; the packet body goes on with the secret part, which
  // a verifier does not have.
  const auto primary_pub = ps[0].body.first(public_part_len(ps[0].body));
  const util::SecretBuffer seed = eddsa_seed(ps[0].body);
  const auto uid = bytes_of(user_id);

  Bytes prefix;
  put_key_for_hash(prefix, primary_pub);
  Bytes uid_prefix = prefix;
  // A certification hashes the user ID after the primary key, as 0xb4, a four-octet length and the
  // text.
  uid_prefix.push_back(0xb4);
  put_be(uid_prefix, uid.size(), 4);
  uid_prefix.insert(uid_prefix.end(), uid.begin(), uid.end());
  Bytes certification = resign(ps[2].body, rnp::kFlagCertify, uid_prefix, seed);

  // Octet 5 of a key body, after the version and the four-octet creation time, is the algorithm,
  // and 18 is ECDH. The encryption subkey is thus found at index 3 or 5 in whichever order the
  // subkeys were exported, and its binding is the packet after it.
  const std::size_t enc = ps[3].body.size() > 5 && ps[3].body[5] == 18 ? 3 : 5;
  if (ps[enc].body.size() <= 5 || ps[enc].body[5] != 18) throw util::Error("unexpected key packet layout");
  Bytes sub_prefix = prefix;
  put_key_for_hash(sub_prefix, ps[enc].body.first(public_part_len(ps[enc].body)));
  // A binding is issued by the primary key, so it is signed with the primary's seed, not the
  // subkey's.
  Bytes binding = resign(ps[enc + 1].body, rnp::kFlagEncryptComms, sub_prefix, seed);

  util::SecretBuffer out;
  auto put = [&](std::uint8_t tag, std::span<const std::uint8_t> body) {
    Bytes h;
    packets::put_header(h, tag, body.size());
    out.append(h.data(), h.size());
    out.append(body.data(), body.size());
  };
  put(5, ps[0].body);
  put(13, uid);
  put(2, certification);
  // Only the encryption subkey gets the new binding; the signing subkey's is written back as it
  // was.
  for (std::size_t i = 3; i < 7; i += 2) {
    put(7, ps[i].body);
    put(2, i == enc ? std::span<const std::uint8_t>(binding) : ps[i + 1].body);
  }
  return out;
}

void generate_part(rnp_op_generate_t op, const char* usage) {
  rnp::check(rnp_op_generate_add_usage(op, usage));
  // Zero means the key does not expire. Usage and expiration must be set before the operation is
  // executed.
  rnp::check(rnp_op_generate_set_expiration(op, 0));
  rnp::check(rnp_op_generate_execute(op));
}

// Fails with "wrong passphrase" when the key's secret is unprotected or does not open.
void check_opens(rnp_key_handle_t k, const util::SecretBuffer& pass) {
  if (!rnp::flag(rnp_key_is_protected, k)) throw util::Error("wrong passphrase");
  // Besides testing the passphrase, success leaves the secret unprotected in this store, ready for
  // rnp_key_protect to encrypt it under another one.
  if (rnp_key_unprotect(k, c_str(pass)) != RNP_SUCCESS) throw util::Error("wrong passphrase");
}

}  // namespace

// Shared with encryption, so that "canEncrypt" and recipient selection are one test.
bool usable_recipient_key(rnp_key_handle_t k, std::int64_t now) {
  if (!rnp::flag(rnp_key_have_public, k)) return false;
  if (!rnp::flag(rnp_key_is_valid, k)) return false;
  if (rnp::flag(rnp_key_is_expired, k) || rnp::flag(rnp_key_is_revoked, k)) return false;
  std::uint32_t created = 0;
  // A key dated in the future is refused; one created in this very second passes.
  if (rnp_key_get_creation(k, &created) != RNP_SUCCESS || created > now) return false;
  bool can = false;  // the library supports it for encryption at all
  if (rnp_key_allows_usage(k, "encrypt", &can) != RNP_SUCCESS || !can) return false;
  // The library's "encrypt" usage also covers storage encryption, so the flag for communications
  // is tested by itself.
  return (rnp::key_flags(k) & rnp::kFlagEncryptComms) != 0;
}

GeneratedKey generate_key(std::string_view user_id, std::string_view passphrase) {
  // Declared outside the block so that the first store, with its unprotected keys, is gone before
  // the second one is filled.
  util::SecretBuffer secret;
  {
    rnp::Ffi gen = rnp::new_ffi();
    rnp_op_generate_t raw = nullptr;
    rnp::check(rnp_op_generate_create(&raw, gen.get(), "EDDSA"));
    GenOp primary_op(raw);
    rnp::check(rnp_op_generate_set_userid(primary_op.get(), "-"));  // replaced below
    rnp::check(rnp_op_generate_set_expiration(primary_op.get(), 0));
    rnp::check(rnp_op_generate_execute(primary_op.get()));
    rnp_key_handle_t p = nullptr;
    rnp::check(rnp_op_generate_get_key(primary_op.get(), &p));
    rnp::Key primary(p);

    // `raw` can be reused because primary_op already owns the earlier operation; each new one is
    // likewise handed to its owner at once.
    rnp::check(rnp_op_generate_subkey_create(&raw, gen.get(), primary.get(), "EDDSA"));
    GenOp sign_op(raw);
    generate_part(sign_op.get(), "sign");
    rnp::check(rnp_op_generate_subkey_create(&raw, gen.get(), primary.get(), "ECDH"));
    GenOp enc_op(raw);
    rnp::check(rnp_op_generate_set_curve(enc_op.get(), "Curve25519"));
    generate_part(enc_op.get(), "encrypt");

    auto out = rnp::memory_output();
    rnp::check(rnp_key_export(primary.get(), out.get(), RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS));
    util::SecretBuffer exported = take_secret_output(std::move(out));
    secret = finish_certificate(exported.span(), user_id);
  }

  rnp::Ffi ffi = rnp::new_ffi();
  rnp::import_keys(ffi.get(), secret.span());
  const std::string fpr = rnp::primary_fingerprints(ffi.get()).front();
  const util::SecretBuffer pass = c_string(passphrase);
  auto keys = rnp::cert_keys(ffi.get(), fpr);
  // The primary and both subkeys are protected under the same passphrase, and this must come
  // before the secret export below. The null and zero arguments leave mode, hash and iterations to
  // the library.
  for (auto& k : keys) rnp::check(rnp_key_protect(k.get(), c_str(pass), "AES256", nullptr, nullptr, 0));

  GeneratedKey g;
  g.public_key_armored = export_armored(keys.front().get(), RNP_KEY_EXPORT_PUBLIC);
  g.private_key_armored = export_armored(keys.front().get(), RNP_KEY_EXPORT_SECRET);
  g.fingerprint = fpr;
  return g;
}

PublicKeyInfo parse_public_key(std::string_view key_text) {
  rnp::Ffi ffi;
  try {
    ffi = rnp::parse_one_cert(bytes_of(key_text));
  } catch (util::Error& e) {
    throw std::move(e).context("parse key").as(util::ErrorKind::Unparsable);
  }
  PublicKeyInfo info;
  info.fingerprint = rnp::primary_fingerprints(ffi.get()).front();
  auto keys = rnp::cert_keys(ffi.get(), info.fingerprint);
  rnp_key_handle_t primary = keys.front().get();
  size_t n = 0;
  // If the count fails, n stays 0 and the key is reported without user IDs; a single unreadable
  // user ID is skipped below rather than failing the parse.
  rnp_key_get_uid_count(primary, &n);
  for (size_t i = 0; i < n; ++i) {
    rnp_uid_handle_t uid = nullptr;
    if (rnp_key_get_uid_handle_at(primary, i, &uid) != RNP_SUCCESS || !uid) continue;
    void* data = nullptr;
    size_t size = 0;
    if (rnp_uid_get_data(uid, &data, &size) == RNP_SUCCESS) {
      info.user_ids.push_back(util::json::lossy_utf8({static_cast<const char*>(data), size}));
      rnp_buffer_destroy(data);
    }
    rnp_uid_handle_destroy(uid);
  }
  const std::int64_t now = util::now_unix();
  // One matching key is enough for either answer. For a certificate from generate_key, can_encrypt
  // comes from the ECDH subkey, since its primary may only certify.
  for (const auto& k : keys) {
    if (rnp::flag(rnp_key_have_secret, k.get())) info.is_private = true;
    if (usable_recipient_key(k.get(), now)) info.can_encrypt = true;
  }
  return info;
}

std::string rewrap_key(std::string_view key_text, std::string_view old_passphrase, std::string_view new_passphrase) {
  rnp::Ffi ffi;
  try {
    ffi = rnp::parse_one_cert(bytes_of(key_text));
  } catch (util::Error& e) {
    throw std::move(e).context("parse private key");
  }
  const std::string fpr = rnp::primary_fingerprints(ffi.get()).front();
  auto keys = rnp::cert_keys(ffi.get(), fpr);
  if (std::none_of(keys.begin(), keys.end(), [](const rnp::Key& k) { return rnp::flag(rnp_key_have_secret, k.get()); }))
    throw util::Error("not a private key");
  const util::SecretBuffer old_pass = c_string(old_passphrase);
  const util::SecretBuffer new_pass = c_string(new_passphrase);
  // The certificate is a private copy: a failure half-way leaves nothing behind.
  for (auto& k : keys) {
    // Keys present only in public form have nothing to protect and are passed over. Every secret
    // key must open with the same old passphrase, or the whole call fails.
    if (!rnp::flag(rnp_key_have_secret, k.get())) continue;
    check_opens(k.get(), old_pass);
    rnp::check(rnp_key_protect(k.get(), c_str(new_pass), "AES256", nullptr, nullptr, 0));
  }
  return export_armored(keys.front().get(), RNP_KEY_EXPORT_SECRET);
}

}  // namespace crypto
