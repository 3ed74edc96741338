// The body of one message of an external IMAP account, fetched when the user opens it.
//
// `fetch_body` finds the message's account and mailbox from its stored row, opens its own
// connection, fetches the whole message with BODY.PEEK[] (the server's \Seen flag stays as
// it was), decodes it (decode.h) and stores text, HTML, raw source, signature columns and
// the attachment cache on the row. Every call goes to the server again and overwrites
// what an earlier fetch stored.
//
// Locks: the store lock is taken three times (location, account and keys, the writes) and
// never across a network wait; the key lock only around the decoding, and only when the
// account has no key of its own, never together with the store lock.
//
// Signatures are checked against the stored sender's contact key, except in Sent folders:
// their rows carry the recipient in the sender columns, so sent mail is checked against
// the account's own key (the account key of the session when it has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/state.h"
#include "imapsync/client.h"
#include "store/db.h"
#include "store/state.h"

namespace imapsync {

// Largest raw message accepted (600 MiB).
inline constexpr std::size_t kMaxMessageBytes = 629145600;

// "UID FETCH {uid} BODY.PEEK[]" on a selected mailbox: the bytes of the first FETCH
// response that carries the whole message ("BODY[]") of that UID; none when the command
// completes without one. FETCH responses for another UID or another section are ignored
// (and logged): a server may not answer one message with another's bytes. A body, or a
// response, past the cap (response.h `limits()`) fails with "message body exceeds
// 629145600 bytes (uid {})"; a refusal with the server's answer. The caller runs it under
// the "fetch data" limit.
std::optional<std::string> fetch_raw(Session& session, std::uint32_t uid);

// The command's work: answers the decoded text. Errors as the page sees them: "store not
// open", "message not found", "bad external message id", "account not found", the
// connection's and login's messages, "examine {mailbox}", "the server renumbered this
// folder's messages; refresh the folder to open them" (its UIDVALIDITY is no longer the one
// its rows were fetched under), the fetch's, "message body not found (uid {})", the own
// key's unlock failure, "locked", the store's.
std::string fetch_body(store::StoreState& stores, crypto::CryptoState& keys, const std::string& message_id);

}  // namespace imapsync
