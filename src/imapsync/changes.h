// Changes on an external account's IMAP server: one message's \Seen flag, moves, the move
// to Trash, removal for good, emptying a folder, creating, renaming and deleting folders,
// and the copy of a sent message in the Sent folder.
//
// Each call opens its own connection to the account's incoming server (`open_account`:
// connect, greeting and login with their 20 s limits), runs one short sequence of commands
// (each under the 120 s data limit) and, after success, sends LOGOUT, whose answer is
// ignored. After a failure the connection is simply closed. Mailbox names travel as quoted
// strings: the replay's and the Sent copy's exactly as the server listed them, the folder
// commands' (the user's text) in modified UTF-7. A name with CR or LF is refused before its
// command is sent ("validate: invalid character in input: '\n'").
//
// Failure texts: "no response: {}" / "bad response: {}" (the server's answer after the
// status word), "connection lost", "io: {}", "parse: {}", "no Trash folder found",
// "no Sent folder found", and the connection and login texts of client.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imapsync/client.h"
#include "store/external_accounts.h"

namespace imapsync {

// Connect, greeting and login with the account's incoming settings.
Session open_account(const store::ExternalAccountInput& account);

// The changes of one UID take `validity`, the folder's UIDVALIDITY the UID was fetched
// under (none: not known). When the SELECT answers another one, the UID may name another
// message now: nothing is changed and the call fails with exactly this text.
inline constexpr std::string_view kRenumbered = "the server renumbered the folder's messages";

// "+FLAGS (\Seen)" or "-FLAGS (\Seen)" on one UID; the STORE's own answer is not judged.
void set_seen(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid, bool seen,
              std::optional<std::uint32_t> validity = std::nullopt);
// "UID MOVE" (no copy-and-expunge fallback); anything but OK fails.
void move_message(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                  std::string_view target, std::optional<std::uint32_t> validity = std::nullopt);
// To the last mailbox listed with \Trash, else the first whose name is a Trash name.
void move_to_trash(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                   std::optional<std::uint32_t> validity = std::nullopt);
// \Deleted on the UID, then "UID EXPUNGE" of it when the server offers UIDPLUS. Without
// UIDPLUS a plain EXPUNGE would also remove every other message already marked \Deleted,
// so their mark is taken off around the EXPUNGE and put back after it; when that cannot
// be done, nothing is expunged and the call fails.
void delete_forever(const store::ExternalAccountInput& account, std::string_view folder, std::uint32_t uid,
                    std::optional<std::uint32_t> validity = std::nullopt);
// \Deleted on "1:*", then EXPUNGE.
void empty_folder(const store::ExternalAccountInput& account, std::string_view folder);

// The user's folder names (UTF-8), sent in modified UTF-7; anything but OK fails.
void create_folder(const store::ExternalAccountInput& account, std::string_view name);
void rename_folder(const store::ExternalAccountInput& account, std::string_view from, std::string_view to);
void delete_folder(const store::ExternalAccountInput& account, std::string_view name);

// APPEND of the message, flagged \Seen and without a date, to the last mailbox listed
// with \Sent, else the first whose name is a Sent name; "no Sent folder found" when none.
void append_to_sent(const store::ExternalAccountInput& account, std::string_view message);

}  // namespace imapsync
