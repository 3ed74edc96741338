// OpenPGP decryption with the unlocked session.
//
// A message opens with whichever candidate key recovers its session key: the account's
// decryption keys in session order, then the decryption keys of the loaded share keys,
// each tried against every key packet in message order (key ids are not compared, so
// hidden recipients open too, in memory and in armoured or binary blob files alike; the
// first key that opens any packet wins). Plaintext is capped at 600 MiB; at most one byte more is ever held.
//
// Every function taking a Session expects the caller to hold the CryptoState lock.
// Errors (util::Error, outer message): "start decryptor" (not a message, no candidate key
// opens it, or damage found within the first 25 MiB of plaintext), "decrypt body" (damage
// or truncation found later), the cap message, "decrypt utf-8" (text forms).
// No plaintext is returned on any failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/secret_buffer.h"

namespace crypto {

class Session;

inline constexpr std::uint64_t kDecryptCap = 629145600;  // 600 MiB
inline constexpr std::uint64_t kLookAhead = 26214400;    // 25 MiB
std::string cap_message();  // "decrypted output exceeds 600 MiB and was refused (possible decompression bomb)"

enum class SigStatus { None, Good, Failed };
// "none", "good", "failed"
const char* sig_status_word(SigStatus s);

struct Decrypted {
  util::SecretBuffer plaintext;
  SigStatus sig = SigStatus::None;
};

// Decrypts an armoured or binary message held in memory; no signature check.
util::SecretBuffer decrypt_to_bytes(const Session& session, std::span<const std::uint8_t> message);
inline util::SecretBuffer decrypt_to_bytes(const Session& session, std::string_view message) {
  return decrypt_to_bytes(session, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}
// The same (the message read through a buffered reader over the bytes).
util::SecretBuffer decrypt_bytes_from(const Session& session, std::span<const std::uint8_t> message);
// The same, the message read from an open file (not closed here; read from its current
// position, which must be the start of the message).
util::SecretBuffer decrypt_reader_from(const Session& session, std::FILE* reader);

// Decrypts and checks signatures against `signers` (certificate texts; unparsable ones
// are skipped): "good" when a signature verifies with a key of a signer, "failed" when
// signatures exist but none does, "none" when unsigned or no signer parses.
Decrypted decrypt_to_text_verified(const Session& session, std::span<const std::uint8_t> message,
                                   const std::vector<std::string>& signers);

// UTF-8 check ("decrypt utf-8") and CR LF -> LF; a lone CR stays.
util::SecretBuffer to_normalised_text(util::SecretBuffer bytes);

// Where stored file content lies: the ciphertext bytes themselves, or a blob file path.
// (The file store's own ContentSource converts to this.)
struct ContentSource {
  std::variant<std::vector<std::uint8_t>, std::string> where;
  static ContentSource bytes(std::vector<std::uint8_t> b) { return {std::move(b)}; }
  static ContentSource path(std::string p) { return {std::move(p)}; }
};
// Decrypts stored content; a binary blob file is read through a mapping of the whole
// file (an armoured one streamed through an 8 KiB buffer). Throws
// util::Error whose outer message is the page's text; "open {path}: {reason}" when the
// blob file can't be opened.
util::SecretBuffer decrypt_source(const Session& session, ContentSource source);

// Receives plaintext pieces in order; answers 0, or an errno value that ends the
// decryption with that error's system text as the outer message.
using PlainWriter = std::function<int(std::span<const std::uint8_t>)>;
// decrypt_source without collecting the plaintext: every piece goes to `write` as the
// message is read, never more than the cap in total. Answers the number of bytes written.
// On any failure (the errors of decrypt_source, or the writer's) the writer may already
// have received part of the plaintext, not yet checked for integrity: the caller must
// throw away what it wrote.
std::uint64_t decrypt_source_to(const Session& session, ContentSource source, const PlainWriter& write);

}  // namespace crypto

namespace crypto::detail {
// The decryption of this module with another cap (tests prove the boundary with it).
util::SecretBuffer decrypt_capped(const Session& session, std::span<const std::uint8_t> message, std::uint64_t cap);
util::SecretBuffer decrypt_file_capped(const Session& session, std::FILE* reader, std::uint64_t cap);
std::uint64_t decrypt_source_to_capped(const Session& session, ContentSource source, const PlainWriter& write,
                                       std::uint64_t cap);
// How many messages our own data layer has read in this process, whatever the outcome
// (the rest went to the library); tests prove which reader served a message.
std::uint64_t own_layer_reads();
// Whether a large message's next pages are brought in on a helper thread while it is
// decrypted (the default), or each comes in when the decryption reaches it; benchmarks
// time both in one run.
void allow_pages_ahead(bool on);
// Whether that helper falls behind the decryption on purpose (tests prove that what the
// decryption let go stays gone).
void lag_pages_ahead(bool on);
}  // namespace crypto::detail
