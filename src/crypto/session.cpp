/*
 * Turns private key text and a passphrase into a Session, and lends the encryption and decryption
 * code the key handles it works with. unlock() parses the certificate into one key store, proves
 * the passphrase on the primary key, and leaves the usable decryption keys unlocked there,
 * recording their fingerprints. all_decryption_keys() then hands out pointers into that state, so
 * the Session must outlive them and stay unchanged. signing_keypair() unlocks a further key only
 * for as long as the SigningKey it returns lives.
 */
#include "crypto/session.h"

#include <algorithm>

#include "crypto/session_impl.h"

namespace crypto {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Passphrase as a NUL-terminated copy in wiped memory, for the library's C API.
util::SecretBuffer c_passphrase(const util::SecretBuffer& p) {
  // The stored passphrase stays without the NUL; only this short-lived copy gets it.
  util::SecretBuffer out = p.clone();
  const char nul = '\0';
  out.append(&nul, 1);
  return out;
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Session Session::unlock(std::string_view key_text, std::string_view passphrase) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->ffi = rnp::parse_one_cert(bytes_of(key_text));
  } catch (util::Error& e) {
    throw std::move(e).context("parse private key");
  }
  rnp_ffi_t ffi = impl->ffi.get();
  impl->fpr = rnp::primary_fingerprints(ffi).front();
  impl->passphrase = util::SecretBuffer::from_string(passphrase);
  util::SecretBuffer pass = c_passphrase(impl->passphrase);
  const char* pw = reinterpret_cast<const char*>(pass.data());

  auto keys = rnp::cert_keys(ffi, impl->fpr);
  // Two different refusals: no key with a secret means a public certificate was given, while the
  // check after it catches a certificate where only subkeys have their secrets.
  if (std::none_of(keys.begin(), keys.end(), [](const rnp::Key& k) { return rnp::flag(rnp_key_have_secret, k.get()); }))
    throw util::Error("not a private key");
  rnp_key_handle_t primary = keys.front().get();
  if (!rnp::flag(rnp_key_have_secret, primary)) throw util::Error("primary key has no secret material");
  // Prove the passphrase on the primary key. An unprotected secret is refused as well.
  if (!rnp::flag(rnp_key_is_protected, primary) || rnp_key_unlock(primary, pw) != RNP_SUCCESS)
    throw util::Error("wrong passphrase");
  // The unlock was only a proof. If the primary key may also decrypt, the loop below unlocks it
  // again.
  rnp_key_lock(primary);

  for (const auto& k : keys) {
    rnp_key_handle_t h = k.get();
    // Expired and revoked keys stay: what was encrypted to them must still open. The
    // library calls them invalid, so only a key without a valid self-signature is left out
    // (key_flags reads only valid self-signatures).
    if (!rnp::flag(rnp_key_is_valid, h) && !rnp::flag(rnp_key_is_expired, h) && !rnp::flag(rnp_key_is_revoked, h))
      continue;
    if (!rnp::flag(rnp_key_have_secret, h)) continue;
    std::uint8_t flags = rnp::key_flags(h);
    // Either encryption flag is enough; a key that can only sign or certify stays locked.
    if (!(flags & (rnp::kFlagEncryptComms | rnp::kFlagEncryptStorage))) continue;
    // There is no matching lock: the key stays unlocked in the store for the life of the Session.
    if (rnp_key_unlock(h, pw) != RNP_SUCCESS) continue;  // another passphrase: left out
    impl->decryption_keys.push_back(rnp::fingerprint(h));
  }
  return Session(std::move(impl));
}

const std::string& Session::fingerprint() const { return impl_->fpr; }

// May be 0, since unlock() succeeds even if no decryption key opened.
std::size_t Session::decryption_key_count() const { return impl_->decryption_keys.size(); }

std::string Session::public_key_armored() const {
  rnp::Key primary = rnp::key_by_fpr(impl_->ffi.get(), impl_->fpr);
  auto out = rnp::memory_output();
  rnp::check(rnp_key_export(primary.get(), out.get(), RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
  auto bytes = rnp::output_bytes(out.get());
  return std::string(bytes.begin(), bytes.end());
}

bool Session::is_key_of(std::string_view key_text) const {
  rnp::Ffi other;
  try {
    other = rnp::parse_one_cert(bytes_of(key_text));
  } catch (util::Error& e) {
    // The error kind lets a caller tell unreadable text from a readable key of someone else, which
    // returns false.
    throw std::move(e).context("parse key").as(util::ErrorKind::Unparsable);
  }
  return rnp::primary_fingerprints(other.get()).front() == impl_->fpr;
}

std::vector<CandidateKey> all_decryption_keys(const Session& s) {
  std::vector<CandidateKey> out;
  for (const auto& f : s.impl().decryption_keys)
    out.push_back({s.impl().ffi.get(), &f, &s.impl().passphrase, &s.impl().raw});
  // Share keys carry no passphrase, so secret_key_body() yields nothing for one whose secret is
  // protected.
  for (const auto& k : s.loaded_share_keys)
    for (const auto& f : k.impl().decryption_keys) out.push_back({k.impl().ffi.get(), &f, nullptr, &k.impl().raw});
  return out;
}

SigningKey signing_keypair(const Session& s, bool unlock) {
  auto& impl = s.impl();
  auto keys = rnp::cert_keys(impl.ffi.get(), impl.fpr);
  for (auto& k : keys) {
    rnp_key_handle_t h = k.get();
    if (!rnp::flag(rnp_key_is_valid, h) || !rnp::flag(rnp_key_have_secret, h)) continue;
    if (!(rnp::key_flags(h) & rnp::kFlagSign)) continue;
    // Only a key found locked is locked again later. One that unlock() left open for decryption
    // must stay open, or later messages would not decrypt.
    bool was_locked = unlock && rnp::flag(rnp_key_is_locked, h);
    if (was_locked) {
      util::SecretBuffer pass = c_passphrase(impl.passphrase);
      rnp_result_t r = rnp_key_unlock(h, reinterpret_cast<const char*>(pass.data()));
      if (r != RNP_SUCCESS) throw util::Error("unlock signing key: " + rnp::message(r));
    }
    // Moving out of the vector is fine here because the loop ends with this return.
    return SigningKey(std::move(k), was_locked);
  }
  throw util::Error("no signing-capable key");
}

}  // namespace crypto
