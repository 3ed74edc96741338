// Opening real SQLCipher files: key, encryption, schema version, placeholder mailbox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "store/kv.h"
#include "store/open.h"
#include "store/schema.h"
#include "store_test_util.h"

namespace {

using store_test::TempDir;
using store_test::test_key;

// Checks store::open on real files in a temporary directory: the version a new store reaches, that
// its content is unreadable without the key, and that the placeholder mailbox is put back as
// defined. The encryption test reads the raw file before and after an attempt with a wrong key, so
// the store has to be closed first and its log written into the main file.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreOpen, NewStoreReachesCurrentVersion) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM deletion_log"), 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM kv"), 0);
  EXPECT_EQ(db.query_opt_text("PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, FileIsEncryptedAndWrongKeyLeavesItUnchanged) {
  TempDir dir;
  auto key = test_key(1);
  {
    auto db = store::open(dir / "s.db", key);
    store::set_kv(db, "k", "v");
    // Moves the write-ahead log into the main file and empties it, so that the bytes read below
    // include the stored row.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string before = file_bytes(dir / "s.db");
  ASSERT_GE(before.size(), 16u);
  // A plain SQLite file begins with these 16 bytes. The explicit length keeps the closing zero
  // byte, which a string built from the literal alone would lose.
  EXPECT_NE(before.substr(0, 16), std::string("SQLite format 3\0", 16));

  // The system's own sqlite3 tool cannot read it either.
  if (std::filesystem::exists("/usr/bin/sqlite3")) {
    const std::string cmd = "/usr/bin/sqlite3 '" + (dir / "s.db").string() + "' 'SELECT count(*) FROM sqlite_master' "
                            ">/dev/null 2>&1";
    EXPECT_NE(std::system(cmd.c_str()), 0);
  }

  auto wrong = test_key(2);
  try {
    store::open(dir / "s.db", wrong);
    FAIL() << "opened with the wrong key";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "open encrypted database (wrong key?)");
  }
  EXPECT_EQ(file_bytes(dir / "s.db"), before);

  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(store::get_kv(db, "k"), "v");
}

TEST(StoreOpen, PlaceholderAccountIsRestored) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "s.db", key);
  store::ensure_quorvelle_account(db);
  // Changes four columns at once, so that the second call must restore existing rows and not just
  // add absent ones.
  db.run("UPDATE folders SET name='Renamed', position=9, kind='custom', unread=4 WHERE id='inbox'");
  store::ensure_quorvelle_account(db);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM accounts"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM folders WHERE account_id='quorvelle'"), 7);
  EXPECT_EQ(db.query_opt_text("SELECT name || '/' || position || '/' || kind || '/' || unread FROM folders "
                              "WHERE id='inbox'"),
            "Inbox/0/system/0");
  EXPECT_EQ(db.query_opt_text("SELECT group_concat(id || ':' || glyph, ',') FROM "
                              "(SELECT id, glyph FROM folders ORDER BY position)"),
            "inbox:inbox,unread:unread,flagged:flag,sent:sent,junk:junk,blocked:blocked,trash:trash");
}

}  // namespace
