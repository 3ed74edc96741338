// Outgoing messages, built whole in memory before the SMTP transaction: the plain form
// (text, an optional HTML alternative, attachments) and the OpenPGP/MIME signed and
// encrypted forms (RFC 3156) around an inner entity that this module writes byte for byte.
//
// Every line written here ends with CRLF; body and HTML texts go in as given (the signed
// form carries the canonical inner entity its caller signed), armoured texts with their
// line ends made CRLF, so that the signed and encrypted forms are in wire form as built.
// The inner entity's text parts are 8bit, or quoted-printable when the text would not
// travel unchanged and with it the signature: a line longer than 76 octets, a line ending
// in a blank or a tab (relays drop them), a line starting "From " (written ">From " by
// mbox-style relays), a control character other than a tab. A picture that the HTML holds
// as a data: URL in an img element goes, in every form, as an inline part of a
// multipart/related around the HTML, which refers to it by "cid:" (many mail readers show
// no data: URLs). Header values never
// carry CR or LF, and non-ASCII header text is RFC 2047-encoded (encoded words of at most
// 75 characters, folded onto continuation lines). Every form carries a Message-ID, and a
// reply In-Reply-To and References (ThreadIds).
//
// Varying parts come from the process seams: boundaries and the Message-ID from
// util::random_bytes (12 bytes as 24 lower-case hex digits each), the Date from
// util::clock(). The signed and encrypted forms write local time with its offset
// ("Tue, 1 Jul 2003 10:52:37 +0200"), the plain form UTC ("Tue, 01 Jul 2003 08:52:37 +0000").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/base64.h"

namespace smtp {

struct OutgoingAttachment {
  std::string filename;
  std::string content_type;
  std::vector<std::uint8_t> content;
};

// The text without CR, LF, double quotes and backslashes; everything else kept in order.
// The names and addresses of the signed and encrypted forms go through it (their subject
// loses only its line breaks).
std::string safe_name(std::string_view text);
// Standard base64 in lines of 76 characters joined by CRLF, no line break after the last.
std::string b64_wrap(std::span<const std::uint8_t> bytes);
inline std::string b64_wrap(std::string_view bytes) {
  return b64_wrap(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// The same appended to `out`, and the length it takes.
inline void append_b64_wrapped(std::string& out, std::span<const std::uint8_t> bytes) { util::append_b64_lines(out, bytes); }
inline std::size_t wrapped_b64_size(std::size_t bytes) { return util::b64_lines_size(bytes); }
// Every CRLF becomes LF, then every LF becomes CRLF (a lone CR stays). Text that is
// canonical already is handed back as it is, without a copy.
std::string canonical_crlf(std::string_view text);
std::string canonical_crlf(std::string&& text);
inline std::string canonical_crlf(const char* text) { return canonical_crlf(std::string_view(text)); }

// A fresh multipart boundary: 24 lower-case hex digits.
std::string new_boundary();
// "<{24 hex digits}@{domain of the address}>" ("localhost" when it has none).
std::string new_message_id(std::string_view from_address);
std::string date_local(std::chrono::system_clock::time_point t);
std::string date_utc(std::chrono::system_clock::time_point t);

// Header text: unchanged when it is printable ASCII that fits the line, folded before its
// blanks when it is longer, else (not ASCII, shaped like an encoded word, or a word too long
// for the 998 octets of a mail line) RFC 2047 "B" encoded words in UTF-8 joined by CRLF and
// a blank. `used` is the length of the line before the value ("Subject: " is 9), so that
// the first line keeps within 78 characters.
std::string header_text(std::string_view text, std::size_t used);

// An address as the plain form reads it: a bare address, or a display name with the
// address in angle brackets. Throws util::Error with the reason.
struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};
Mailbox parse_mailbox(std::string_view text);
// A bare address (ASCII; dot-atom or quoted local part, dot-atom or literal domain), as
// the envelope takes it. Throws util::Error with the reason.
std::string parse_bare_address(std::string_view text);

// The messages a reply answers: the one replied to, and the thread's earlier ones before it.
// Ids come with or without their angle brackets; an id that is not one printable word
// (blank, or holding white space, a control character or a bracket inside) is left out, so
// nothing from a received message can start a header line of its own. An empty
// `in_reply_to` after that: no thread headers at all.
struct ThreadIds {
  std::string in_reply_to;
  std::vector<std::string> references;
};
// "In-Reply-To: <id>" and, when there are references, "References: " with each in angle
// brackets, folded between ids so that no line passes 78 characters; every line ends with
// CRLF. Empty without a usable reply id.
std::string thread_headers(const ThreadIds& thread);

// The inner entity of the signed and encrypted forms.
std::string inner_text_part(std::string_view body, const std::optional<std::string>& html,
                            const std::vector<OutgoingAttachment>& attachments);
// The same with CRLF line ends only, as it is signed: equal to canonical_crlf of the above,
// built in one buffer.
std::string canonical_inner_text_part(std::string_view body, const std::optional<std::string>& html,
                                      const std::vector<OutgoingAttachment>& attachments);
// multipart/signed around `signed_part` (already canonical) and the armoured signature.
// Like build_pgp_mime, built in one buffer of its final size.
std::string build_pgp_mime_signed(std::string_view from, const std::vector<std::string>& to,
                                  const std::vector<std::string>& cc, std::string_view subject,
                                  std::string_view signed_part, std::string_view signature,
                                  const ThreadIds& thread = {});
// The signed form of the canonical inner entity whole: equal to build_pgp_mime_signed of
// canonical_inner_text_part and the signature `sign` answers for it (it is handed the
// entity), built in one buffer.
std::string build_signed_message(std::string_view from, const std::vector<std::string>& to,
                                 const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                                 const std::optional<std::string>& html,
                                 const std::vector<OutgoingAttachment>& attachments,
                                 const std::function<std::string(std::string_view)>& sign,
                                 const ThreadIds& thread = {});
// multipart/encrypted around the armoured message.
std::string build_pgp_mime(std::string_view from, const std::vector<std::string>& to,
                           const std::vector<std::string>& cc, std::string_view subject, std::string_view armored,
                           const ThreadIds& thread = {});
// The same around the armour of the OpenPGP packets (crypto::encrypt_packets) as
// crypto::encrypt writes it, the armour written straight into the message's buffer.
std::string build_encrypted_message(std::string_view from, const std::vector<std::string>& to,
                                    const std::vector<std::string>& cc, std::string_view subject,
                                    std::span<const std::uint8_t> packets, const ThreadIds& thread = {});
// The plain form. Throws "add at least one recipient", "invalid From '{}': {}",
// "invalid recipient '{}': {}", "invalid Cc '{}': {}".
std::string build_plain(std::string_view from, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                        std::string_view subject, std::string_view body, const std::optional<std::string>& html,
                        const std::vector<OutgoingAttachment>& attachments, const ThreadIds& thread = {});

}  // namespace smtp
