/*
 * Builds share keys from certificates, packs them for members as signed and encrypted JSON, and
 * reads such packets back in. A ShareKey comes out of build, whether its certificate was just
 * generated or arrived in a wrap, and then owns the library instance that holds the certificate.
 * The state shared between the functions is the session's two lists: generate fills the generated
 * one, load replaces the loaded one, and wrap can draw on both, so a key must be in either list
 * before it can be wrapped. The JSON that wrap writes is what read_body parses and check compares,
 * so a change to its members has to be made in all three. Decryption, the fingerprint list and the
 * served-key comparison look at loaded keys only.
 */
#include "crypto/share_keys.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "crypto/share_keys_impl.h"

namespace crypto::share_keys {

namespace rnp = crypto::rnp;

namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The span borrows the characters of `s`, so the string behind it must outlive every use of the
// result.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Armoured export of a primary key with its subkeys; the text must be valid UTF-8 (armour
// is ASCII, so this only catches a library fault).
std::string export_armored(rnp_ffi_t ffi, const std::string& fpr, std::uint32_t what) {
  rnp::Key k = rnp::key_by_fpr(ffi, fpr);
  if (!k) throw util::Error("key not found");
  auto out = rnp::memory_output();
  rnp::check(rnp_key_export(k.get(), out.get(), RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SUBKEYS | what));
  std::string s = text_of(rnp::output_bytes(out.get()));
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    throw util::Error("exported key is not ASCII");
  return s;
}

// Takes over `ffi` and refuses the certificate by throwing. One secret key anywhere in the
// certificate passes the first test; the loop then needs at least one secret key that is flagged
// for encryption.
ShareKey build(std::string share_id, std::uint32_t version, rnp::Ffi ffi) {
  auto impl = std::make_unique<ShareKey::Impl>();
  impl->share_id = std::move(share_id);
  impl->version = version;
  std::string prim = rnp::primary_fingerprints(ffi.get()).front();
  auto keys = rnp::cert_keys(ffi.get(), prim);
  if (std::none_of(keys.begin(), keys.end(), [](const rnp::Key& k) { return rnp::flag(rnp_key_have_secret, k.get()); }))
    throw util::Error("not a private key");
  // A key counts when its latest valid self-signature flags it for encryption; expiry and
  // revocation are not looked at (old versions stay readable).
  bool protected_key = false;
  for (const auto& k : keys) {
    rnp_key_handle_t h = k.get();
    if (!rnp::flag(rnp_key_have_secret, h)) continue;
    if (!(rnp::key_flags(h) & (rnp::kFlagEncryptComms | rnp::kFlagEncryptStorage))) continue;
    // Only encryption keys reach this test, so a protected signing primary does not count against
    // the certificate. One protected encryption subkey refuses the whole certificate, even beside
    // an unprotected one.
    if (rnp::flag(rnp_key_is_protected, h)) protected_key = true;
    impl->decryption_keys.push_back(rnp::fingerprint(h));
  }
  if (impl->decryption_keys.empty() || protected_key) throw util::Error("share key has no usable decryption key");
  impl->fpr = prim;
  // Moved last, because the key handles above were all obtained through `ffi`; the instance lives
  // on inside the returned ShareKey.
  impl->ffi = std::move(ffi);
  return ShareKey(std::move(impl));
}

// Every held share key, loaded first, that matches the share id and version.
const ShareKey* find_held(const crypto::Session& s, const std::string& share_id, std::uint32_t version) {
  // The first match wins, so a loaded key hides a generated one with the same id and version. The
  // result points into a session list and is invalid once that list changes.
  for (const auto* list : {&s.loaded_share_keys, &s.generated_share_keys})
    for (const auto& k : *list)
      if (k.share_id() == share_id && k.version() == version) return &k;
  return nullptr;
}

// The parser stores non-negative integers as unsigned, so -1, 1.0 and "1" all fail the type test.
// 4294967295 passes and 4294967296 does not; without the bound, the later conversion to 32 bits
// would turn the latter into 0.
bool fits_u32(const nlohmann::ordered_json& v) {
  return v.is_number_unsigned() && v.get<std::uint64_t>() <= 4294967295ULL;
}

// The wrap body as loading reads it: all nine members, no duplicates, exact types.
struct WrapBody {
  std::uint32_t v = 0;
  std::string share;
  std::uint32_t version = 0;
  std::string kind, member, signer, member_fingerprint, share_fingerprint, private_key;
};

// Gives nullopt for text that is no JSON object, repeats a top-level member, or lacks a member of
// the right type. Unknown extra members are ignored.
std::optional<WrapBody> read_body(std::string_view text) {
  bool duplicate = false;
  std::vector<std::string> seen;
  auto cb = [&](int depth, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    // Repeats have to be caught while parsing, because the finished object no longer shows that a
    // name came twice. Depth 1 means the members of the outermost object; names inside nested
    // values are not compared.
    if (ev == nlohmann::ordered_json::parse_event_t::key && depth == 1) {
      std::string k = parsed.get<std::string>();
      if (std::find(seen.begin(), seen.end(), k) != seen.end()) duplicate = true;
      seen.push_back(std::move(k));
    }
    return true;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, cb, /*allow_exceptions=*/false);
  if (duplicate || j.is_discarded() || !j.is_object()) return std::nullopt;
  const char* texts[] = {"share", "kind", "member", "signer", "memberFingerprint", "shareFingerprint", "privateKey"};
  for (const char* t : texts)
    if (!j.contains(t) || !j[t].is_string()) return std::nullopt;
  for (const char* n : {"v", "version"})
    if (!j.contains(n) || !fits_u32(j[n])) return std::nullopt;
  WrapBody b;
  b.v = j["v"].get<std::uint32_t>();
  b.share = j["share"].get<std::string>();
  b.version = j["version"].get<std::uint32_t>();
  b.kind = j["kind"].get<std::string>();
  b.member = j["member"].get<std::string>();
  b.signer = j["signer"].get<std::string>();
  b.member_fingerprint = j["memberFingerprint"].get<std::string>();
  b.share_fingerprint = j["shareFingerprint"].get<std::string>();
  b.private_key = j["privateKey"].get<std::string>();
  return b;
}

Checked refuse(const char* reason) { return Checked{std::nullopt, reason}; }

// The results that count as opened: a signature that is bad, expired or made by an unknown key
// does not stop the plaintext from being used. Nothing about the signature is passed on to the
// caller.
bool decrypted_ok(rnp_result_t r) {
  return r == RNP_SUCCESS || r == RNP_ERROR_SIGNATURE_INVALID || r == RNP_ERROR_SIGNATURE_EXPIRED ||
         r == RNP_ERROR_KEY_NOT_FOUND;
}

}  // namespace

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it, and the header only declares that type.
ShareKey::ShareKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShareKey::ShareKey(ShareKey&&) noexcept = default;
ShareKey& ShareKey::operator=(ShareKey&&) noexcept = default;
ShareKey::~ShareKey() = default;

// The accessors dereference `impl_` without a test, so they must not be called on a ShareKey that
// has been moved from.
const std::string& ShareKey::share_id() const { return impl_->share_id; }
std::uint32_t ShareKey::version() const { return impl_->version; }
const std::string& ShareKey::fingerprint() const { return impl_->fpr; }
std::string ShareKey::private_key_armored() const {
  return export_armored(impl_->ffi.get(), impl_->fpr, RNP_KEY_EXPORT_SECRET);
}

ShareKey ShareKey::from_cert(std::string share_id, std::uint32_t version, std::span<const std::uint8_t> cert) {
  return build(std::move(share_id), version, rnp::parse_one_cert(cert));
}

std::pair<std::string, std::string> generate(crypto::Session& s, const std::string& share_id, std::uint32_t version) {
  rnp::Ffi ffi = rnp::new_ffi();
  const char* key_params =
      R"({"primary":{"type":"EDDSA","userid":"Quorvelle share","usage":["sign","certify"],"expiration":0},)"
      R"("sub":{"type":"ECDH","curve":"Curve25519","usage":["encrypt"],"expiration":0}})";
  char* results = nullptr;
  rnp::check(rnp_generate_key_json(ffi.get(), key_params, &results));
  rnp::take(results);
  std::string prim = rnp::primary_fingerprints(ffi.get()).front();
  // The public half is exported before `ffi` is moved into build, after which this variable no
  // longer holds the instance.
  std::string pub = export_armored(ffi.get(), prim, RNP_KEY_EXPORT_PUBLIC);
  ShareKey key = build(share_id, version, std::move(ffi));
  std::string fpr = key.fingerprint();
  auto& gen = s.generated_share_keys;
  // Runs only after the export and build have succeeded, so a failure there leaves the earlier
  // generated keys in place. The match is by share id alone: making version 3 also drops a
  // generated version 2.
  gen.erase(std::remove_if(gen.begin(), gen.end(), [&](const ShareKey& k) { return k.share_id() == share_id; }),
            gen.end());
  gen.push_back(std::move(key));
  return {std::move(pub), std::move(fpr)};
}

std::vector<ShareFingerprint> fingerprints(const crypto::Session& s) {
  std::vector<ShareFingerprint> out;
  for (const auto& k : s.loaded_share_keys) out.push_back({k.share_id(), k.version(), k.fingerprint()});
  return out;
}

std::optional<bool> served_key_matches(const crypto::Session& s, const std::string& share_id,
                                       std::string_view public_key) {
  std::vector<const ShareKey*> held;
  for (const auto& k : s.loaded_share_keys)
    if (k.share_id() == share_id) held.push_back(&k);
  if (held.empty()) return std::nullopt;
  std::string fpr;
  try {
    fpr = rnp::primary_fingerprints(rnp::parse_one_cert(bytes_of(public_key)).get()).front();
  } catch (const util::Error&) {
    return false;
  }
  // Any loaded version will do: with versions 1 and 2 loaded, the public key of version 1 still
  // gives true. Only primary fingerprints are compared, so differing subkeys or user ids go
  // unnoticed.
  return std::any_of(held.begin(), held.end(), [&](const ShareKey* k) { return k->fingerprint() == fpr; });
}

std::string wrap(const crypto::Session& s, const std::string& share_id, std::uint32_t version, const std::string& kind,
                 const std::string& member, const std::string& member_public_key, const std::string& signer) {
  const ShareKey* key = find_held(s, share_id, version);
  if (!key) throw util::Error("share key not held");
  std::string member_fpr;
  try {
    member_fpr = rnp::primary_fingerprints(rnp::parse_one_cert(bytes_of(member_public_key)).get()).front();
  } catch (util::Error& e) {
    throw std::move(e).context("parse member key");
  }
  nlohmann::ordered_json body;
  body["v"] = 1;
  body["share"] = share_id;
  body["version"] = version;
  body["kind"] = kind;
  body["member"] = member;
  body["signer"] = signer;
  // Names the key this wrap is meant for, inside the signed text; check compares it with the
  // session's own fingerprint and refuses the wrap on any other account key.
  body["memberFingerprint"] = member_fpr;
  body["shareFingerprint"] = key->fingerprint();
  body["privateKey"] = key->private_key_armored();
  util::SecretBuffer text = util::SecretBuffer::from_string(body.dump());
  // The body holds the private key: wipe the JSON copies as well.
  std::string& pk = body["privateKey"].get_ref<std::string&>();
  std::fill(pk.begin(), pk.end(), '\0');
  // The signature is required, since check accepts nothing but a good one from the signer's
  // certificate.
  return crypto::encrypt(&s, text.span(), /*binary=*/false, {member_public_key}, /*sign=*/true, /*wildcard=*/false);
}

Checked check(const crypto::Session& s, const WrapIn& w, const Pins* pins) {
  // 1. Only the owner makes wraps, except on chat boards.
  if (w.kind != "chat" && w.signer_username != w.owner_username) return refuse("signer_not_owner");
  // 2. The signer's key: given with the wrap, else the pinned one. Without the store no
  // pin can be checked, and a key that came with the wrap would vouch for itself: refused.
  if (!pins) return refuse("signer_key_unknown");
  std::optional<std::string> signer_text = w.signer_public_key_armored;
  // A key that came with the wrap skips this lookup; it still has to pass the pin comparison
  // further down.
  if (!signer_text && pins->pinned_key) {
    try {
      signer_text = pins->pinned_key(w.signer_username);
    } catch (const util::Error&) {
      signer_text.reset();
    }
  }
  if (!signer_text) return refuse("signer_key_unknown");
  // 3.
  std::string signer_fpr;
  try {
    signer_fpr = rnp::primary_fingerprints(rnp::parse_one_cert(bytes_of(*signer_text)).get()).front();
  } catch (const util::Error&) {
    return refuse("signer_key_unknown");
  }
  // 4, 5. Only the account's keys open it; only the signer's certificate verifies it.
  crypto::Decrypted d;
  try {
    d = crypto::decrypt_to_text_verified(s, bytes_of(w.wrapped), {*signer_text});
  } catch (const util::Error&) {
    return refuse("unwrap_failed");
  }
  if (d.sig != crypto::SigStatus::Good) return refuse("bad_signature");
  // 6. Trust on first use.
  if (pins->pin_key) {
    bool same = false;
    try {
      // Pinning comes after the signature check, so a wrap that fails to open or verify cannot set
      // the first pin for a user name.
      same = pins->pin_key(w.signer_username, signer_fpr, *signer_text);
    } catch (const util::Error&) {
      same = false;
    }
    if (!same) return refuse("signer_key_changed");
  }
  // 7 - 10.
  auto body = read_body(d.plaintext.view());
  if (!body) return refuse("bad_wrap");
  // The metadata in `w` came beside the wrap, while the body is covered by the signature. Each
  // comparison ties the one to the other, so a wrap signed for version 1 and presented as version
  // 2 ends in "wrong_share".
  if (body->v != 1 || body->signer != w.signer_username || body->kind != w.kind) return refuse("bad_wrap");
  if (body->share != w.share_id || body->version != w.version) return refuse("wrong_share");
  bool for_us = body->member_fingerprint == s.fingerprint();
  if (!for_us) {
    std::fill(body->private_key.begin(), body->private_key.end(), '\0');
    return refuse("not_for_this_key");
  }
  // 11.
  std::optional<ShareKey> key;
  // The exception is swallowed so that the wipe below runs on both paths; an empty `key` then
  // carries the failure.
  try {
    key.emplace(ShareKey::from_cert(w.share_id, w.version, body->private_key));
  } catch (const util::Error&) {
  }
  std::fill(body->private_key.begin(), body->private_key.end(), '\0');
  if (!key) return refuse("bad_wrap");
  // 12.
  if (key->fingerprint() != body->share_fingerprint || key->fingerprint() != w.share_fingerprint)
    return refuse("fingerprint_mismatch");
  return Checked{std::move(key), ""};
}

// Gives one result per wrap, in input order. If the first and third of three wraps pass, there are
// three results and two loaded keys; if none passes, the loaded list ends up empty.
std::vector<LoadResult> load(crypto::Session& s, const std::vector<WrapIn>& wraps, const Pins* pins) {
  std::vector<ShareKey> accepted;
  std::vector<LoadResult> results;
  for (const auto& w : wraps) {
    Checked c = check(s, w, pins);
    LoadResult r{w.share_id, w.version, w.owner_username, c.key.has_value(), c.reason};
    results.push_back(std::move(r));
    if (c.key) accepted.push_back(std::move(*c.key));
  }
  // Collected before `accepted` is moved into the session, since it is not to be read after that.
  std::vector<std::string> fprs;
  for (const auto& k : accepted) fprs.push_back(k.fingerprint());
  auto& gen = s.generated_share_keys;
  gen.erase(std::remove_if(gen.begin(), gen.end(),
                           [&](const ShareKey& k) {
                             // Matches by fingerprint, not by id and version, so a generated key
                             // stays when the loaded key of the same version is a different one.
                             return std::find(fprs.begin(), fprs.end(), k.fingerprint()) != fprs.end();
                           }),
            gen.end());
  s.loaded_share_keys = std::move(accepted);
  return results;
}

std::optional<util::SecretBuffer> decrypt_with_loaded(const crypto::Session& s, std::span<const std::uint8_t> message) {
  for (const auto& k : s.loaded_share_keys) {
    auto in = rnp::input_over(message);
    // Input and buffer are new for each key, so partial plaintext from a failed attempt never
    // mixes with the next one.
    util::SecretBuffer out;
    rnp_output_t o = nullptr;
    auto sink = [](void* ctx, const void* buf, size_t len) {
      auto* b = static_cast<util::SecretBuffer*>(ctx);
      // Output of exactly kDecryptCap bytes is accepted; a chunk that would go beyond it is
      // refused, which makes the write fail.
      if (b->size() + len > crypto::kDecryptCap) return false;
      b->append(buf, len);
      return true;
    };
    rnp::check(rnp_output_to_callback(&o, sink, [](void*, bool) {}, &out));
    // Declared after `out` and therefore destroyed before it, as the sink writes through a pointer
    // to that buffer.
    rnp::Output output(o);
    rnp_op_verify_t v = nullptr;
    if (rnp_op_verify_create(&v, k.impl().ffi.get(), in.get(), output.get()) != RNP_SUCCESS) continue;
    rnp::VerifyOp op(v);
    if (decrypted_ok(rnp_op_verify_execute(v))) return out;
  }
  return std::nullopt;
}

}  // namespace crypto::share_keys
