// The compiled-in SQLCipher on a real file: raw-key encryption and the features the store
// relies on (FTS5, JSON functions, UPSERT, foreign keys on by default).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// In SQLCipher's `x'...'` form the 64 hex digits are the 32-byte key itself, with no derivation
// from a passphrase.
const char* kKey = "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";
// Differs from kKey in the first digit only.
const char* kWrongKey = "PRAGMA key = \"x'0DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";

class SqlCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("qv-sqlcipher-" + std::to_string(::getpid()) + ".db");
    fs::remove(path_);
  }
  // The connection is closed before its files are removed; removing a file that is not there is no
  // error.
  void TearDown() override {
    if (db_) sqlite3_close(db_);
    fs::remove(path_);
    fs::remove(path_.string() + "-wal");
    fs::remove(path_.string() + "-shm");
  }
  // The key has to be the first statement on a connection. SQLCipher tests it only when a page is
  // read, so this succeeds with a wrong key too.
  void open(const char* key) {
    if (db_) sqlite3_close(db_);
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_, key, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Gives the first column of the first row, or an empty string for no row or NULL. The text is
  // copied before sqlite3_finalize invalidates it.
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
  fs::path path_;
  sqlite3* db_ = nullptr;
};

TEST_F(SqlCipher, EncryptsWithRawKeyAndRefusesWrongKey) {
  open(kKey);
  EXPECT_FALSE(scalar("PRAGMA cipher_version").empty());
  ASSERT_EQ(exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES('hello')"), SQLITE_OK);
  // Closing the last connection moves the write-ahead log into the file read next. The null keeps
  // open() and TearDown from closing twice.
  sqlite3_close(db_);
  db_ = nullptr;

  char head[16] = {};
  std::ifstream(path_, std::ios::binary).read(head, 16);
  // The header is 15 characters and a NUL, hence the explicit 16.
  EXPECT_NE(std::string(head, 16), std::string("SQLite format 3\0", 16));

  open(kWrongKey);
  EXPECT_EQ(exec("SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
  open(kKey);
  EXPECT_EQ(scalar("SELECT x FROM t"), "hello");
}

TEST_F(SqlCipher, StoreFeaturesWork) {
  open(kKey);
  ASSERT_EQ(exec("CREATE VIRTUAL TABLE f USING fts5(subject, body);"
                 "INSERT INTO f VALUES('quarterly report', 'numbers attached'), ('lunch', 'see you');"),
            SQLITE_OK);
  EXPECT_EQ(scalar("SELECT subject FROM f WHERE f MATCH 'report'"), "quarterly report");
  EXPECT_EQ(scalar("SELECT json_extract('{\"a\":{\"b\":7}}', '$.a.b')"), "7");

  ASSERT_EQ(exec("CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT);"
                 "INSERT INTO kv VALUES('a','1') ON CONFLICT(k) DO UPDATE SET v=excluded.v;"
                 "INSERT INTO kv VALUES('a','2') ON CONFLICT(k) DO UPDATE SET v=excluded.v;"),
            SQLITE_OK);
  EXPECT_EQ(scalar("SELECT v FROM kv WHERE k='a'"), "2");

  // Nothing here switched foreign keys on, so this is the built-in default.
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
  ASSERT_EQ(exec("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER REFERENCES p(id))"), SQLITE_OK);
  EXPECT_EQ(exec("INSERT INTO c VALUES(99)"), SQLITE_CONSTRAINT);
}

}  // namespace
