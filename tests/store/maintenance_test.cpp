// Settings, deletion log, integrity check, repair and usage report on a real store.
#include <gtest/gtest.h>

#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/maintenance.h"
#include "store/open.h"
#include "store_test_util.h"

namespace {

using store_test::TempDir;

// Every test starts from a new fixture holding a database file in its own TempDir and a clock
// scope set to 1700000000. Two accounts are seeded, and only account a gets an inbox, which is
// what separates a repairable orphan from a stuck one. Tests call the store functions on the
// shared db_ handle, and use raw SQL to build states such as a dropped log table or a stray search
// entry. Results are read back through returned structs, exact JSON text and direct queries.
class Maintenance : public ::testing::Test {
 protected:
  // The clock scope is a member initialiser, so it is already in place when the body opens and
  // seeds the store.
  Maintenance() : clock_(1700000000) {
    auto key = store_test::test_key();
    db_ = store::open(dir_ / "s.db", key);
    store::ensure_quorvelle_account(db_);
    db_.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('a','A','a@x','quorvelle'), "
             "('b','B','b@x','quorvelle');"
             "INSERT INTO folders(id,account_id,name,glyph) VALUES ('a:inbox','a','Inbox','inbox');");
  }
  // A null body is stored as SQL NULL, not as empty text. The folder id may name a folder that
  // does not exist, which is how tests create orphans.
  void add_message(const std::string& id, const std::string& account, const std::string& folder,
                   const char* body = nullptr) {
    db_.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,body_plaintext) "
            "VALUES(?1,?2,?3,'1','f@x','subject',?4)",
            id, account, folder, body ? std::optional<std::string>(body) : std::nullopt);
  }
  // Declared first and so destroyed last: the database handle below is gone before the directory
  // object is.
  TempDir dir_;
  test_clock::Scope<> clock_;
  store::Db db_;
};

TEST_F(Maintenance, KeyValueSettings) {
  EXPECT_EQ(store::get_kv(db_, "never"), std::nullopt);
  store::set_kv(db_, "theme", "dark");
  EXPECT_EQ(store::get_kv(db_, "theme"), "dark");
  store::set_kv(db_, "theme", "light");
  EXPECT_EQ(store::get_kv(db_, "theme"), "light");
  // The second write replaced the value under the same key, so two calls leave one row.
  EXPECT_EQ(db_.query_int("SELECT count(*) FROM kv WHERE key='theme'"), 1);
  // An empty string is a stored value. It reads back as "" and not as nullopt, which is kept for
  // keys that were never set.
  store::set_kv(db_, "empty", "");
  EXPECT_EQ(store::get_kv(db_, "empty"), "");
  // Keys and values are data, never SQL.
  store::set_kv(db_, "k'); DROP TABLE kv; --", "v");
  EXPECT_EQ(store::get_kv(db_, "k'); DROP TABLE kv; --"), "v");
}

TEST_F(Maintenance, DeletionLogRecordsBulkDeletions) {
  // A count of zero writes no record, so callers can log unconditionally after a deletion.
  store::log_deletion(db_, "message", 0, store::DeletionReason::UserAction, "nothing removed");
  EXPECT_TRUE(store::recent_deletions(db_, 50).empty());
  store::log_deletion(db_, "message", 3, store::DeletionReason::AuthoritativePrune, "in folder x");
  store::log_deletion(db_, "folder", 1, store::DeletionReason::MailboxLocked, "x");
  auto all = store::recent_deletions(db_, 50);
  ASSERT_EQ(all.size(), 2u);
  // Same second: the order of writing still shows through the id.
  EXPECT_EQ(all[0].what, "folder");
  EXPECT_EQ(all[0].reason, "mailbox_locked");
  EXPECT_EQ(all[1].rows, 3);
  EXPECT_EQ(all[1].reason, "authoritative_prune");
  EXPECT_EQ(all[1].at, "1700000000");
  EXPECT_EQ(store::to_json(all[1]).dump(),
            R"({"at":"1700000000","what":"message","rows":3,"reason":"authoritative_prune","detail":"in folder x"})");
  // Zero returns no records, while a negative limit returns all of them, matching SQLite's rule
  // for LIMIT.
  EXPECT_TRUE(store::recent_deletions(db_, 0).empty());
  EXPECT_EQ(store::recent_deletions(db_, -1).size(), 2u);
  EXPECT_EQ(store::recent_deletions(db_, 1).size(), 1u);
}

// The record is written on the caller's connection inside its transaction, so it vanishes together
// with the deletions it describes.
TEST_F(Maintenance, DeletionRecordGoesWithARolledBackTransaction) {
  EXPECT_THROW(db_.transaction([&] {
    store::log_deletion(db_, "message", 2, store::DeletionReason::UserAction, "x");
    throw util::Error("caller failed");
  }),
               util::Error);
  EXPECT_TRUE(store::recent_deletions(db_, 50).empty());
}

// Logging is best effort: with its table gone the call must still return normally. The test has no
// expectation because an escaping exception would fail it.
TEST_F(Maintenance, FailingRecordIsSilent) {
  db_.exec("DROP TABLE deletion_log");
  store::log_deletion(db_, "message", 2, store::DeletionReason::UserAction, "x");  // no throw
}

TEST_F(Maintenance, ReasonWords) {
  using R = store::DeletionReason;
  const std::pair<R, const char*> words[] = {{R::UserAction, "user_action"},
                                             {R::ServerTombstone, "server_tombstone"},
                                             {R::AuthoritativePrune, "authoritative_prune"},
                                             {R::Replace, "replace"},
                                             {R::Rebuild, "rebuild"},
                                             {R::MailboxLocked, "mailbox_locked"},
                                             {R::ShareLeft, "share_left"}};
  for (auto [r, w] : words) EXPECT_STREQ(store::reason_word(r), w);
}

TEST_F(Maintenance, HealthyStoreChecksOk) {
  add_message("m1", "a", "a:inbox", "hello");
  auto r = store::check_integrity(db_);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.detail, "ok");
  EXPECT_EQ(r.orphan_rows, 0);
  EXPECT_TRUE(r.search_index_ok);
  // Comparing the dumped text pins key names and their order, not just the values.
  EXPECT_EQ(store::to_json(r).dump(), R"({"ok":true,"detail":"ok","orphanRows":0,"searchIndexOk":true})");
  // Repair of a healthy store moves nothing and still resets the cursor.
  store::set_kv(db_, "sync_cursor", "77");
  EXPECT_EQ(store::repair_store(db_), 0);
  EXPECT_EQ(store::get_kv(db_, "sync_cursor"), "0");
}

TEST_F(Maintenance, OrphansAndADamagedSearchIndexAreFoundAndRepaired) {
  add_message("m1", "a", "a:gone", "hello");  // account a has an inbox: movable
  add_message("m2", "b", "b:gone", "world");  // account b has none: stays an orphan
  // A stray index entry for a row that does not exist damages the index.
  db_.exec("INSERT INTO messages_fts(rowid, subject, from_name, from_email, preview, body_plaintext) "
           "VALUES (999, 'ghost', '', '', '', '')");
  auto before = store::check_integrity(db_);
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.orphan_rows, 2);
  EXPECT_FALSE(before.search_index_ok);
  // The detail text stays "ok" although the overall flag is false: orphans and search index damage
  // are reported in their own fields.
  EXPECT_EQ(before.detail, "ok");

  // The result counts moved messages. Only m1 has an inbox in its account to go to, so two orphans
  // give 1 and m2 remains.
  EXPECT_EQ(store::repair_store(db_), 1);
  EXPECT_EQ(db_.query_opt_text("SELECT folder_id FROM messages WHERE id='m1'"), "a:inbox");
  auto after = store::check_integrity(db_);
  EXPECT_TRUE(after.search_index_ok);
  EXPECT_EQ(after.orphan_rows, 1);
  // A sound search index is not enough: one remaining orphan keeps the overall flag false.
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(db_.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'ghost'"), 0);

  db_.run("DELETE FROM messages WHERE id='m2'");
  // Besides removing the last orphan, the plain DELETE must leave the search index consistent, or
  // this check would fail.
  EXPECT_TRUE(store::check_integrity(db_).ok);
}

// Sums over empty tables must come out as 0, not null.
TEST_F(Maintenance, UsageOfAnEmptyStoreIsZero) {
  EXPECT_EQ(store::to_json(store::usage(db_)).dump(),
            R"({"fileBytes":0,"attachmentBytes":0,"messageBodyBytes":0,"boardBytes":0,"totalBytes":0,)"
            R"("retainedBytes":0,"retainedMessages":0,"retainedFiles":0})");
}

TEST_F(Maintenance, UsageCountsInlineAndBlobContentAndRetainedRows) {
  db_.run("INSERT INTO files(id,headers_blob,created_at,content_ciphertext) VALUES('f1','h','1',?1)",
          store::blob(std::vector<std::uint8_t>(100, 1)));
  db_.exec("INSERT INTO files(id,headers_blob,created_at,content_len,server_purged_at) "
           "VALUES('f2','h','1',5000,'2025-01-01T00:00:00+00:00')");
  add_message("m1", "a", "a:inbox", "h\xc3\xa9llo");  // five characters, six bytes
  db_.exec("INSERT INTO attachments VALUES('m1#0','m1',0,'a.bin','application/octet-stream',3,x'010203');"
           "INSERT INTO board_attachments VALUES('b1','bm','b.bin','application/octet-stream',2,x'0102');");
  auto u = store::usage(db_);
  // f1 counts by its 100 inline bytes and f2, which has no inline content, by its recorded length
  // of 5000.
  EXPECT_EQ(u.file_bytes, 5100);
  // Body size is counted in characters, so the two-byte letter adds one: 5, not 6.
  EXPECT_EQ(u.message_body_bytes, 5);
  EXPECT_EQ(u.attachment_bytes, 3);
  EXPECT_EQ(u.board_bytes, 2);
  // 5100 for files, 5 for the body, 3 for the attachment and 2 for the board make 5110.
  EXPECT_EQ(u.total_bytes, 5110);
  EXPECT_EQ(u.retained_files, 1);
  EXPECT_EQ(u.retained_bytes, 5000);
  EXPECT_EQ(u.retained_messages, 0);
  db_.exec("UPDATE messages SET server_purged_at='x' WHERE id='m1'");
  u = store::usage(db_);
  EXPECT_EQ(u.retained_messages, 1);
  // Any non-null purge mark makes the message retained. Its body adds 5 to the 5000 of f2; its
  // 3-byte attachment is not added.
  EXPECT_EQ(u.retained_bytes, 5005);
}

TEST_F(Maintenance, TransactionRollsBackOnFailure) {
  EXPECT_THROW(db_.transaction([&] {
    db_.run("INSERT INTO kv(key,value) VALUES('t','1')");
    db_.run("INSERT INTO kv(key,value) VALUES('t','2')");  // duplicate key
  }),
               util::Error);
  EXPECT_FALSE(db_.in_transaction());
  // The first insert succeeded on its own, but the duplicate after it undoes both.
  EXPECT_EQ(store::get_kv(db_, "t"), std::nullopt);
  // transaction passes on the callback's result, here the one changed row. It also shows the
  // connection is usable after the rollback.
  EXPECT_EQ(db_.transaction([&] { return db_.run("INSERT INTO kv(key,value) VALUES('t','1')"); }), 1);
  EXPECT_EQ(store::get_kv(db_, "t"), "1");
}

TEST_F(Maintenance, BlobsDirLiesBesideTheDatabase) {
  // The extension is replaced rather than extended: s.db gives s.blobs.
  EXPECT_EQ(store::blobs_dir(db_), dir_ / "s.blobs");
  auto mem = store::Db::open_memory();
  try {
    store::blobs_dir(mem);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "store has no path (in-memory)");
  }
}

}  // namespace
