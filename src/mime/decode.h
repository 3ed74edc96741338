// Decoding of one received message into what the mail views show and the store keeps:
// plain text, optional HTML, attachments, whether it was encrypted, and a signature
// verdict.
//
// Two kinds of OpenPGP mail are recognised: an armoured OpenPGP message anywhere in the
// raw bytes (inline PGP, and the encrypted part of PGP/MIME), and a detached signature in
// a multipart/signed message. The caller supplies the two steps that touch keys (the
// decryption with the key it chose, the signature check against the signer keys it looked
// up; `decrypt_step` and `signature_step` build the usual ones), so everything here is
// plain computation over its inputs: no network, no store, no lock, any thread. Nothing
// here fails: unreadable MIME becomes text, an undecryptable block the fixed notice,
// signature trouble a verdict.
//
// The signed bytes of a multipart/signed message are the first body part exactly as the
// MIME structure delimits it (after the header block; a delimiter line only at the start
// of the body or after CR LF, holding nothing but the boundary and blanks), the signature
// only the second part of that same multipart/signed, and the message must have no
// further parts; GMime's own view of the first part must match those bytes. A boundary
// text placed elsewhere (in a header, inside a part) never delimits anything, so a crafted
// message cannot show its own text under someone else's signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/decrypt.h"

namespace store {
class Db;
}

namespace crypto {
class Session;
}

namespace mime {

struct Attachment {
  std::string filename;
  std::string mime;  // "type/subtype"
  std::vector<std::uint8_t> bytes;
};

struct Decoded {
  std::string text;  // never absent, may be empty
  std::optional<std::string> html;
  std::vector<Attachment> attachments;
  bool encrypted = false;  // an armoured OpenPGP message was found, decrypted or not
  crypto::SigStatus sig = crypto::SigStatus::None;
};

struct Content {
  std::string text;
  std::optional<std::string> html;
  std::vector<Attachment> attachments;
};

// The armoured block → plaintext (CR LF already turned into LF) and the verdict of a
// signature inside it. Any exception is a failure to decrypt.
using DecryptStep = std::function<crypto::Decrypted(std::string_view armored)>;
// Message bytes → the verdict of their detached PGP/MIME signature. A decrypted message is
// handed to it only when its header block declares multipart/signed: any other has none.
using SignatureStep = std::function<crypto::SigStatus(std::span<const std::uint8_t> bytes)>;

// "🔒 This message is PGP-encrypted, but it couldn't be decrypted with your key here (it may
// be encrypted to a different key)."
extern const std::string_view kUndecryptableNotice;
// "(This message has no readable text part.)"
extern const std::string_view kNoReadableText;
// "🔒 This message is PGP-encrypted, but it expands to more than 600 MiB when decrypted,
// more than this app opens, so it was not opened." The decryption step refused it at the
// plaintext cap (crypto::cap_message(), a compressed message that would expand past it).
extern const std::string_view kTooLargeNotice;

Decoded decode_body(std::span<const std::uint8_t> raw, const DecryptStep& decrypt, const SignatureStep& verify);

// Writes a decoded message on row `id` in one transaction (store::write_message_content):
// its text, HTML, verdict and attachments (moved out of `decoded`; the text stays), and
// `raw` as the source, as received when it is UTF-8 (nearly always), else with U+FFFD.
// `raw` is freed once it is on the row, before the search index takes the text.
void store_decoded(store::Db& db, const std::string& id, std::string& raw, Decoded& decoded);

// The first "-----BEGIN PGP MESSAGE-----" … "-----END PGP MESSAGE-----" block of the bytes
// read as UTF-8 (invalid sequences replaced), both marker lines included.
std::optional<std::string> find_pgp_message(std::span<const std::uint8_t> raw);

// Whether one of the first 25 lines begins with "content-type:" or "mime-version:"
// (ASCII case-insensitive, nothing before the name, no blank before the colon).
bool looks_like_mime(std::string_view text);

// Text, HTML and attachments of a message. The first text/plain part that is not an
// attachment is the text body, the first such text/html part the HTML body; every other
// leaf part is a candidate attachment, and so is a nested message (message/rfc822, not
// entered: its bytes whole, "message.eml" when it has no name). A text attachment holds its
// UTF-8 text, or the bytes as sent where making that text would replace bytes with U+FFFD
// (text in another charset that declares none). Bytes that hold no message become the text.
Content extract_content(std::span<const std::uint8_t> bytes);

struct Detached {
  std::vector<std::uint8_t> signed_bytes;  // raw, with the part's headers and CR LF line ends
  std::vector<std::uint8_t> signature;     // the decoded application/pgp-signature part
};
// The signed part and signature of a top-level multipart/signed message (rules above).
std::optional<Detached> extract_detached(std::span<const std::uint8_t> raw);

struct ByteRange {
  std::size_t begin = 0, end = 0;  // [begin, end) of the raw bytes
};
// The first body part of the multipart whose header block opens `raw`: from after the CR
// LF ending its first delimiter line to before the CR LF of the next delimiter line. Only
// CR LF line ends delimit; none when the parts cannot be delimited that way.
std::optional<ByteRange> signed_region(std::span<const std::uint8_t> raw, std::string_view boundary);

// The detached signature of a multipart/signed message checked against `signers`
// (armoured certificates): "none" when the message has no such signature or no signer
// certificate parses (nothing to check with), else "good" when one of them verifies it and
// "failed" when the keys at hand refute it.
crypto::SigStatus verify_detached_mime(std::span<const std::uint8_t> raw, const std::vector<std::string>& signers);

// The two steps both callers use. The session and the signer list must outlive the steps;
// the caller holds whatever lock guards the session while they run.
DecryptStep decrypt_step(const crypto::Session& session, const std::vector<std::string>& signers);
SignatureStep signature_step(const std::vector<std::string>& signers);

}  // namespace mime
