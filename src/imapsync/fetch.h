// Copying an IMAP account's folders and headers into the common mail tables.
//
// `fetch_into_store` (the page's `imap_fetch` for IMAP accounts) lists every mailbox, writes
// one folder row each in display order, and fetches the inbox headers above the highest
// stored UID. `refresh_folder` (`imap_fetch_folder`) does the same for one folder and then
// removes the local rows of messages the server no longer lists. Only headers cross the
// network (UID, ENVELOPE, FLAGS, INTERNALDATE); bodies come when a message is opened.
//
// A header fetch is one UID FETCH of the whole range, answered in one stream, never a round
// trip per message; the rows of one fetch are written in one transaction. Every run opens its
// own connections (one after the other) and logs out before it touches the store; the store
// lock is taken only around reads and writes, never across a network wait. UIDVALIDITY is not
// read: UIDs are taken as stable.
//
// Time limits after login: LIST, EXAMINE, UID SEARCH and LOGOUT 20 s each, the UID FETCH of
// a folder's headers 120 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imapsync/client.h"
#include "imapsync/envelope.h"
#include "store/db.h"
#include "store/external_accounts.h"
#include "store/state.h"

namespace imapsync {

struct FetchResult {
  std::vector<std::string> folders;  // raw names, in the server's order
  std::vector<FetchedMessage> headers;
};

// EXAMINE (failure: "examine {mailbox}"), then one "UID FETCH {since+1 or 1}:* (UID ENVELOPE
// FLAGS INTERNALDATE)"; answers without a UID or not above `since_uid` are skipped. Leaves
// the mailbox examined.
std::vector<FetchedMessage> fetch_folder_headers(Session& session, const std::string& mailbox,
                                                 std::optional<std::uint32_t> since_uid);

// One connection each: connect, log in, the work, LOGOUT (its failure ignored).
FetchResult fetch_inbox(const store::ExternalAccountInput& account, std::optional<std::uint32_t> since_uid);
std::vector<FetchedMessage> fetch_folder(const store::ExternalAccountInput& account, const std::string& mailbox,
                                         std::optional<std::uint32_t> since_uid);
// Every UID of the mailbox ("UID SEARCH ALL"), without repeats.
std::vector<std::uint32_t> list_folder_uids(const store::ExternalAccountInput& account, const std::string& mailbox);

// The account's row in the common mail tables (kind "external"), inserted or updated.
void write_account_row(store::Db& db, const std::string& account_id, const store::ExternalAccountInput& account);
// The account row and one folder row per listed name at its place in the display order;
// rows of names no longer listed are left as they are.
void write_folder_list(store::Db& db, const std::string& account_id, const store::ExternalAccountInput& account,
                       const std::vector<std::string>& names);
// The header records as message rows, all in one transaction (none written on a failure).
// In a Sent folder the sender columns show the first To (else Cc) address.
void upsert_external_messages(store::Db& db, const std::string& account_id, const std::vector<FetchedMessage>& list);

// The IMAP half of `imap_fetch`: answers the number of header records fetched.
std::size_t fetch_into_store(store::StoreState& state, const std::string& account_id,
                             const store::ExternalAccountInput& account);
// The IMAP half of `imap_fetch_folder` for a folder id ("{account}:{mailbox}"; an id
// without that prefix is used whole as the mailbox name): answers the number fetched. It
// writes the account row with the headers, so it also works before the first `imap_fetch`.
std::size_t refresh_folder(store::StoreState& state, const std::string& account_id,
                           const store::ExternalAccountInput& account, const std::string& folder_id);

}  // namespace imapsync
