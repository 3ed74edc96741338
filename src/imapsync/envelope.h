// What a header fetch reads off the wire, without a network or a store: the header record
// of one message built from its FETCH answer (UID, ENVELOPE, FLAGS, INTERNALDATE), the
// addresses of an ENVELOPE, RFC 2047 encoded words, mailbox names in modified UTF-7 as the
// folder list shows them, and the display order of a folder listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapsync/names.h"
#include "mime/address.h"
#include "imapsync/response.h"

namespace imapsync {

// One message's headers as fetched; `folder` is the raw mailbox name that was examined.
struct FetchedMessage {
  std::uint32_t uid = 0;
  std::string folder;
  std::optional<std::string> from_name;
  std::string from_email;  // empty when the envelope has no from address
  std::vector<mime::Addr> to, cc;
  std::string subject;
  std::string internal_date;  // RFC 3339 with the server's offset ("+02:00"); empty when absent
  bool seen = false;
};

// The addresses of an ENVELOPE address list (NIL gives none), dropping entries without an
// address, such as the end marker of a group.
std::vector<mime::Addr> envelope_addrs(const Value& list);

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as "1996-07-17T02:44:25-07:00"; nullopt
// when it does not read as one.
std::optional<std::string> internal_date_rfc3339(std::string_view date_time);

// The items of one untagged "* n FETCH (...)" answer as a header record of `folder`;
// nullopt for any other response and for an answer without a UID.
std::optional<FetchedMessage> fetched_message(const Response& r, const std::string& folder);

// The base64 step of modified UTF-7: the text between "&" and "-" as 16-bit units (byte
// pairs, big-endian); nullopt when a character is outside the alphabet or an odd number of
// bytes results.
std::optional<std::vector<std::uint16_t>> decode_modified_base64(std::string_view text);
// A mailbox name for display: every "&...-" run decoded, a run that does not decode kept as
// it stands, "&-" as "&". Bytes above 0x7F (servers that send raw UTF-8) are read as UTF-8.
std::string decode_imap_utf7(std::string_view raw);

// The folder row's name: "Inbox" for the inbox, else the decoded mailbox name with control
// characters shown as U+FFFD.
std::string folder_display_name(std::string_view raw);

// The listed names in display order: by folder rank, then by the ASCII-lower-cased bytes
// (a proper prefix first); names equal after lower-casing keep the server's order.
std::vector<std::string> sort_folder_names(std::vector<std::string> names);

}  // namespace imapsync
