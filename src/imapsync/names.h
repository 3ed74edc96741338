// Shared conventions of external mail in the common mail tables: folder and message ids,
// the display order and icon word of mailbox names, and IMAP's modified UTF-7 mailbox names
// (RFC 3501 section 5.1.3).
// Pure functions: no network, no store, no lock.
//
// Ids keep the mailbox name exactly as the server lists it (still modified UTF-7):
// folder "{account}:{mailbox}", message "ext:{account}:{mailbox}:{uid}". A mailbox name may
// contain ":"; the UID is the text after the last ":".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imapsync {

std::string folder_id(std::string_view account, std::string_view mailbox);
std::string inbox_folder_id(std::string_view account);
std::string message_id(std::string_view account, std::string_view mailbox, std::uint32_t uid);
// POP3 messages: the server's unique id text in place of the UID.
std::string message_id(std::string_view account, std::string_view mailbox, std::string_view unique_id);

// A UID in decimal (digits with one optional leading "+", at most 4294967295); none else.
std::optional<std::uint32_t> parse_uid(std::string_view text);

// The id's UID part when the message row lives in `folder_id`: the text after
// "ext:{folder id}:" when the id begins so, which keeps a POP3 unique id holding ":" whole
// (RFC 1939 allows any printable character in one); else the text after the last ":" (an
// IMAP UID never holds one; the whole id when there is no ":").
std::string_view message_uid_text(std::string_view id, std::string_view folder_id);

struct MessageRef {
  std::string account;
  std::string mailbox;
  std::string uid_text;               // the UID or POP3 unique id
  std::optional<std::uint32_t> uid;   // when that text is an IMAP UID
};
// Splits "ext:{account}:{mailbox}:{uid}"; nullopt when the id is not of that shape. The
// account id holds no ":", so it ends at the first one. With the folder id of the stored
// row the rest splits as `message_uid_text` says; without it, at the last ":".
std::optional<MessageRef> parse_message_id(std::string_view id, std::optional<std::string_view> folder_id = {});

// A mailbox called "inbox" in any letter case is "INBOX"; other names are kept. The folder
// id keeps this name rather than the listed spelling: INBOX is one mailbox whatever its case
// (RFC 3501 section 5.1), and the inbox's headers are fetched and stored under "{account}:INBOX";
// a server listing "inbox" would otherwise give a second, empty Inbox folder beside the
// inbox's rows.
std::string normalize_mailbox(std::string_view raw);

// The folder table over the ASCII-lower-cased raw name (whole-name equality only).
unsigned external_folder_rank(std::string_view raw);
const char* external_folder_glyph(std::string_view raw);
bool is_sent_name(std::string_view raw);
bool is_trash_name(std::string_view raw);

// Shared by the modified UTF-7 decoders: a character's value in the modified base64
// alphabet (-1 outside it).
int modified_base64_value(char c);

// Modified UTF-7 to UTF-8; nullopt when the name is not valid modified UTF-7.
std::optional<std::string> decode_mailbox_name(std::string_view raw);
// UTF-8 to modified UTF-7 (invalid UTF-8 bytes become U+FFFD).
std::string encode_mailbox_name(std::string_view utf8);
// What the user sees: the decoded name, or the raw one when it does not decode, with
// control characters shown as U+FFFD.
std::string display_mailbox_name(std::string_view raw);
// UTF-8 text with every control character (U+0000 to U+001F, U+007F to U+009F) replaced
// by U+FFFD: a server's name may hold NUL, CR or LF (raw, or decoded from "&AAA-"), which
// no display name should. Ids keep the server's bytes; only what is shown changes.
std::string without_controls(std::string_view utf8);

}  // namespace imapsync
