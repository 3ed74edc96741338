// The chat board mirror: upserts and their conflict rules, listing orders, read state,
// deletion and pruning with their records, and the attachment cache.
#include "store/offline_fixture.h"
#include "store/boards.h"
#include "store/deletion_log.h"

namespace {

using offline_test::StoreFixture;

// Drives the board functions on the store supplied by StoreFixture and reads the outcome back
// through listings, ids, JSON and the deletion log. The two row builders fill in fixed defaults,
// so a test spells out little more than the fields it is about. Messages and attachments are often
// stored without their parent row, because the functions accept that and deletion has to cope with
// it. The closing tests use no store: they read JSON into the row structs and compare exact error
// texts.
store::BoardRow board(std::string id, std::string created, std::optional<std::string> last = std::nullopt,
                      std::int64_t unread = 0) {
  return {std::move(id), "label", "active", std::move(created), std::move(last), unread, "[]"};
}

// Values are matched by position, so this list must follow the field order of BoardMessageRow. The
// defaults are a message from someone else, with a good signature and no read receipt.
store::BoardMessageRow message(std::string id, std::string board_id, std::string created, bool read = false) {
  return {std::move(id), std::move(board_id), "alice", false, "claimed", std::move(created), read, "hello",
          std::nullopt, "[]", std::nullopt, "good"};
}

std::vector<std::string> ids_of(const std::vector<store::BoardRow>& v) {
  std::vector<std::string> out;
  for (auto& b : v) out.push_back(b.id);
  return out;
}

class Boards : public StoreFixture {
 protected:
  // A table name cannot be a bound parameter in SQL, so it is joined into the text; callers pass
  // literals.
  std::int64_t count(const char* table) { return db().query_int(std::string("SELECT count(*) FROM ") + table); }
};

TEST_F(Boards, EmptyStore) {
  EXPECT_TRUE(store::list_boards(db()).empty());
  EXPECT_EQ(store::board_unread_total(db()), 0);
}

TEST_F(Boards, UpsertKeepsCreatedAtAndReplacesTheRest) {
  store::upsert_board(db(), board("b", "2024-01-01", "2024-02-01", 3));
  auto again = board("b", "2030-01-01", std::nullopt, 5);
  // Null here is a value to store, not a request to keep the old one: the label and the last
  // message time are both cleared.
  again.label = std::nullopt;
  again.state = "left";
  again.members_json = R"([{"u":"x"}])";
  store::upsert_board(db(), again);
  auto list = store::list_boards(db());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].created_at, "2024-01-01");
  EXPECT_EQ(list[0].label, std::nullopt);
  EXPECT_EQ(list[0].last_message_at, std::nullopt);
  EXPECT_EQ(list[0].state, "left");
  EXPECT_EQ(list[0].unread, 5);
  EXPECT_EQ(list[0].members_json, R"([{"u":"x"}])");
  // The unread count is replaced, not added up: 3 followed by 5 gives 5.
  EXPECT_EQ(store::board_unread_total(db()), 5);
}

TEST_F(Boards, ListingOrdersByLastMessageElseCreation) {
  store::upsert_board(db(), board("march-quiet", "2024-03-01"));
  store::upsert_board(db(), board("jan-busy", "2024-01-01", "2024-06-01"));
  store::upsert_board(db(), board("old", "2023-01-01"));
  // Newest first: jan-busy sorts by its last message in June, ahead of march-quiet, which has no
  // message and falls back to its creation in March.
  EXPECT_EQ(ids_of(store::list_boards(db())), (std::vector<std::string>{"jan-busy", "march-quiet", "old"}));
  // the kept creation time also decides the order
  store::upsert_board(db(), board("old", "2099-01-01"));
  // The new 2099 date is dropped in favour of the stored 2023 one. Had it been taken over, this
  // board would be first.
  EXPECT_EQ(ids_of(store::list_boards(db())).back(), "old");
}

TEST_F(Boards, JsonHasEveryKeyWithNulls) {
  auto b = board("b", "c");
  b.label = std::nullopt;
  // Absent optional values must appear as null keys rather than be left out.
  EXPECT_EQ(store::to_json(b), (nlohmann::ordered_json{{"id", "b"}, {"label", nullptr}, {"state", "active"}, {"createdAt", "c"},
                                               {"lastMessageAt", nullptr}, {"unread", 0}, {"membersJson", "[]"}}));
  auto m = store::to_json(message("m", "b", "t"));
  EXPECT_EQ(m.size(), 12u);
  EXPECT_TRUE(m["forwardedFrom"].is_null());
  EXPECT_TRUE(m["readByJson"].is_null());
  EXPECT_EQ(m["isRead"], false);
  EXPECT_EQ(m["sigStatus"], "good");
}

TEST_F(Boards, MessageUpsertChangesOnlyReadStateAndReceipt) {
  store::upsert_board(db(), board("b1", "t"));
  store::upsert_board_message(db(), message("m", "b1", "2024-01-01T00:00:00Z", true));
  // Same id, but a different board and content: this sets up the conflict between a stored message
  // and a later copy.
  auto changed = message("m", "b2", "2030", false);
  changed.body = "edited";
  changed.sender = "mallory";
  changed.sig_status = "failed";
  changed.attachments_json = R"([{"id":"a"}])";
  changed.read_by_json = R"({"bob":"t"})";
  store::upsert_board_message(db(), changed);
  // The later copy cannot move the message; its board is fixed by the first insert.
  EXPECT_TRUE(store::list_board_messages(db(), "b2").empty());
  auto list = store::list_board_messages(db(), "b1");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].body, "hello");
  EXPECT_EQ(list[0].sender, "alice");
  EXPECT_EQ(list[0].sig_status, "good");
  EXPECT_EQ(list[0].attachments_json, "[]");
  EXPECT_EQ(list[0].created_at, "2024-01-01T00:00:00Z");
  // The read flag follows the latest copy in both directions, so a read message can become unread.
  EXPECT_FALSE(list[0].is_read);  // unread again
  EXPECT_EQ(list[0].read_by_json, R"({"bob":"t"})");
}

TEST_F(Boards, MessagesListOldestFirstThenById) {
  store::upsert_board_message(db(), message("z", "b", "2024-01-02"));
  store::upsert_board_message(db(), message("b", "b", "2024-01-01"));
  store::upsert_board_message(db(), message("a", "b", "2024-01-02"));
  store::upsert_board_message(db(), message("other", "c", "2024-01-01"));
  std::vector<std::string> ids;
  for (auto& m : store::list_board_messages(db(), "b")) ids.push_back(m.id);
  // Messages a and z share a time, so the id decides between them, although z was inserted first.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "z"}));
  auto got = store::board_message_ids(db(), "b");
  // Sorted here so that the test does not depend on the order in which the ids are returned.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "z"}));
}

TEST_F(Boards, StatusUpdateSetsAndClearsTheReceipt) {
  store::upsert_board_message(db(), message("m", "b", "t"));
  store::set_board_message_status(db(), "m", true, std::string(R"(["x"])"));
  EXPECT_EQ(store::list_board_messages(db(), "b")[0].read_by_json, R"(["x"])");
  EXPECT_TRUE(store::list_board_messages(db(), "b")[0].is_read);
  // Passing nullopt erases the stored receipt instead of leaving it alone.
  store::set_board_message_status(db(), "m", false, std::nullopt);
  EXPECT_EQ(store::list_board_messages(db(), "b")[0].read_by_json, std::nullopt);
  // An unknown id is neither an error nor an insert: the count below stays at one.
  store::set_board_message_status(db(), "unknown", true, std::nullopt);
  EXPECT_EQ(count("board_messages"), 1);
}

TEST_F(Boards, MarkReadCoversOwnMessagesAndZeroesUnread) {
  // The unread number is a stored field, not a count of message rows: this board says 4 but gets
  // only two messages.
  store::upsert_board(db(), board("b", "t", std::nullopt, 4));
  store::upsert_board(db(), board("other", "t", std::nullopt, 2));
  auto own = message("m1", "b", "t");
  own.mine = true;
  store::upsert_board_message(db(), own);
  store::upsert_board_message(db(), message("m2", "b", "t"));
  store::upsert_board_message(db(), message("m3", "other", "t"));
  store::mark_board_read(db(), "b");
  for (auto& m : store::list_board_messages(db(), "b")) EXPECT_TRUE(m.is_read) << m.id;
  EXPECT_FALSE(store::list_board_messages(db(), "other")[0].is_read);
  // The total falls from 6 to 2, since only the count of board b is zeroed.
  EXPECT_EQ(store::board_unread_total(db()), 2);
  store::mark_board_read(db(), "unknown");
  EXPECT_EQ(store::board_unread_total(db()), 2);
}

TEST_F(Boards, DeleteTakesMessagesAndAttachmentsAndLogsOneRow) {
  store::upsert_board(db(), board("b", "t"));
  store::upsert_board_message(db(), message("m", "b", "t"));
  // An attachment is tied to a message, not to a board, so deleting the board has to reach it
  // through m.
  store::put_board_attachment(db(), "att", "m", "f.txt", "text/plain", {1, 2, 3});
  store::put_board_attachment(db(), "loose", "no-such-message", "g", "x/y", {9});
  store::delete_board(db(), "b", store::DeletionReason::UserAction);
  EXPECT_EQ(count("boards"), 0);
  EXPECT_EQ(count("board_messages"), 0);
  EXPECT_FALSE(store::get_board_attachment(db(), "att"));
  // Its message id matches no message of the deleted board, so this attachment survives.
  ASSERT_TRUE(store::get_board_attachment(db(), "loose"));
  auto log = store::recent_deletions(db(), 10);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "board");
  // The record counts boards only. The message and attachment that went with it are not included,
  // and the detail holds the board id.
  EXPECT_EQ(log[0].rows, 1);
  EXPECT_EQ(log[0].reason, "user_action");
  EXPECT_EQ(log[0].detail, "b");
}

TEST_F(Boards, DeleteOfAnUnknownBoardRemovesOrphanMessagesButLogsNothing) {
  store::upsert_board_message(db(), message("m", "ghost", "t"));
  store::delete_board(db(), "ghost", store::DeletionReason::UserAction);
  EXPECT_EQ(count("board_messages"), 0);
  // No board row was removed, so the count is zero and no record is written, even though a message
  // was deleted.
  EXPECT_EQ(count("deletion_log"), 0);
}

TEST_F(Boards, PruneDeletesUnlistedBoardsByExactId) {
  store::upsert_board(db(), board("keep", "t"));
  // Differs from the listed "drop" only in case, so it must be pruned.
  store::upsert_board(db(), board("Drop", "t"));
  store::upsert_board(db(), board("gone", "t"));
  store::upsert_board_message(db(), message("m1", "gone", "t"));
  store::upsert_board_message(db(), message("orphan", "never-stored", "t"));
  store::put_board_attachment(db(), "a1", "m1", "f", "m", {1});
  // The list names what to keep. Repeated ids and ids without a stored board have no effect.
  store::prune_boards(db(), {"keep", "drop", "keep", "unknown"});
  EXPECT_EQ(ids_of(store::list_boards(db())), (std::vector<std::string>{"keep"}));
  // Pruning goes by stored boards, so a message whose board was never stored is left in place.
  EXPECT_EQ(store::board_message_ids(db(), "never-stored"), (std::vector<std::string>{"orphan"}));
  EXPECT_FALSE(store::get_board_attachment(db(), "a1"));
  auto log = store::recent_deletions(db(), 10);
  // One record per pruned board, here for Drop and gone, rather than a single one with a count of
  // 2.
  ASSERT_EQ(log.size(), 2u);
  for (auto& r : log) {
    EXPECT_EQ(r.what, "board");
    EXPECT_EQ(r.reason, "authoritative_prune");
    EXPECT_EQ(r.rows, 1);
  }
}

TEST_F(Boards, PruneStopsAtTheFirstFailingDeletion) {
  for (auto id : {"a", "b", "c"}) store::upsert_board(db(), board(id, "t"));
  // The trigger makes deletion fail for board b alone, so the others show how far pruning got.
  db().exec("CREATE TEMP TRIGGER boom BEFORE DELETE ON boards WHEN OLD.id = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'board b is stuck'); END");
  // An empty keep list selects every board for deletion, and the trigger's message reaches the
  // caller unchanged.
  EXPECT_EQ(error_of([&] { store::prune_boards(db(), {}); }), "board b is stuck");
  auto left = ids_of(store::list_boards(db()));
  EXPECT_NE(std::find(left.begin(), left.end(), "b"), left.end());
  EXPECT_LT(left.size(), 3u);  // the boards before it in read order stay deleted
  // The failure must not leave a transaction open on the connection.
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(Boards, AttachmentCacheIsFirstWins) {
  store::put_board_attachment(db(), "a", "m", "first.png", "image/png", {1, 2});
  // A second put under a known id changes nothing: name, type and content stay those of the first,
  // and no error is raised.
  store::put_board_attachment(db(), "a", "m2", "second.gif", "image/gif", {3, 4, 5});
  auto got = store::get_board_attachment(db(), "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->filename, "first.png");
  EXPECT_EQ(got->mime, "image/png");
  EXPECT_EQ(got->content, (std::vector<std::uint8_t>{1, 2}));
  // The stored size belongs to the content that was kept, 2 bytes and not 3.
  EXPECT_EQ(db().query_int("SELECT size FROM board_attachments WHERE id='a'"), 2);
  EXPECT_FALSE(store::get_board_attachment(db(), "never"));
}

TEST(BoardRecords, ReadFromObjectOrArray) {
  // In the object form, missing optional fields read as nullopt and unknown keys such as extra are
  // ignored.
  auto obj = nlohmann::ordered_json::parse(
      R"({"id":"b","state":"active","createdAt":"c","unread":2,"membersJson":"[]","extra":1})");
  auto b = util::json::read<store::BoardRow>(obj);
  EXPECT_EQ(b.id, "b");
  EXPECT_EQ(b.label, std::nullopt);
  EXPECT_EQ(b.unread, 2);
  // The array form goes by position, so each element must stand in field order and an absent
  // optional needs an explicit null.
  auto arr = nlohmann::ordered_json::parse(R"(["b","L","left","c",null,3,"[]"])");
  auto a = util::json::read<store::BoardRow>(arr);
  EXPECT_EQ(a.label, "L");
  EXPECT_EQ(a.state, "left");
  EXPECT_EQ(a.unread, 3);
  auto m = util::json::read<store::BoardMessageRow>(nlohmann::ordered_json::parse(
      R"(["m","b","s",true,"d","c",false,"body",null,"[]",null,"none"])"));
  EXPECT_TRUE(m.mine);
  EXPECT_EQ(m.body, "body");
}

TEST(BoardRecords, RefusalsNameTheProblem) {
  // Returns the error text, or "accepted" if the read succeeds, so a missing refusal shows up as a
  // plain text mismatch. Only util::Error is caught.
  auto err = [](const char* text, bool message_record) {
    try {
      auto v = nlohmann::ordered_json::parse(text);
      if (message_record) util::json::read<store::BoardMessageRow>(v);
      else util::json::read<store::BoardRow>(v);
    } catch (const util::Error& e) {
      return e.outer();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(err(R"("b")", false), R"(invalid type: string "b", expected struct BoardRow)");
  EXPECT_EQ(err("7", true), "invalid type: integer `7`, expected struct BoardMessageRow");
  // The label and last message time are missing too, but they are optional; unread is the first
  // required field not found.
  EXPECT_EQ(err(R"({"id":"b","state":"a","createdAt":"c","membersJson":"[]"})", false), "missing field `unread`");
  // A fraction is refused, not truncated to 1.
  EXPECT_EQ(err(R"({"id":"b","state":"a","createdAt":"c","unread":1.5,"membersJson":"[]"})", false),
            "invalid type: floating point `1.5`, expected i64");
  // Arrays must have exactly seven elements for a board. Too few and too many are refused with
  // different texts.
  EXPECT_EQ(err(R"(["b"])", false), "invalid length 1, expected struct BoardRow with 7 elements");
  EXPECT_EQ(err(R"(["b","L","left","c",null,3,"[]",0])", false), "invalid length 8, expected fewer elements in array");
  // The number 1 is not taken as true; only a JSON boolean will do.
  EXPECT_EQ(err(R"({"id":"m","boardId":"b","sender":"s","mine":1,"date":"d","createdAt":"c","isRead":false,)"
                R"("body":"x","attachmentsJson":"[]","sigStatus":"none"})", true),
            "invalid type: integer `1`, expected a boolean");
}

}  // namespace
