// The offline mirror of the chat boards: boards, their messages with decrypted text, and a
// cache of decrypted attachment content that fills the first time an attachment is opened.
//
// The page decrypts everything during its sync and hands plain values in; the native side
// stores and returns them under the conflict rules below and derives nothing (a board's
// unread count is stored as given; only marking the board read zeroes it). The mirror is a
// cache the service can always fill again; the database's encryption protects it at rest.
// No foreign key joins the three tables: a message names its board and a cached attachment
// its message, and nothing checks that the named row exists.
//
// Callers hold the `StoreState` mutex and pass its connection. Failures throw util::Error
// whose message is the database's own text.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/deletion_log.h"
#include "util/json.h"

namespace store {

// Both records arrive from the page as an object (unknown keys ignored) or as an array of
// their values in field order.
struct BoardRow {
  static constexpr const char* json_name = "BoardRow";
  static constexpr std::array<const char*, 7> json_fields{"id", "label", "state", "createdAt", "lastMessageAt",
                                                          "unread", "membersJson"};
  static BoardRow from_json(const util::json::Object& o);

  std::string id;
  std::optional<std::string> label;  // none: the page shows its default from the members
  std::string state;                 // "active" or "left", as given
  std::string created_at;
  std::optional<std::string> last_message_at;
  std::int64_t unread = 0;
  std::string members_json;  // never parsed here
};

struct BoardMessageRow {
  static constexpr const char* json_name = "BoardMessageRow";
  static constexpr std::array<const char*, 12> json_fields{
      "id", "boardId", "sender", "mine", "date", "createdAt",
      "isRead", "body", "forwardedFrom", "attachmentsJson", "readByJson", "sigStatus"};
  static BoardMessageRow from_json(const util::json::Object& o);

  std::string id;
  std::string board_id;
  std::string sender;
  bool mine = false;
  std::string date;        // sender-claimed, for display
  std::string created_at;  // the service's storage time; orders the thread
  bool is_read = false;
  std::string body;
  std::optional<std::string> forwarded_from;
  std::string attachments_json;
  std::optional<std::string> read_by_json;
  std::string sig_status;  // "none", "good" or "failed"
};

struct BoardAttachment {
  std::string filename;
  std::string mime;
  std::vector<std::uint8_t> content;
};

// Every key present, in field order, null for an absent optional.
nlohmann::ordered_json to_json(const BoardRow& b);
nlohmann::ordered_json to_json(const BoardMessageRow& m);

// Every board, most recent activity (last message, else creation) first.
std::vector<BoardRow> list_boards(Db& db);
// Inserts the board or updates everything but created_at, which keeps its first value.
void upsert_board(Db& db, const BoardRow& b);
// Deletes one board with its messages and their cached attachments in one transaction and
// logs "board" (1 or 0 rows, the messages are not counted) with `reason`.
void delete_board(Db& db, std::string_view id, DeletionReason reason);
// Deletes every stored board whose id is not among `keep_ids` (exact bytes), each in its own
// transaction with reason authoritative_prune. The first failure stops the prune; boards
// deleted before it stay deleted.
void prune_boards(Db& db, const std::vector<std::string>& keep_ids);
// The board's messages, oldest first (created_at, then id).
std::vector<BoardMessageRow> list_board_messages(Db& db, std::string_view board_id);
// Inserts the message; an existing id only takes the incoming is_read and read_by_json.
void upsert_board_message(Db& db, const BoardMessageRow& m);
void set_board_message_status(Db& db, std::string_view id, bool is_read, const std::optional<std::string>& read_by_json);
// Ids of the board's stored messages, in no fixed order.
std::vector<std::string> board_message_ids(Db& db, std::string_view board_id);
// Marks every message of the board read (own ones included) and zeroes its unread count.
void mark_board_read(Db& db, std::string_view board_id);
std::int64_t board_unread_total(Db& db);
// Caches decrypted attachment bytes; an id already cached keeps its first content.
void put_board_attachment(Db& db, std::string_view id, std::string_view board_message_id, std::string_view filename,
                          std::string_view mime, const std::vector<std::uint8_t>& content);
std::optional<BoardAttachment> get_board_attachment(Db& db, std::string_view id);

}  // namespace store
