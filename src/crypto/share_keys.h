// Share keys: the OpenPGP keys of shared spaces (folders, mailboxes, chat boards).
//
// Every member of a share holds the same private key, received as a wrap: a small JSON
// body carrying the share-key certificate, encrypted to the member's account key and
// signed by the member who made it. The session keeps two lists of share keys
// (crypto::Session): the loaded ones (from wraps; tried for decryption after the account
// keys) and the generated ones (just made here; used only to make wraps until a wrap of
// the same key has been loaded).
//
// Every function taking a Session expects the caller to hold the CryptoState lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret_buffer.h"

namespace crypto {
class Session;
}

namespace crypto::share_keys {

// One unlocked version of one share key. Owns its certificate (secret keys unencrypted,
// in the OpenPGP library's wiped memory).
class ShareKey {
 public:
  // Builds a share key from one certificate (armoured or binary) with secret keys.
  // Throws util::Error: the parser's reason, "not a private key",
  // "share key has no usable decryption key".
  static ShareKey from_cert(std::string share_id, std::uint32_t version, std::span<const std::uint8_t> cert);
  static ShareKey from_cert(std::string share_id, std::uint32_t version, std::string_view cert) {
    return from_cert(std::move(share_id), version,
                     {reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()});
  }

  ShareKey(ShareKey&&) noexcept;
  ShareKey& operator=(ShareKey&&) noexcept;
  ~ShareKey();

  const std::string& share_id() const;
  std::uint32_t version() const;
  const std::string& fingerprint() const;  // primary key, lower-case hex
  // The certificate with its secret keys, ASCII-armoured (only ever put inside wraps).
  std::string private_key_armored() const;

  struct Impl;
  Impl& impl() const { return *impl_; }
  explicit ShareKey(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a new share key (Ed25519 primary for certification and signing, one Curve25519
// encryption subkey, user id "Quorvelle share", no expiry, no passphrase), replaces every
// generated key of `share_id` with it and answers (armoured public key, fingerprint).
std::pair<std::string, std::string> generate(crypto::Session& s, const std::string& share_id,
                                             std::uint32_t version);

// (share id, version, fingerprint) of every loaded share key, in list order.
struct ShareFingerprint {
  std::string share_id;
  std::uint32_t version = 0;
  std::string fingerprint;
};
std::vector<ShareFingerprint> fingerprints(const crypto::Session& s);

// Whether a public share key served for `share_id` is one of the loaded versions: none
// when no version of the share is loaded, false when the text is no certificate.
std::optional<bool> served_key_matches(const crypto::Session& s, const std::string& share_id,
                                       std::string_view public_key);

// Makes the wrap of a held share key (loaded first, then generated) for a member:
// throws "share key not held", "parse member key", or the encryption's error.
std::string wrap(const crypto::Session& s, const std::string& share_id, std::uint32_t version,
                 const std::string& kind, const std::string& member, const std::string& member_public_key,
                 const std::string& signer);

// One wrap with the metadata that came with it.
struct WrapIn {
  std::string share_id;
  std::uint32_t version = 0;
  std::string kind;
  std::string owner_username;
  std::string signer_username;
  std::optional<std::string> signer_public_key_armored;
  std::string share_fingerprint;
  std::string wrapped;
};

// The outcome for one wrap: accepted (reason empty) or refused with a reason word.
struct LoadResult {
  std::string share_id;
  std::uint32_t version = 0;
  std::string owner;
  bool ok = false;
  std::string reason;
};

// The store's side of loading (pinned signer keys); absent when the store is not open.
// `pinned_key` answers the armoured key pinned for a user name (or none); `pin_key`
// pins on first use and answers whether the given fingerprint is the pinned one. Both
// may throw; a failed lookup counts as no key, a failed pin as a changed key.
struct Pins {
  std::function<std::optional<std::string>(const std::string& username)> pinned_key;
  std::function<bool(const std::string& username, const std::string& fingerprint, const std::string& armored)>
      pin_key;
};

// Checks one wrap; a share key, or the reason word of the first check that failed.
// Without `pins` (store not open) every wrap that passes the owner rule is refused with
// "signer_key_unknown": a signer key that came with the wrap is not trusted unpinned.
struct Checked {
  std::optional<ShareKey> key;
  std::string reason;
};
Checked check(const crypto::Session& s, const WrapIn& w, const Pins* pins);

// Checks every wrap in order, then makes the accepted share keys the session's loaded
// share keys (dropping all earlier ones) and removes generated keys of the same
// fingerprints. Never fails as a whole.
std::vector<LoadResult> load(crypto::Session& s, const std::vector<WrapIn>& wraps, const Pins* pins);

// Decrypts a message with the loaded share keys, in list order; none when none opens it.
std::optional<util::SecretBuffer> decrypt_with_loaded(const crypto::Session& s,
                                                             std::span<const std::uint8_t> message);

}  // namespace crypto::share_keys
