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
// lock is taken only around reads and writes, never across a network wait.
//
// UIDs hold only under one UIDVALIDITY: the one EXAMINE answered is kept per folder (kv
// "imap_uidvalidity:{folder id}"). When the server answers another one (the mailbox was
// deleted and made again, or rebuilt), every stored row of the folder is dropped and its
// headers are fetched again from UID 1, so that old rows never stand for the new messages
// that now carry their UIDs, and new messages below the old highest UID are not missed.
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

struct FolderHeaders {
  std::vector<FetchedMessage> headers;
  std::optional<std::uint32_t> uid_validity;  // as EXAMINE answered it; none when it sent none
};

struct FetchResult {
  std::vector<std::string> folders;  // raw names, in the server's order
  std::vector<FetchedMessage> headers;
  std::optional<std::uint32_t> uid_validity;  // the inbox's
};

// EXAMINE (failure: "examine {mailbox}"), then one "UID FETCH {since+1 or 1}:* (UID ENVELOPE
// FLAGS INTERNALDATE)"; answers without a UID or not above `since_uid` are skipped. When
// `known_validity` is given and EXAMINE answers another UIDVALIDITY, `since_uid` no longer
// counts: the fetch starts at UID 1. Leaves the mailbox examined.
FolderHeaders fetch_folder_headers(Session& session, const std::string& mailbox, std::optional<std::uint32_t> since_uid,
                                   std::optional<std::uint32_t> known_validity = std::nullopt);

// One connection each: connect, log in, the work, LOGOUT (its failure ignored).
FetchResult fetch_inbox(const store::ExternalAccountInput& account, std::optional<std::uint32_t> since_uid,
                        std::optional<std::uint32_t> known_validity = std::nullopt);
FolderHeaders fetch_folder(const store::ExternalAccountInput& account, const std::string& mailbox,
                           std::optional<std::uint32_t> since_uid,
                           std::optional<std::uint32_t> known_validity = std::nullopt);
// Every UID of the mailbox ("UID SEARCH ALL"), without repeats; `validity`, when given,
// gets the UIDVALIDITY its EXAMINE answered.
std::vector<std::uint32_t> list_folder_uids(const store::ExternalAccountInput& account, const std::string& mailbox,
                                            std::optional<std::uint32_t>* validity = nullptr);

// The UIDVALIDITY kept for the folder's rows; none before the first fetch that got one.
std::optional<std::uint32_t> stored_uid_validity(store::Db& db, const std::string& folder_id);
// The outbox row id up to which queued changes were made before the folder was last found
// renumbered (kv "imap_renumbered_before:{folder id}"): their UIDs are the old numbering's.
// 0 when it never was.
std::int64_t queued_before_renumbering(store::Db& db, const std::string& folder_id);
// Whether `server` tells that the folder's stored UIDs no longer hold: both known and
// different.
bool renumbered(std::optional<std::uint32_t> stored, std::optional<std::uint32_t> server);
// The headers of one fetch written for the folder: when the server renumbered it, every
// stored row of the folder goes first (one deletion-log record, "authoritative_prune") and
// the outbox's newest row id is kept as `queued_before_renumbering`; then the rows, then
// the server's UIDVALIDITY kept (when it sent one).
void write_folder_headers(store::Db& db, const std::string& account_id, const std::string& folder_id,
                          const std::vector<FetchedMessage>& list, std::optional<std::uint32_t> server_validity);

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
