// Account keys: making a new one, summarising a key text the page hands in, and
// re-protecting a private key under a new passphrase.
//
// An account certificate is an Ed25519 primary key for certification only, one Ed25519
// signing subkey and one Curve25519 subkey for transport encryption only, with the user ID
// exactly as given and no expiry. Every secret part is protected with the passphrase
// (iterated and salted S2K, AES-256). Key texts are ASCII-armoured on the way out and may be
// armoured or binary on the way in; fingerprints are lower-case hex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

struct GeneratedKey {
  std::string public_key_armored;
  std::string private_key_armored;
  std::string fingerprint;
};

struct PublicKeyInfo {
  std::vector<std::string> user_ids;  // certificate order, invalid UTF-8 replaced
  std::string fingerprint;
  bool is_private = false;   // any key carries secret material
  bool can_encrypt = false;  // encrypting to this certificate finds a recipient key now
};

// Makes a new account certificate. Throws util::Error with the library's message.
GeneratedKey generate_key(std::string_view user_id, std::string_view passphrase);

// Summarises exactly one certificate; throws util::Error("parse key") otherwise.
PublicKeyInfo parse_public_key(std::string_view key_text);

// Re-protects every secret key of one certificate (primary first, then subkeys, with no
// validity filter) under `new_passphrase` and answers the armoured private key. Throws
// util::Error: "parse private key", "not a private key", "wrong passphrase" (some secret
// does not open with `old_passphrase`, or is not protected at all), or the library's
// message when protecting fails.
std::string rewrap_key(std::string_view key_text, std::string_view old_passphrase, std::string_view new_passphrase);

}  // namespace crypto
