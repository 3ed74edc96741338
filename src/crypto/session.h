// The unlocked account key, in memory only.
//
// A Session holds the account certificate as parsed (secret parts still protected by the
// passphrase), the passphrase in wiped memory for on-demand signing, and the account's
// decryption keys with their secrets decrypted inside the OpenPGP library's secure memory.
// Dropping a Session wipes all of it. Not thread-safe: callers hold the CryptoState lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/share_keys.h"

namespace crypto {

class SigningKey;

class Session {
 public:
  // Parses exactly one private key (armoured or binary) and proves the passphrase on the
  // primary key, then decrypts every decryption key that opens with it. Throws
  // util::Error: "parse private key", "not a private key",
  // "primary key has no secret material", "wrong passphrase".
  static Session unlock(std::string_view key_text, std::string_view passphrase);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Lower-case hex fingerprint of the primary key (40 digits for a v4 key).
  const std::string& fingerprint() const;
  // The certificate without any secret part, ASCII-armoured.
  std::string public_key_armored() const;
  // Whether `key_text` (one certificate, public or private) has this account's
  // fingerprint; throws util::Error("parse key") when it does not parse.
  bool is_key_of(std::string_view key_text) const;
  // Number of decryption keys held (keys that opened with the passphrase).
  std::size_t decryption_key_count() const;

  // Share keys of this session (crypto/share_keys.h): loaded from wraps (replaced as a
  // whole by every load; tried for decryption after the account keys) and generated here
  // (only used to make wraps until a wrap of the same key is loaded).
  std::vector<share_keys::ShareKey> loaded_share_keys;
  std::vector<share_keys::ShareKey> generated_share_keys;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
