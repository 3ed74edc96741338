// The schema at version 30 and the roads to it: a new store, old stores at 14 and at an
// intermediate version, a store from a newer build, the rebuild of stores that predate
// the numbered steps, failing steps, and the column checks.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <vector>

#include "schema_dump.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/open.h"
#include "store/schema.h"
#include "store_test_util.h"

namespace {

using store_test::dump_schema;
using store_test::SchemaDump;
using store_test::TempDir;
using store_test::test_key;

// Columns as "name" -> "TYPE|notnull|default|pk", written from the schema's definition.
using Cols = std::map<std::string, std::string>;

// Checks that stores of different ages all end at one schema, and that the steps leading there
// keep or drop the right rows. The expected description is written out by hand and compared with
// what dump_schema reads after store::open. Old stores are written through a raw keyed connection,
// which sets the key and nothing more, and are then opened the normal way. Further tests drive the
// migration runner, the column check and the table check on in-memory databases. A schema change
// has to be made in this description as well as in the steps.
SchemaDump expected_schema() {
  SchemaDump d;
  auto T = [](const char* type, int notnull = 0, const char* dflt = "NULL", int pk = 0) {
    return std::string(type) + "|" + std::to_string(notnull) + "|" + dflt + "|" + std::to_string(pk);
  };
  // The text primary keys expect NOT NULL as 0, because SQLite does not imply it for a primary key
  // of an ordinary table. It is 1 only where the definition says so or where the table has no
  // rowid.
  d.columns["accounts"] = Cols{
      {"id", T("TEXT", 0, "NULL", 1)}, {"label", T("TEXT", 1)}, {"address", T("TEXT", 1)}, {"kind", T("TEXT", 1)},
      {"server_purged_at", T("TEXT")}, {"locked", T("INTEGER", 1, "0")}, {"locked_unread", T("INTEGER", 1, "0")},
      {"shared_with", T("TEXT", 1, "''")}, {"granted_by", T("TEXT")}, {"share_json", T("TEXT")},
      {"listed", T("INTEGER", 1, "1")}, {"holder", T("TEXT")}, {"suspended", T("INTEGER", 1, "0")}};
  d.columns["folders"] = Cols{{"id", T("TEXT", 0, "NULL", 1)},
                              {"account_id", T("TEXT", 1)},
                              {"name", T("TEXT", 1)},
                              {"glyph", T("TEXT", 1)},
                              {"kind", T("TEXT", 1, "'system'")},
                              {"parent_id", T("TEXT")},
                              {"position", T("INTEGER", 1, "0")},
                              {"unread", T("INTEGER", 1, "0")}};
  d.columns["messages"] = Cols{{"id", T("TEXT", 0, "NULL", 1)},
                               {"account_id", T("TEXT", 1)},
                               {"folder_id", T("TEXT", 1)},
                               {"received_at", T("TEXT", 1)},
                               {"is_read", T("INTEGER", 1, "0")},
                               {"has_attachments", T("INTEGER", 1, "0")},
                               {"encrypted", T("INTEGER", 1, "1")},
                               {"signed_ok", T("INTEGER", 1, "0")},
                               {"sig_status", T("TEXT", 1, "'none'")},
                               {"flag", T("TEXT")},
                               {"answered", T("INTEGER", 1, "0")},
                               {"forwarded", T("INTEGER", 1, "0")},
                               {"deleted_at", T("TEXT")},
                               {"from_name", T("TEXT")},
                               {"from_email", T("TEXT", 1)},
                               {"subject", T("TEXT", 1)},
                               {"preview", T("TEXT", 1, "''")},
                               {"headers_json", T("TEXT")},
                               {"body_ciphertext", T("TEXT")},
                               {"body_plaintext", T("TEXT")},
                               {"body_html", T("TEXT")},
                               {"raw_eml", T("TEXT")},
                               {"server_purged_at", T("TEXT")}};
  // Columns of an FTS5 table have no declared type, so the type part is empty. The virtual table
  // and its shadow tables are listed as ordinary tables in sqlite_master, and so the dump contains
  // them.
  d.columns["messages_fts"] = Cols{{"subject", T("")},
                                   {"from_name", T("")},
                                   {"from_email", T("")},
                                   {"preview", T("")},
                                   {"body_plaintext", T("")}};
  // FTS5's own shadow tables of an external-content index.
  d.columns["messages_fts_data"] = Cols{{"id", T("INTEGER", 0, "NULL", 1)}, {"block", T("BLOB")}};
  // This shadow table has no rowid, so SQLite makes its key columns NOT NULL. The last number is
  // the place within the key: segid is 1 and term is 2.
  d.columns["messages_fts_idx"] = Cols{
      {"segid", T("", 1, "NULL", 1)}, {"term", T("", 1, "NULL", 2)}, {"pgno", T("")}};
  d.columns["messages_fts_docsize"] = Cols{{"id", T("INTEGER", 0, "NULL", 1)}, {"sz", T("BLOB")}};
  d.columns["messages_fts_config"] = Cols{{"k", T("", 1, "NULL", 1)}, {"v", T("")}};
  d.columns["attachments"] = Cols{{"id", T("TEXT", 0, "NULL", 1)}, {"message_id", T("TEXT", 1)},
                                  {"position", T("INTEGER", 1)},   {"filename", T("TEXT", 1)},
                                  {"mime", T("TEXT", 1)},          {"size", T("INTEGER", 1)},
                                  {"content", T("BLOB", 1)}};
  d.columns["outbox"] = Cols{{"id", T("INTEGER", 0, "NULL", 1)}, {"op_id", T("TEXT", 1)},
                             {"kind", T("TEXT", 1)},             {"payload_json", T("TEXT", 1)},
                             {"created_at", T("TEXT", 1)},       {"attempts", T("INTEGER", 1, "0")},
                             {"last_attempt_at", T("TEXT")}};
  d.columns["sync_cursors"] = Cols{{"account_id", T("TEXT", 0, "NULL", 1)}, {"cursor", T("TEXT")}};
  d.columns["kv"] = Cols{{"key", T("TEXT", 0, "NULL", 1)}, {"value", T("TEXT", 1)}};
  d.columns["external_accounts"] = Cols{
      {"id", T("TEXT", 0, "NULL", 1)}, {"label", T("TEXT", 1)},         {"email", T("TEXT", 1)},
      {"protocol", T("TEXT", 1)},      {"in_host", T("TEXT", 1)},       {"in_port", T("INTEGER", 1)},
      {"in_security", T("TEXT", 1)},   {"in_username", T("TEXT", 1)},   {"in_password", T("TEXT", 1)},
      {"smtp_host", T("TEXT", 1)},     {"smtp_port", T("INTEGER", 1)},  {"smtp_security", T("TEXT", 1)},
      {"smtp_username", T("TEXT", 1)}, {"smtp_password", T("TEXT", 1)}, {"oauth_refresh_token", T("TEXT")},
      {"tls_pinned_cert", T("BLOB")},  {"created_at", T("TEXT", 1)}};
  d.columns["external_keys"] = Cols{{"account_id", T("TEXT", 0, "NULL", 1)},
                                    {"pgp_private", T("TEXT", 1)},
                                    {"pgp_passphrase", T("TEXT", 1)},
                                    {"pgp_public", T("TEXT", 1)}};
  d.columns["contact_keys"] = Cols{{"email", T("TEXT", 0, "NULL", 1)}, {"public_key", T("TEXT", 1)}};
  d.columns["contacts"] = Cols{{"id", T("TEXT", 0, "NULL", 1)},
                               {"blob", T("TEXT", 1)},
                               {"updated_at", T("TEXT", 1)},
                               {"pending", T("INTEGER", 1, "0")}};
  d.columns["file_folders"] = Cols{{"id", T("TEXT", 0, "NULL", 1)}, {"parent_id", T("TEXT")},
                                   {"headers_blob", T("TEXT", 1)},  {"created_at", T("TEXT", 1)},
                                   {"deleted_at", T("TEXT")},       {"name", T("TEXT")},
                                   {"kind", T("TEXT")},             {"keep_offline", T("INTEGER", 1, "0")}};
  d.columns["files"] = Cols{{"id", T("TEXT", 0, "NULL", 1)},
                            {"parent_id", T("TEXT")},
                            {"headers_blob", T("TEXT", 1)},
                            {"size_bytes", T("INTEGER", 1, "0")},
                            {"created_at", T("TEXT", 1)},
                            {"deleted_at", T("TEXT")},
                            {"content_ciphertext", T("BLOB")},
                            {"server_purged_at", T("TEXT")},
                            {"version", T("INTEGER", 1, "0")},
                            {"name", T("TEXT")},
                            {"content_type", T("TEXT")},
                            {"keep_offline", T("INTEGER", 1, "0")},
                            {"content_path", T("TEXT")},
                            {"content_len", T("INTEGER")}};
  d.columns["boards"] = Cols{{"id", T("TEXT", 0, "NULL", 1)}, {"label", T("TEXT")},
                             {"state", T("TEXT", 1)},          {"created_at", T("TEXT", 1)},
                             {"last_message_at", T("TEXT")},   {"unread", T("INTEGER", 1, "0")},
                             {"members_json", T("TEXT", 1)}};
  d.columns["board_messages"] = Cols{{"id", T("TEXT", 0, "NULL", 1)},
                                     {"board_id", T("TEXT", 1)},
                                     {"sender", T("TEXT", 1)},
                                     {"mine", T("INTEGER", 1, "0")},
                                     {"date", T("TEXT", 1)},
                                     {"created_at", T("TEXT", 1)},
                                     {"is_read", T("INTEGER", 1, "0")},
                                     {"body", T("TEXT", 1)},
                                     {"forwarded_from", T("TEXT")},
                                     {"attachments_json", T("TEXT", 1, "'[]'")},
                                     {"read_by_json", T("TEXT")},
                                     {"sig_status", T("TEXT", 1, "'none'")}};
  d.columns["board_attachments"] = Cols{{"id", T("TEXT", 0, "NULL", 1)}, {"board_message_id", T("TEXT", 1)},
                                        {"filename", T("TEXT", 1)},      {"mime", T("TEXT", 1)},
                                        {"size", T("INTEGER", 1)},       {"content", T("BLOB", 1)}};
  d.columns["deletion_log"] = Cols{{"id", T("INTEGER", 0, "NULL", 1)}, {"at", T("TEXT", 1)},
                                   {"what", T("TEXT", 1)},             {"rows", T("INTEGER", 1)},
                                   {"reason", T("TEXT", 1)},           {"detail", T("TEXT", 1)}};
  d.columns["doc_edits"] = Cols{{"id", T("INTEGER", 0, "NULL", 1)}, {"file_id", T("TEXT", 1)},
                                {"base_version", T("INTEGER", 1)},  {"saved_at", T("TEXT", 1)},
                                {"synced_at", T("TEXT")},           {"new_version", T("INTEGER")},
                                {"device", T("TEXT", 1)}};
  // The key spans two columns, so a share can have one row for each version. Both carry NOT NULL
  // explicitly, unlike the single text keys above.
  d.columns["share_wraps"] = Cols{{"share_id", T("TEXT", 1, "NULL", 1)},     {"version", T("INTEGER", 1, "NULL", 2)},
                                  {"kind", T("TEXT", 1)},                    {"owner_username", T("TEXT", 1)},
                                  {"signer_username", T("TEXT", 1)},         {"share_fingerprint", T("TEXT", 1)},
                                  {"wrapped", T("TEXT", 1)}};
  d.columns["pinned_keys"] = Cols{{"username", T("TEXT", 0, "NULL", 1)},
                                  {"fingerprint", T("TEXT", 1)},
                                  {"public_key_armored", T("TEXT", 1)},
                                  {"pinned_at", T("TEXT", 1)}};

  // These are the only foreign keys. A message's folder_id has none, so a message may name a
  // folder that is absent, and attachments have none to their message, so deleting a message does
  // not remove them by cascade.
  d.foreign_keys["folders"] = {"account_id->accounts(id) CASCADE"};
  d.foreign_keys["messages"] = {"account_id->accounts(id) CASCADE"};
  d.foreign_keys["sync_cursors"] = {"account_id->accounts(id) CASCADE"};
  d.foreign_keys["external_keys"] = {"account_id->external_accounts(id) CASCADE"};

  // The dump keeps only key columns and marks descending ones, so the order of names and the DESC
  // both count in the comparison. Indexes that SQLite makes by itself for primary keys are left
  // out there.
  d.indexes = {{"idx_messages_folder", "messages(account_id,folder_id,received_at DESC)"},
               {"idx_attachments_message", "attachments(message_id)"},
               {"idx_files_parent", "files(parent_id,deleted_at)"},
               {"idx_board_messages_board", "board_messages(board_id,created_at)"},
               {"idx_board_attachments_message", "board_attachments(board_message_id)"},
               {"doc_edits_file", "doc_edits(file_id,id)"}};
  d.triggers = {"messages_fts_ai", "messages_fts_ad", "messages_fts_au"};
  d.autoincrement_tables = {"outbox", "deletion_log", "doc_edits"};
  return d;
}

// Compares part by part although SchemaDump has its own equality, so that a failure names the part
// that differs. The EXPECT form lets the other parts be checked after a mismatch.
void expect_same(const SchemaDump& got, const SchemaDump& want) {
  EXPECT_EQ(got.columns, want.columns);
  EXPECT_EQ(got.foreign_keys, want.foreign_keys);
  EXPECT_EQ(got.indexes, want.indexes);
  EXPECT_EQ(got.triggers, want.triggers);
  EXPECT_EQ(got.autoincrement_tables, want.autoincrement_tables);
}

// A raw keyed connection, for writing fixtures the way older builds did.
store::Db raw_keyed(const std::filesystem::path& path, const std::array<std::uint8_t, 32>& key) {
  auto db = store::Db::open(path);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (auto b : key) {
    // Writes the high four bits first, so that each byte gives exactly two digits: 0x2f becomes 2
    // and f, and 0x05 becomes 0 and 5. The 32 bytes thus make 64 digits.
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  // With the x'...' form and 64 digits SQLCipher takes the bytes as the key itself and does not
  // derive one from a passphrase. The key must be set before anything reads or writes the
  // database, and it must be the one that store::open is given later.
  db.exec("PRAGMA key = \"x'" + hex + "'\";");
  return db;
}

// The schema of a store written at version 14 by an older build: the baseline tables as
// they were then, without contacts and without the two external-account columns that
// later builds ensure on every open.
const char* kOldV14 = R"sql(
CREATE TABLE accounts (id TEXT PRIMARY KEY, label TEXT NOT NULL, address TEXT NOT NULL, kind TEXT NOT NULL);
CREATE TABLE folders (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL, glyph TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'system', parent_id TEXT,
  position INTEGER NOT NULL DEFAULT 0, unread INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL, received_at TEXT NOT NULL, is_read INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0, encrypted INTEGER NOT NULL DEFAULT 1,
  signed_ok INTEGER NOT NULL DEFAULT 0, sig_status TEXT NOT NULL DEFAULT 'none', flag TEXT,
  answered INTEGER NOT NULL DEFAULT 0, forwarded INTEGER NOT NULL DEFAULT 0, deleted_at TEXT, from_name TEXT,
  from_email TEXT NOT NULL, subject TEXT NOT NULL, preview TEXT NOT NULL DEFAULT '', headers_json TEXT,
  body_ciphertext TEXT, body_plaintext TEXT, body_html TEXT, raw_eml TEXT);
CREATE INDEX idx_messages_folder ON messages(account_id, folder_id, received_at DESC);
CREATE TABLE attachments (id TEXT PRIMARY KEY, message_id TEXT NOT NULL, position INTEGER NOT NULL,
  filename TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, content BLOB NOT NULL);
CREATE INDEX idx_attachments_message ON attachments(message_id);
CREATE TABLE outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, op_id TEXT NOT NULL, kind TEXT NOT NULL,
  payload_json TEXT NOT NULL, created_at TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sync_cursors (account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE, cursor TEXT);
CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE external_accounts (id TEXT PRIMARY KEY, label TEXT NOT NULL, email TEXT NOT NULL,
  protocol TEXT NOT NULL, in_host TEXT NOT NULL, in_port INTEGER NOT NULL, in_security TEXT NOT NULL,
  in_username TEXT NOT NULL, in_password TEXT NOT NULL, smtp_host TEXT NOT NULL, smtp_port INTEGER NOT NULL,
  smtp_security TEXT NOT NULL, smtp_username TEXT NOT NULL, smtp_password TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE TABLE external_keys (account_id TEXT PRIMARY KEY REFERENCES external_accounts(id) ON DELETE CASCADE,
  pgp_private TEXT NOT NULL, pgp_passphrase TEXT NOT NULL, pgp_public TEXT NOT NULL);
CREATE TABLE contact_keys (email TEXT PRIMARY KEY, public_key TEXT NOT NULL);
CREATE TABLE file_folders (id TEXT PRIMARY KEY, parent_id TEXT, headers_blob TEXT NOT NULL,
  created_at TEXT NOT NULL, deleted_at TEXT);
CREATE TABLE files (id TEXT PRIMARY KEY, parent_id TEXT, headers_blob TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, deleted_at TEXT, content_ciphertext BLOB);
CREATE INDEX idx_files_parent ON files(parent_id, deleted_at);
CREATE TABLE boards (id TEXT PRIMARY KEY, label TEXT, state TEXT NOT NULL, created_at TEXT NOT NULL,
  last_message_at TEXT, unread INTEGER NOT NULL DEFAULT 0, members_json TEXT NOT NULL);
CREATE TABLE board_messages (id TEXT PRIMARY KEY, board_id TEXT NOT NULL, sender TEXT NOT NULL,
  mine INTEGER NOT NULL DEFAULT 0, date TEXT NOT NULL, created_at TEXT NOT NULL, is_read INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL, forwarded_from TEXT, attachments_json TEXT NOT NULL DEFAULT '[]', read_by_json TEXT,
  sig_status TEXT NOT NULL DEFAULT 'none');
CREATE INDEX idx_board_messages_board ON board_messages(board_id, created_at);
CREATE TABLE board_attachments (id TEXT PRIMARY KEY, board_message_id TEXT NOT NULL, filename TEXT NOT NULL,
  mime TEXT NOT NULL, size INTEGER NOT NULL, content BLOB NOT NULL);
CREATE INDEX idx_board_attachments_message ON board_attachments(board_message_id);
INSERT INTO accounts VALUES ('acc1', 'Work', 'me@example.org', 'quorvelle');
INSERT INTO folders(id, account_id, name, glyph) VALUES ('acc1:inbox', 'acc1', 'Inbox', 'inbox');
INSERT INTO messages(id, account_id, folder_id, received_at, from_email, subject, body_plaintext)
  VALUES ('m1', 'acc1', 'acc1:inbox', '2024-01-01T00:00:00Z', 'a@example.org', 'quarterly figures', 'hello'),
         ('m2', 'acc1', 'gone-folder', '2024-01-02T00:00:00Z', 'b@example.org', 'lunch plans', 'noon');
INSERT INTO files(id, headers_blob, created_at, content_ciphertext) VALUES ('f1', 'h', '1', x'0102'),
  ('local:f2', 'h', '1', x'0304');
INSERT INTO external_accounts VALUES ('x1', 'Home', 'h@example.org', 'imap', 'imap.example.org', 993, 'tls',
  'h', 'pw', 'smtp.example.org', 465, 'tls', 'h', 'pw', '100');
INSERT INTO kv VALUES ('sync_cursor', '42');
PRAGMA user_version = 14;
)sql";

TEST(StoreSchema, NewStoreHasExactlyTheCurrentSchema) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "s.db", key);
  // A new store reaches the same description that the migrated ones are held to below, so a column
  // added on only one of the two roads makes a test fail.
  expect_same(dump_schema(db), expected_schema());
}

TEST(StoreSchema, StoreAtBaselineVersionMigratesToTheSameSchemaKeepingRows) {
  TempDir dir;
  auto key = test_key();
  // The connection is a temporary, destroyed at the end of this statement, so the file is no
  // longer held open when store::open gets it. The script sets the version to 14 as its last
  // statement.
  raw_keyed(dir / "old.db", key).exec(kOldV14);

  auto db = store::open(dir / "old.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  expect_same(dump_schema(db), expected_schema());
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), 2);
  // Step 16 refiled the orphan, step 18 indexed the old messages, step 21 dropped the
  // stale inline content of the server file (not of the local one), step 26 kept the rest
  // offline, and the old sync cursor is untouched (only one service mailbox).
  EXPECT_EQ(db.query_opt_text("SELECT folder_id FROM messages WHERE id='m2'"), "acc1:inbox");
  // The index is joined to the messages by rowid, since it stores no message ids. The old store
  // had no index at all, so a hit for this word means that rows older than the index were read
  // into it.
  EXPECT_EQ(db.query_opt_text("SELECT m.id FROM messages_fts f JOIN messages m ON m.rowid=f.rowid "
                              "WHERE messages_fts MATCH 'quarterly'"),
            "m1");
  EXPECT_EQ(db.query_int("SELECT content_ciphertext IS NULL FROM files WHERE id='f1'"), 1);
  EXPECT_EQ(db.query_int("SELECT keep_offline FROM files WHERE id='local:f2'"), 1);
  EXPECT_EQ(store::get_kv(db, "sync_cursor"), "42");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM external_accounts WHERE id='x1'"), 1);
}

TEST(StoreSchema, IntermediateVersionMigratesToTheSameSchema) {
  TempDir dir;
  auto key = test_key();
  {
    // A store that an older build left at version 22.
    auto db = raw_keyed(dir / "mid.db", key);
    // The baseline script is run by hand, and the version is set separately on the next line.
    // Without that the store would have tables at version 0, which store::open treats as a store
    // to rebuild.
    db.exec(store::baseline_script());
    db.exec("PRAGMA user_version = 14;");
    // The steps start at 15, so the first eight of them lead to 14 + 8 = 22. Adding steps at the
    // end of the list does not disturb this, but inserting one among the first eight would.
    EXPECT_EQ(store::apply_migrations(db, store::MIGRATIONS.first(8)), 22);
    db.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('a','A','a@x','quorvelle')");
  }
  auto db = store::open(dir / "mid.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  expect_same(dump_schema(db), expected_schema());
  // The row was written at version 22 without naming this column, and afterwards it has to read as
  // the column's default, 1.
  EXPECT_EQ(db.query_int("SELECT listed FROM accounts WHERE id='a'"), 1);
}

TEST(StoreSchema, StepTwentyTwoResetsTheCursorOnlyForTwoServiceMailboxes) {
  struct Case {
    int mailboxes;
    std::optional<std::string> cursor;
  };
  // One mailbox must keep the cursor at 17, and two must set it back to 0, the text from which the
  // next sync starts over.
  for (const Case& c : {Case{1, "17"}, Case{2, "0"}}) {
    TempDir dir;
    auto key = test_key();
    {
      auto db = raw_keyed(dir / "v21.db", key);
      db.exec(store::baseline_script());
      db.exec("PRAGMA user_version = 14;");
      // Seven steps lead to version 21, so step 22 is the first one that the open below has to
      // run.
      store::apply_migrations(db, store::MIGRATIONS.first(7));
      // This placeholder has the same kind as a service mailbox but must not count as one, and
      // neither must the external account added after the loop. With one mailbox the table holds
      // three accounts and the cursor still stays at 17.
      db.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('quorvelle','Q','','quorvelle')");
      for (int i = 0; i < c.mailboxes; ++i) {
        db.run("INSERT INTO accounts(id,label,address,kind) VALUES (?1,'M','m@x','quorvelle')",
               "box" + std::to_string(i));
      }
      db.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('ext','E','e@x','external')");
      // The cursor has to be stored before the open, because step 22 acts on the value it finds at
      // that moment.
      store::set_kv(db, "sync_cursor", "17");
    }
    auto db = store::open(dir / "v21.db", key);
    EXPECT_EQ(store::get_kv(db, "sync_cursor"), c.cursor) << c.mailboxes << " mailboxes";
  }
}

TEST(StoreSchema, StrayUnreadIndexOfEarlierBuildsIsDropped) {
  TempDir dir;
  auto key = test_key();
  {
    auto db = store::open(dir / "s.db", key);
    // The store is already at version 30, so no numbered step will run on the next open. The index
    // can only go if opening a store drops it regardless of the version.
    db.exec("CREATE INDEX idx_messages_unread ON messages(account_id, received_at DESC) WHERE is_read = 0");
  }
  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  expect_same(dump_schema(db), expected_schema());
}

TEST(StoreSchema, StoreFromANewerBuildOpensUnchanged) {
  TempDir dir;
  auto key = test_key();
  {
    auto db = store::open(dir / "s.db", key);
    // Version 31 is above the last known step. The open must neither lower the number nor take the
    // store for an old one and rebuild it, and the extra table shows that its content stays.
    db.exec("PRAGMA user_version = 31; CREATE TABLE future_things(x)");
  }
  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(store::user_version(db), 31);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE name='future_things'"), 1);
}

TEST(StoreSchema, StoreBeforeTheNumberedStepsIsRebuilt) {
  TempDir dir;
  auto key = test_key();
  // The clock has to be in place before the open, because the rebuild writes the current time into
  // the deletion log, and the test expects that time as exact text.
  test_clock::Scope<> clock(1700000000);
  {
    auto db = raw_keyed(dir / "old.db", key);
    db.exec(kOldV14);
    // Uses the version 14 tables but puts the number back to 0. Tables together with a version
    // below 14 are what leads to a rebuild; either one alone is not enough.
    db.exec("PRAGMA user_version = 0;");
    // Adds rows on both sides of the line the rebuild draws. The session entry and both kinds of
    // key must survive, while theme has to go together with the sync_cursor entry that the script
    // put in.
    db.exec("INSERT INTO kv VALUES ('session', 'cookie-lines'), ('theme', 'dark');"
            "INSERT INTO contact_keys VALUES ('c@example.org', 'KEY');"
            "INSERT INTO external_keys VALUES ('x1', 'priv', 'pass', 'pub');");
  }
  auto db = store::open(dir / "old.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  expect_same(dump_schema(db), expected_schema());
  // These tables come out empty, including files, where the script had put the local file local:f2
  // as well. The list names children before their parents, though for counting the order does not
  // matter.
  for (const char* t : {"attachments", "messages", "sync_cursors", "folders", "outbox", "accounts", "files",
                        "file_folders", "contacts", "board_attachments", "board_messages", "boards"}) {
    EXPECT_EQ(db.query_int(std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
  // The external account, its keys and the contact keys are kept. The external key row refers to
  // the account row, so losing the account would take the key with it through the cascade.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM external_accounts"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM external_keys"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM contact_keys"), 1);
  // Joins all remaining keys into one text, so any other entry left behind would show up here and
  // fail the comparison.
  EXPECT_EQ(db.query_opt_text("SELECT group_concat(key) FROM kv"), "session");
  auto log = store::recent_deletions(db, 50);
  // The whole rebuild leaves a single entry for all tables together, not one per table. ASSERT
  // stops the test here if the list is empty, before log[0] is read.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at, "1700000000");
  EXPECT_EQ(log[0].what, "all cached tables");
  EXPECT_EQ(log[0].rows, 1);
  EXPECT_EQ(log[0].reason, "rebuild");
  EXPECT_EQ(log[0].detail, "store at version 0, below the migration baseline");

  // Rebuilt once only.
  db.close();
  // The first open left the store at version 30, so the second finds nothing below the baseline. A
  // second rebuild would add another entry to the log.
  auto again = store::open(dir / "old.db", key);
  EXPECT_EQ(store::recent_deletions(again, 50).size(), 1u);
}

TEST(StoreSchema, EmptyDatabaseBelowBaselineIsNotARebuild) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "new.db", key);
  // A new file also starts at version 0, like a store that predates the steps. The difference is
  // that it has no tables, so nothing is cleared and nothing is logged.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM deletion_log"), 0);
}

TEST(StoreSchema, FailingStepRollsBackAloneAndTheNextOpenResumes) {
  TempDir dir;
  auto key = test_key();
  {
    auto db = raw_keyed(dir / "s.db", key);
    // In this script m2 sits in gone-folder, a folder that does not exist, so step 16 has a row to
    // update. Without such a row the trigger below would not fire and the open would succeed.
    db.exec(kOldV14);
    // Step 16 updates an orphaned message; this trigger makes that update fail.
    db.exec("CREATE TRIGGER refuse BEFORE UPDATE OF folder_id ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  try {
    store::open(dir / "s.db", key);
    FAIL() << "open succeeded";
  } catch (const util::Error& e) {
    // The outermost message is the context that the runner adds, made of the step's number and
    // name. The root is the text from the trigger, so both the place and the cause survive.
    EXPECT_EQ(e.outer(), "migration 16 (refile_orphaned_messages)");
    EXPECT_EQ(e.root(), "refused");
  }
  {
    // Looks at the file through the raw connection, since store::open would try the steps again
    // and change what is to be examined.
    auto db = raw_keyed(dir / "s.db", key);
    EXPECT_EQ(store::user_version(db), 15);  // step 15 committed, 16 left no trace
    // The version 14 script has no deletion_log, so the count working at all shows that changes
    // made before the failing step were kept.
    EXPECT_EQ(db.query_int("SELECT count(*) FROM deletion_log"), 0);
    EXPECT_EQ(db.query_opt_text("SELECT folder_id FROM messages WHERE id='m2'"), "gone-folder");
    db.exec("DROP TRIGGER refuse");
  }
  // With the trigger gone the open goes on from version 15. Steps that were committed are not run
  // again, and the message now gets its folder.
  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(store::user_version(db), 30);
  EXPECT_EQ(db.query_opt_text("SELECT folder_id FROM messages WHERE id='m2'"), "acc1:inbox");
}

// IF NOT EXISTS lets this function stand behind several entries of the step list below without
// failing when it runs a second time.
void ok_step(store::Db& db) { db.exec("CREATE TABLE IF NOT EXISTS t_ok(x)"); }
// The order matters: the table is created first and the missing one is read afterwards, so there
// is a change to undo when the failure comes.
void bad_step(store::Db& db) {
  db.exec("CREATE TABLE t_partial(x)");  // must vanish with the rollback
  db.exec("SELECT * FROM no_such_table");
}

TEST(StoreMigrations, RunnerStopsAtTheFailingStepWithItsContext) {
  auto db = store::Db::open_memory();
  db.exec("PRAGMA user_version = 14;");
  // The late entry has number 15, which the store has already reached through ok. As ok_step can
  // be repeated, it must not cause an error or move the version. The broken entry then throws, so
  // the last one is not reached and the version stays at 15.
  const store::Migration steps[] = {{"ok", ok_step, 15}, {"late", ok_step, 15}, {"broken", bad_step, 16},
                                    {"never", ok_step, 17}};
  try {
    store::apply_migrations(db, steps);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "migration 16 (broken)");
    EXPECT_EQ(e.root(), "no such table: no_such_table");
  }
  EXPECT_EQ(store::user_version(db), 15);
  // The connection is still in use after the error. An open transaction left behind would take in
  // the statements that follow, and a later BEGIN would fail.
  EXPECT_FALSE(db.in_transaction());
  // Creating a table is part of the transaction in SQLite, so the rollback removes t_partial,
  // while t_ok from the step committed before it remains.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE name='t_partial'"), 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE name='t_ok'"), 1);
}

TEST(StoreMigrations, StoreAtCurrentVersionRunsNoStep) {
  auto db = store::Db::open_memory();
  db.exec("PRAGMA user_version = 30;");
  // The step has the very number the store is at, so a step runs only when its number is higher.
  // Had it run, bad_step would have thrown.
  const store::Migration steps[] = {{"broken", bad_step, 30}};
  EXPECT_EQ(store::apply_migrations(db, steps), 30);
}

TEST(StoreMigrations, EnsureColumnComparesNamesExactly) {
  auto db = store::Db::open_memory();
  db.exec("CREATE TABLE t(a INTEGER NOT NULL DEFAULT 5)");
  // The check looks at the name alone. An existing column keeps its type and default even when the
  // caller asks for another declaration, so this call cannot be used to change a column.
  store::ensure_column(db, "t", "a", "TEXT");  // exists with another declaration: untouched
  EXPECT_EQ(db.query_opt_text("SELECT type FROM pragma_table_info('t') WHERE name='a'"), "INTEGER");
  store::ensure_column(db, "t", "b", "TEXT");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM pragma_table_info('t')"), 2);
  try {
    // The exact comparison does not find A, so the column is added after all, and SQLite refuses
    // because it ignores case in column names. A caller has to spell the name just as the table
    // does.
    store::ensure_column(db, "t", "A", "TEXT");
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "add column t.A");
    EXPECT_EQ(e.root(), "duplicate column name: A");
  }
}

TEST(StoreMigrations, HasTablesIgnoresSqliteOwnTables) {
  auto db = store::Db::open_memory();
  EXPECT_FALSE(store::has_tables(db));
  // Using AUTOINCREMENT makes SQLite create its own table sqlite_sequence, which stays after the
  // last ordinary table is dropped. If it counted, a database that is really empty would seem to
  // have tables.
  db.exec("CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO a DEFAULT VALUES; DROP TABLE a;");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE name='sqlite_sequence'"), 1);
  EXPECT_FALSE(store::has_tables(db));
  db.exec("CREATE TABLE b(x)");
  EXPECT_TRUE(store::has_tables(db));
}

TEST(StoreSchema, ColumnChecksAndTokenCleanupRunOnEveryOpen) {
  TempDir dir;
  auto key = test_key();
  {
    auto db = store::open(dir / "s.db", key);
    // The version remains 30, so no numbered step can bring the column back. It has to come from a
    // check that runs on every open, as does the clearing of the token.
    db.exec("ALTER TABLE external_accounts DROP COLUMN tls_pinned_cert");
    db.exec("INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,in_security,in_username,"
            "in_password,smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,oauth_refresh_token,"
            "created_at) VALUES ('x','L','e','imap','h',1,'tls','u','p','s',2,'tls','u','p','tok','1')");
  }
  auto db = store::open(dir / "s.db", key);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM pragma_table_info('external_accounts') WHERE name='tls_pinned_cert'"),
            1);
  // Only the token tok is cleared to NULL; the account row itself must still be there, or the
  // query would find nothing to read.
  EXPECT_EQ(db.query_int("SELECT oauth_refresh_token IS NULL FROM external_accounts WHERE id='x'"), 1);
}

TEST(StoreSchema, SearchIndexFollowsTheMessages) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "s.db", key);
  // The messages below refer to the account quorvelle through a foreign key, so this row has to
  // exist before they are inserted.
  store::ensure_quorvelle_account(db);
  db.exec("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject,body_plaintext) VALUES "
          "('m1','quorvelle','inbox','1','a@x','harbour schedule','tides today'),"
          "('m2','quorvelle','nowhere','2','b@x','orchard','apples')");
  // The word is bound as a parameter, but FTS5 still reads it as a query expression, so these
  // calls pass single plain words.
  auto hits = [&](const char* q) {
    return db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1", q);
  };
  EXPECT_EQ(hits("harbour"), 1);
  EXPECT_EQ(hits("apples"), 1);  // a message may name a folder that does not exist
  // Neither column is in the index, and the message must still be found once: not lost and not
  // entered twice.
  db.run("UPDATE messages SET is_read=1, flag='red' WHERE id='m1'");
  EXPECT_EQ(hits("harbour"), 1);
  // An index with external content keeps no copy of the text, so the old words have to be handed
  // to it for removal. If only the new text were added, tides would go on matching this message.
  db.run("UPDATE messages SET body_plaintext='storm warning' WHERE id='m1'");
  EXPECT_EQ(hits("tides"), 0);
  EXPECT_EQ(hits("storm"), 1);
  db.run("DELETE FROM messages WHERE id='m1'");
  EXPECT_EQ(hits("harbour"), 0);
  // Throws the index away and builds it again from the messages table. Only m2 is left there, so
  // orchard must still be found.
  db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');");
  EXPECT_EQ(hits("orchard"), 1);
  // With rank 1 the check also compares the index with the messages table, not just with itself. A
  // mismatch is an SQL error, which exec throws, so the test needs no EXPECT here.
  db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
}

TEST(StoreSchema, CascadesAndKeys) {
  TempDir dir;
  auto key = test_key();
  auto db = store::open(dir / "s.db", key);
  // Parents go in before the rows that refer to them, and the delete at the end of the same script
  // sets off the cascade.
  db.exec("INSERT INTO accounts(id,label,address,kind) VALUES ('a','A','a@x','quorvelle');"
          "INSERT INTO folders(id,account_id,name,glyph) VALUES ('a:inbox','a','Inbox','inbox');"
          "INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) "
          "VALUES ('m','a','a:inbox','1','f','s');"
          "INSERT INTO attachments VALUES ('m#0','m',0,'f.txt','text/plain',1,x'41');"
          "DELETE FROM accounts WHERE id='a';");
  // Folders and messages each go through their own account_id. The attachment counted last has no
  // foreign key and stays, so code that deletes an account or a message must remove attachments
  // itself.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM folders"), 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM attachments"), 1);

  db.exec("INSERT INTO share_wraps VALUES ('s', 1, 'k', 'o', 'g', 'fp', 'w')");
  // Only share_id and version form the key, so another kind, k2, does not make the row a new one.
  // The insert is refused and the existing row is not replaced.
  EXPECT_THROW(db.exec("INSERT INTO share_wraps VALUES ('s', 1, 'k2', 'o', 'g', 'fp', 'w')"), util::Error);
}

}  // namespace
