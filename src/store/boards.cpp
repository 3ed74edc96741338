/*
 * Stores boards, their messages and cached attachment bytes in three tables, and converts board
 * and message rows to and from JSON. Rows are built by position, so the column lists, the bind
 * order and the field order of the structs have to agree. Because nothing in the schema ties the
 * tables together, whatever removes a board has to clear the dependent rows itself, and pruning
 * goes through the same deletion for that reason. The upserts differ on conflict: a board takes
 * nearly all incoming values, a message very few, an attachment none.
 */
#include "store/boards.h"

namespace store {

namespace {

// A default-constructed ordered_json is null, so an absent optional becomes an explicit null and
// stays distinct from an empty string.
nlohmann::ordered_json opt_json(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); }

// list_boards reads these by index, so a column added or moved here shifts the indexes there.
// upsert_board spells out its own list, which has to be changed along with this one.
constexpr const char* kBoardColumns = "id,label,state,created_at,last_message_at,unread,members_json";
// One list serves both the SELECT in list_board_messages and the INSERT in upsert_board_message. A
// change of order must be made in the indexes of the first and the bind_all arguments of the
// second.
constexpr const char* kMessageColumns =
    "id,board_id,sender,mine,date,created_at,is_read,body,forwarded_from,attachments_json,read_by_json,sig_status";

}  // namespace

nlohmann::ordered_json to_json(const BoardRow& b) {
  nlohmann::ordered_json j;
  j["id"] = b.id;
  j["label"] = opt_json(b.label);
  j["state"] = b.state;
  j["createdAt"] = b.created_at;
  j["lastMessageAt"] = opt_json(b.last_message_at);
  j["unread"] = b.unread;
  j["membersJson"] = b.members_json;
  return j;
}

nlohmann::ordered_json to_json(const BoardMessageRow& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["boardId"] = m.board_id;
  j["sender"] = m.sender;
  j["mine"] = m.mine;
  j["date"] = m.date;
  j["createdAt"] = m.created_at;
  j["isRead"] = m.is_read;
  j["body"] = m.body;
  j["forwardedFrom"] = opt_json(m.forwarded_from);
  j["attachmentsJson"] = m.attachments_json;
  j["readByJson"] = opt_json(m.read_by_json);
  j["sigStatus"] = m.sig_status;
  return j;
}

std::vector<BoardRow> list_boards(Db& db) {
  // A board without messages competes with its creation time: one created on 2025-03-02 comes
  // before one whose last message dates from 2025-03-01. Boards with equal times have no fixed
  // order, as there is no second sort key.
  auto st = db.prepare(std::string("SELECT ") + kBoardColumns +
                       " FROM boards ORDER BY COALESCE(last_message_at, created_at) DESC");
  std::vector<BoardRow> out;
  while (st.step()) {
    out.push_back({st.text(0), st.opt_text(1), st.text(2), st.text(3), st.opt_text(4), st.integer(5), st.text(6)});
  }
  return out;
}

void upsert_board(Db& db, const BoardRow& b) {
  // The incoming row replaces the stored one as a whole, so a caller that passes no label or an
  // outdated unread count overwrites the stored value with it.
  db.run(
      "INSERT INTO boards(id,label,state,created_at,last_message_at,unread,members_json) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET label=excluded.label, state=excluded.state, "
      "last_message_at=excluded.last_message_at, unread=excluded.unread, members_json=excluded.members_json",
      b.id, b.label, b.state, b.created_at, b.last_message_at, b.unread, b.members_json);
}

void delete_board(Db& db, std::string_view id, DeletionReason reason) {
  // Attachments go first because they are found through board_messages; with the messages already
  // gone the subquery would match nothing and the cached content would stay behind. The log entry
  // is written inside the same transaction, so it is kept or rolled back together with the
  // deletion.
  db.transaction([&] {
    db.run(
        "DELETE FROM board_attachments WHERE board_message_id IN "
        "(SELECT id FROM board_messages WHERE board_id=?1)",
        id);
    db.run("DELETE FROM board_messages WHERE board_id=?1", id);
    // Zero when the board has no row. Messages that name this id have still been deleted by then,
    // since the statements above do not look at the boards table.
    std::int64_t n = db.run("DELETE FROM boards WHERE id=?1", id);
    log_deletion(db, "board", n, reason, id);
  });
}

// An empty keep_ids deletes every board. Each stored id is compared with the list one by one, so
// the work grows with stored boards times kept ids.
void prune_boards(Db& db, const std::vector<std::string>& keep_ids) {
  std::vector<std::string> stored;
  {
    // The ids are copied out and the inner scope ends the SELECT before the first deletion, so no
    // open cursor walks the table while delete_board changes it.
    auto st = db.prepare("SELECT id FROM boards");
    while (st.step()) stored.push_back(st.text(0));
  }
  for (const auto& id : stored) {
    bool keep = false;
    for (const auto& k : keep_ids) {
      if (k == id) {
        keep = true;
        break;
      }
    }
    if (!keep) delete_board(db, id, DeletionReason::AuthoritativePrune);
  }
}

std::vector<BoardMessageRow> list_board_messages(Db& db, std::string_view board_id) {
  // The id breaks ties, so messages stored at the same time keep the same order on every call.
  auto st = db.prepare(std::string("SELECT ") + kMessageColumns +
                       " FROM board_messages WHERE board_id=?1 ORDER BY created_at ASC, id ASC");
  st.bind(1, board_id);
  std::vector<BoardMessageRow> out;
  while (st.step()) {
    // The values fill BoardMessageRow in declaration order; columns 3 and 6 are stored as integers
    // and any non-zero value reads as true.
    out.push_back({st.text(0), st.text(1), st.text(2), st.integer(3) != 0, st.text(4), st.text(5),
                   st.integer(6) != 0, st.text(7), st.opt_text(8), st.text(9), st.opt_text(10), st.text(11)});
  }
  return out;
}

void upsert_board_message(Db& db, const BoardMessageRow& m) {
  // A stored message keeps its board, body, sender and signature verdict: only the read
  // state and the receipt are the service's live state.
  auto st = db.prepare(std::string("INSERT INTO board_messages(") + kMessageColumns +
                       ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12) ON CONFLICT(id) DO UPDATE SET "
                       "is_read=excluded.is_read, read_by_json=excluded.read_by_json");
  // The argument order follows kMessageColumns from ?1 to ?12. When the id already exists, only
  // is_read and read_by_json reach the row and the other bound values have no effect.
  st.bind_all(m.id, m.board_id, m.sender, m.mine, m.date, m.created_at, m.is_read, m.body, m.forwarded_from,
              m.attachments_json, m.read_by_json, m.sig_status);
  st.run();
}

void set_board_message_status(Db& db, std::string_view id, bool is_read,
                              const std::optional<std::string>& read_by_json) {
  // An id that is not stored matches no row and is not reported. The board's own unread count is
  // left as it is, so a caller that needs it changed must store it separately.
  db.run("UPDATE board_messages SET is_read=?2, read_by_json=?3 WHERE id=?1", id, is_read, read_by_json);
}

std::vector<std::string> board_message_ids(Db& db, std::string_view board_id) {
  auto st = db.prepare("SELECT id FROM board_messages WHERE board_id=?1");
  st.bind(1, board_id);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

void mark_board_read(Db& db, std::string_view board_id) {
  // One transaction keeps the message flags and the board's counter in step: either both show the
  // board as read or neither does.
  db.transaction([&] {
    db.run("UPDATE board_messages SET is_read=1 WHERE board_id=?1", board_id);
    db.run("UPDATE boards SET unread=0 WHERE id=?1", board_id);
  });
}

// SUM over an empty table is NULL, which COALESCE turns into 0. Boards in every state count, as
// there is no filter on it.
std::int64_t board_unread_total(Db& db) { return db.query_int("SELECT COALESCE(SUM(unread),0) FROM boards"); }

void put_board_attachment(Db& db, std::string_view id, std::string_view board_message_id, std::string_view filename,
                          std::string_view mime, const std::vector<std::uint8_t>& content) {
  // The stored size is taken from the content itself, so on a new row the two agree.
  db.run(
      "INSERT INTO board_attachments(id,board_message_id,filename,mime,size,content) VALUES(?1,?2,?3,?4,?5,?6) "
      "ON CONFLICT(id) DO NOTHING",
      id, board_message_id, filename, mime, static_cast<std::int64_t>(content.size()), blob(content));
}

std::optional<BoardAttachment> get_board_attachment(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT filename,mime,content FROM board_attachments WHERE id=?1");
  st.bind(1, id);
  // None means that no row has this id; a cached attachment with empty content still comes back as
  // a value.
  if (!st.step()) return std::nullopt;
  return BoardAttachment{st.text(0), st.text(1), st.blob(2)};
}

// The keys are the ones in json_fields and to_json; a renamed key has to change in all three
// places or a row no longer survives the round trip.
BoardRow BoardRow::from_json(const util::json::Object& o) {
  BoardRow b;
  b.id = o.get<std::string>("id");
  b.label = o.get<std::optional<std::string>>("label");
  b.state = o.get<std::string>("state");
  b.created_at = o.get<std::string>("createdAt");
  b.last_message_at = o.get<std::optional<std::string>>("lastMessageAt");
  b.unread = o.get<std::int64_t>("unread");
  b.members_json = o.get<std::string>("membersJson");
  return b;
}

BoardMessageRow BoardMessageRow::from_json(const util::json::Object& o) {
  BoardMessageRow m;
  m.id = o.get<std::string>("id");
  m.board_id = o.get<std::string>("boardId");
  m.sender = o.get<std::string>("sender");
  m.mine = o.get<bool>("mine");
  m.date = o.get<std::string>("date");
  m.created_at = o.get<std::string>("createdAt");
  m.is_read = o.get<bool>("isRead");
  m.body = o.get<std::string>("body");
  m.forwarded_from = o.get<std::optional<std::string>>("forwardedFrom");
  m.attachments_json = o.get<std::string>("attachmentsJson");
  m.read_by_json = o.get<std::optional<std::string>>("readByJson");
  m.sig_status = o.get<std::string>("sigStatus");
  return m;
}

}  // namespace store
