// The mail half of the store, read side and content: mailbox and folder lists, the
// folder views, the unread summary, full-text search, message content (headers, bodies,
// HTML parts, raw sources), flag setters, the attachment cache, forgetting a folder, and
// the local trash with its server-purge marks.
//
// Every function takes the open connection of `StoreState`; the caller holds its mutex
// for the whole command. Database errors pass up unchanged (SQLite's own text).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.h"
#include "store/deletion_log.h"
#include "util/json.h"

namespace store {

// One message in a list (folder views and search).
struct MessageRow {
  std::string id, account_id, folder_id, received_at;
  bool is_read = false, has_attachments = false, encrypted = true, signed_ok = false;
  std::string sig_status;
  std::optional<std::string> from_name;
  std::string from_email, subject, preview;
  std::optional<std::string> flag;
  bool answered = false, forwarded = false;
  std::optional<std::string> server_purged_at;
};
nlohmann::ordered_json to_json(const MessageRow& r);

// One unread inbox message across mailboxes.
struct UnreadSummaryRow {
  std::string id, account_id, account_label, account_address, folder_id, received_at;
  std::optional<std::string> from_name;
  std::string from_email, subject;
};
nlohmann::ordered_json to_json(const UnreadSummaryRow& r);

struct AccountShare {
  std::string id;
  std::uint32_t version = 0;
  std::string fingerprint;
  std::string public_key_armored;

  // An object with all four keys, or an array of the four values in this order.
  static constexpr const char* json_name = "AccountShare";
  static constexpr std::array<const char*, 4> json_fields{"id", "version", "fingerprint", "publicKeyArmored"};
  static AccountShare from_json(const util::json::Object& o);
};
nlohmann::ordered_json to_json(const AccountShare& s);
// The stored share text back into a share; none when it does not parse as one.
std::optional<AccountShare> parse_account_share(std::string_view json_text);

struct FolderRow {
  std::string id, name, glyph, kind;
  std::optional<std::string> parent_id;
  std::int64_t unread = 0;
};
nlohmann::ordered_json to_json(const FolderRow& r);

// An account's own fields, as the store lists them and as the page's structure sends them.
struct AccountFields {
  std::string id, label, address;
  bool locked = false;
  std::int64_t locked_unread = 0;
  std::vector<std::string> shared_with;
  std::optional<std::string> granted_by;
  bool suspended = false;
  std::optional<AccountShare> share;
  bool listed = true;
  std::optional<std::string> holder;
};

struct AccountRow : AccountFields {
  std::string kind;
  std::vector<FolderRow> folders;
};
nlohmann::ordered_json to_json(const AccountRow& r);

struct AttachmentMeta {
  std::string id, filename, mime;
  std::int64_t size = 0;
};
nlohmann::ordered_json to_json(const AttachmentMeta& r);

// One attachment handed to the cache.
struct AttachmentInput {
  std::string filename;
  std::string mime;
  std::vector<std::uint8_t> bytes;
};

// The 17 list columns, in their fixed order, optionally prefixed with an alias ("m.").
std::string message_columns_for(std::string_view alias);

// Mailboxes, the service's own first (kind "quorvelle"), then in insertion order, each
// with its folders and computed unread counts.
std::vector<AccountRow> list_accounts(Db& db);
std::vector<FolderRow> list_folders(Db& db, const std::string& account_id);

// One view of one mailbox, newest first: "trash"/"…:trash" (messages in the trash),
// "unread"/"…:unread", "flagged"/"…:flagged", or the messages of that folder.
std::vector<MessageRow> list_folder(Db& db, const std::string& account_id, const std::string& folder_id);
// The same list as JSON text, written straight from the rows (no row structs, no JSON
// tree): an array of the rows' `to_json` objects with the bytes of their compact dump
// (store/json_text.h). A folder of thousands of messages is answered this way.
std::string list_folder_json(Db& db, const std::string& account_id, const std::string& folder_id);
std::vector<UnreadSummaryRow> list_all_unread(Db& db);

// The user's search text as a full-text query: every word holding a letter or digit
// becomes one quoted phrase (double quotes and NULs inside turned into spaces), the last one a
// prefix; none when no word is left. The result is bound as a parameter, and quoting makes
// every word a literal phrase, so no input can change the query's structure.
std::optional<std::string> build_fts_query(std::string_view text);
// Best matches first (bm25 with subject 10, sender name 4, sender address 4, preview 2,
// body 1, then newest); trashed messages only once the server purged them.
std::vector<MessageRow> search_messages(Db& db, std::string_view text, std::int64_t limit);

std::optional<std::string> get_headers(Db& db, const std::string& id);
std::optional<std::string> get_body(Db& db, const std::string& id);
std::optional<std::string> get_html(Db& db, const std::string& id);
std::optional<std::string> get_raw(Db& db, const std::string& id);
void set_body(Db& db, const std::string& id, std::string_view body);
void set_html(Db& db, const std::string& id, const std::optional<std::string>& html);
void set_raw(Db& db, const std::string& id, std::string_view raw);
void set_read(Db& db, const std::string& id, bool read);
void set_flag(Db& db, const std::string& id, const std::optional<std::string>& flag);
void set_deleted(Db& db, const std::string& id, const std::optional<std::string>& deleted_at);
// The signature columns together: signed_ok 1 exactly when `sig_status` is "good" (byte
// for byte), the word stored as given, unchecked.
void set_message_sig(Db& db, const std::string& id, bool encrypted, const std::string& sig_status);
// Deletes one message from the local copy with a "user_action" record (none when no row
// had the id). Its cached attachments stay.
void delete_message_local(Db& db, const std::string& id);
// (account id, folder id) of a message; none when no row has the id.
std::optional<std::pair<std::string, std::string>> get_message_location(Db& db, const std::string& id);
// The highest UID among the ids of the folder's messages (trashed ones too); none when no
// id carries one.
std::optional<std::uint32_t> max_uid_in_folder(Db& db, const std::string& folder_id);

std::vector<std::string> messages_needing_body(Db& db, std::uint32_t limit);
std::vector<std::string> messages_needing_attachments(Db& db, std::uint32_t limit);

// Replaces the message's cached attachments in one transaction ("{id}#{position}" ids), or
// inside the caller's when one is open, and sets its has_attachments to whether the list
// is not empty.
void replace_attachments(Db& db, const std::string& message_id, const std::vector<AttachmentInput>& list);
std::vector<AttachmentMeta> list_attachments(Db& db, const std::string& message_id);
std::optional<std::vector<std::uint8_t>> get_attachment(Db& db, const std::string& id);

// Deletes the folder's messages and the folder row in one transaction, with two
// deletion-log records ("message" … "in folder {id}", "folder" 1 {id}).
void delete_folder(Db& db, const std::string& folder_id, DeletionReason reason);

// Stamps every trashed service message (of one mailbox, or of all) not stamped yet with
// one `now_iso` time; answers the count.
std::int64_t mark_trashed_server_purged(Db& db, const std::optional<std::string>& account_id);
// Deletes every trashed service message, purged or not, and logs it; answers the count.
std::int64_t empty_local_trash(Db& db);

// One message's list columns and header document, as the sync pull and external mail
// hand them in. The content columns are not part of it.
struct SyncedMessage {
  std::string id, account_id, folder_id, received_at;
  bool is_read = false, has_attachments = false;
  std::optional<std::string> deleted_at, from_name;
  std::string from_email, subject, headers_json;
  std::optional<std::string> flag;
  bool answered = false, forwarded = false;
};

// The one statement that writes a message from a server: inserts it, or refreshes every
// column it carries except account_id and received_at (kept from the first insert). Never
// touches bodies, signature columns or purge marks. No transaction of its own.
void upsert_synced_message(Db& db, const SyncedMessage& m);

// Makes one external folder follow the server's complete UID list: deletes every message
// of the folder (not in the trash) whose id ends in a UID that is not listed, one
// deletion-log record each. Ids whose last part is no unsigned 32-bit number are kept.
// No transaction; answers the count.
std::int64_t prune_external_folder(Db& db, const std::string& folder_id, const std::vector<std::uint32_t>& uids);

// A service tombstone: a draft (folder id ending ":drafts") is deleted with a
// "server_tombstone" record; any other message (also an unknown id) is marked purged.
void apply_message_tombstone(Db& db, const std::string& id);
// Only while the message has no purge mark: deleted_at (unless set) and server_purged_at
// become one `now_iso` time.
void mark_message_server_purged(Db& db, const std::string& id);
// "sync_cursor" back to "0" when the store holds no message but the cursor is positive.
void heal_impossible_cursor(Db& db);
std::optional<std::string> get_from_email(Db& db, const std::string& id);

// The text after the last ":" read as an unsigned 32-bit decimal (optional "+"); none
// when it does not read.
std::optional<std::uint32_t> uid_of(std::string_view message_id);

}  // namespace store
