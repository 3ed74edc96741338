#include "store/schema.h"

#include <array>

#include "store/kv.h"
#include "util/strings.h"

namespace store {
namespace {

// The baseline tables carry only their baseline columns; every later column is added by
// its numbered step, so a fresh store and a migrated one end with the same columns (their
// order aside). external_accounts declares oauth_refresh_token and tls_pinned_cert here;
// stores from before them get both from the column checks that every open runs.
const std::string kBaseline = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  address TEXT NOT NULL,
  kind TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  glyph TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'system',
  parent_id TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  encrypted INTEGER NOT NULL DEFAULT 1,
  signed_ok INTEGER NOT NULL DEFAULT 0,
  sig_status TEXT NOT NULL DEFAULT 'none',
  flag TEXT,
  answered INTEGER NOT NULL DEFAULT 0,
  forwarded INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT,
  from_name TEXT,
  from_email TEXT NOT NULL,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL DEFAULT '',
  headers_json TEXT,
  body_ciphertext TEXT,
  body_plaintext TEXT,
  body_html TEXT,
  raw_eml TEXT
);
CREATE INDEX IF NOT EXISTS idx_messages_folder ON messages(account_id, folder_id, received_at DESC);
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_cursors (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  cursor TEXT
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS external_accounts (
  id TEXT PRIMARY KEY,
  label TEXT NOT NULL,
  email TEXT NOT NULL,
  protocol TEXT NOT NULL,
  in_host TEXT NOT NULL,
  in_port INTEGER NOT NULL,
  in_security TEXT NOT NULL,
  in_username TEXT NOT NULL,
  in_password TEXT NOT NULL,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL,
  smtp_security TEXT NOT NULL,
  smtp_username TEXT NOT NULL,
  smtp_password TEXT NOT NULL,
  oauth_refresh_token TEXT,
  tls_pinned_cert BLOB,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS external_keys (
  account_id TEXT PRIMARY KEY REFERENCES external_accounts(id) ON DELETE CASCADE,
  pgp_private TEXT NOT NULL,
  pgp_passphrase TEXT NOT NULL,
  pgp_public TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contact_keys (
  email TEXT PRIMARY KEY,
  public_key TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  blob TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  pending INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS file_folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  headers_blob TEXT NOT NULL,
  created_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS files (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  headers_blob TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  deleted_at TEXT,
  content_ciphertext BLOB
);
CREATE INDEX IF NOT EXISTS idx_files_parent ON files(parent_id, deleted_at);
CREATE TABLE IF NOT EXISTS boards (
  id TEXT PRIMARY KEY,
  label TEXT,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_message_at TEXT,
  unread INTEGER NOT NULL DEFAULT 0,
  members_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS board_messages (
  id TEXT PRIMARY KEY,
  board_id TEXT NOT NULL,
  sender TEXT NOT NULL,
  mine INTEGER NOT NULL DEFAULT 0,
  date TEXT NOT NULL,
  created_at TEXT NOT NULL,
  is_read INTEGER NOT NULL DEFAULT 0,
  body TEXT NOT NULL,
  forwarded_from TEXT,
  attachments_json TEXT NOT NULL DEFAULT '[]',
  read_by_json TEXT,
  sig_status TEXT NOT NULL DEFAULT 'none'
);
CREATE INDEX IF NOT EXISTS idx_board_messages_board ON board_messages(board_id, created_at);
CREATE TABLE IF NOT EXISTS board_attachments (
  id TEXT PRIMARY KEY,
  board_message_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_board_attachments_message ON board_attachments(board_message_id);
)sql";

// Tables that refer to accounts are dropped before it, so the drops also work with foreign keys
// enforced. kv, contact_keys, external_accounts and external_keys are not in the list and keep
// their rows; the "sync_cursor" value in kv therefore outlives the drop and needs
// reset_sync_cursor, or it would describe mail that is no longer stored.
const std::string kRebuildDrop =
    "DROP TABLE IF EXISTS attachments; DROP TABLE IF EXISTS messages; DROP TABLE IF EXISTS sync_cursors; "
    "DROP TABLE IF EXISTS folders; DROP TABLE IF EXISTS outbox; DROP TABLE IF EXISTS accounts; "
    "DROP TABLE IF EXISTS files; DROP TABLE IF EXISTS file_folders; DROP TABLE IF EXISTS contacts; "
    "DROP TABLE IF EXISTS board_attachments; DROP TABLE IF EXISTS board_messages; DROP TABLE IF EXISTS boards;";

// The statement of step 16; the store repair runs the same one.
const char* kRefileOrphans =
    "UPDATE messages SET folder_id = account_id || ':inbox' WHERE folder_id NOT IN (SELECT id FROM folders) "
    "AND account_id || ':inbox' IN (SELECT id FROM folders)";

void m15_deletion_log(Db& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS deletion_log ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, what TEXT NOT NULL, rows INTEGER NOT NULL, "
      "reason TEXT NOT NULL, detail TEXT NOT NULL)");
}

// A message of account 'a' in folder 'a:old' moves to 'a:inbox' when 'a:old' has no folder row. If
// 'a:inbox' has none either, the message stays as it is, so the step never points a message at
// another missing folder.
void m16_refile_orphaned_messages(Db& db) { db.exec(kRefileOrphans); }

void m17_server_purged_at(Db& db) {
  // Nullable with no default, so existing rows read as NULL. Step 21 tests this column on files,
  // so this step has to run before it.
  ensure_column(db, "messages", "server_purged_at", "TEXT");
  ensure_column(db, "files", "server_purged_at", "TEXT");
  ensure_column(db, "accounts", "server_purged_at", "TEXT");
}

// The index keeps no copy of the text (external content over messages, keyed by the
// messages' rowid); the triggers keep it in step. The update trigger fires only for
// UPDATEs naming one of the five indexed columns, so flag and folder changes cost nothing.
void m18_message_search_index(Db& db) {
  // The triggers only see later changes, so the closing 'rebuild' fills the index from the
  // messages already stored. An external content index has to be given the old text to remove an
  // entry, which is why the delete and update triggers pass every old column value; the update
  // trigger removes the old entry before it adds the new one under the same rowid.
  db.exec(R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  subject, from_name, from_email, preview, body_plaintext,
  content='messages', content_rowid='rowid', tokenize='unicode61'
);
CREATE TRIGGER IF NOT EXISTS messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, preview, body_plaintext)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.preview, new.body_plaintext);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, preview, body_plaintext)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.preview, old.body_plaintext);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_au AFTER UPDATE OF subject, from_name, from_email, preview, body_plaintext
ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, preview, body_plaintext)
  VALUES ('delete', old.rowid, old.subject, old.from_name, old.from_email, old.preview, old.body_plaintext);
  INSERT INTO messages_fts(rowid, subject, from_name, from_email, preview, body_plaintext)
  VALUES (new.rowid, new.subject, new.from_name, new.from_email, new.preview, new.body_plaintext);
END;
INSERT INTO messages_fts(messages_fts) VALUES('rebuild');
)sql");
}

// SQLite adds a NOT NULL column only with a default that is not NULL; files stored earlier start
// at version 0.
void m19_file_version(Db& db) { ensure_column(db, "files", "version", "INTEGER NOT NULL DEFAULT 0"); }

// The baseline creates the same table, so this changes nothing where that script has already run.
void m20_contacts_offline(Db& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS contacts (id TEXT PRIMARY KEY, blob TEXT NOT NULL, updated_at TEXT NOT NULL, "
      "pending INTEGER NOT NULL DEFAULT 0)");
}

// Inline content of server files may be stale; drop it so that it is fetched again,
// except for files still waiting in the outbox (their content is the only copy).
void m21_refetch_stale_file_content(Db& db) {
  // The outbox test is a text match on compact JSON: for file 'f1' it looks for "id":"f1" with no
  // space after the colon, the form rewrite_queued stores. A payload written with other spacing
  // would not match, and the only copy of that file's content would be cleared. Files with a
  // 'local:' id, deleted files and purged files keep their content as well.
  db.exec(
      "UPDATE files SET content_ciphertext = NULL WHERE content_ciphertext IS NOT NULL AND deleted_at IS NULL "
      "AND server_purged_at IS NULL AND id NOT LIKE 'local:%' AND NOT EXISTS (SELECT 1 FROM outbox "
      "WHERE outbox.kind IN ('file_upload', 'file_blob_replace') "
      "AND outbox.payload_json LIKE '%\"id\":\"' || files.id || '\"%')");
}

void m22_locked_mailboxes(Db& db) {
  ensure_column(db, "accounts", "locked", "INTEGER NOT NULL DEFAULT 0");
  ensure_column(db, "accounts", "locked_unread", "INTEGER NOT NULL DEFAULT 0");
  // The placeholder row has the id 'quorvelle' and is not counted. With it and one more mailbox of
  // that kind the count is 1 and the cursor stays; with two more it is 2 and the cursor goes back
  // to "0". The reset belongs to the step's transaction, so it is undone if the step fails.
  if (db.query_int("SELECT count(*) FROM accounts WHERE kind = 'quorvelle' AND id <> 'quorvelle'") >= 2) {
    reset_sync_cursor(db);
  }
}

void m23_doc_edits(Db& db) {
  // synced_at and new_version are nullable, so an edit can be recorded before either is known. The
  // index on (file_id, id) serves reading one file's edits in the order they were inserted.
  db.exec(
      "CREATE TABLE IF NOT EXISTS doc_edits (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id TEXT NOT NULL, "
      "base_version INTEGER NOT NULL, saved_at TEXT NOT NULL, synced_at TEXT, new_version INTEGER, "
      "device TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS doc_edits_file ON doc_edits(file_id, id);");
}

// The four columns stay NULL in rows stored earlier; this step derives no names from headers_blob.
void m24_file_names(Db& db) {
  ensure_column(db, "files", "name", "TEXT");
  ensure_column(db, "files", "content_type", "TEXT");
  ensure_column(db, "file_folders", "name", "TEXT");
  ensure_column(db, "file_folders", "kind", "TEXT");
}

void m25_shared_mailboxes(Db& db) {
  // Existing accounts get an empty shared_with but a NULL granted_by, so queries have to test the
  // two differently.
  ensure_column(db, "accounts", "shared_with", "TEXT NOT NULL DEFAULT ''");
  ensure_column(db, "accounts", "granted_by", "TEXT");
}

void m26_keep_offline(Db& db) {
  ensure_column(db, "files", "keep_offline", "INTEGER NOT NULL DEFAULT 0");
  ensure_column(db, "file_folders", "keep_offline", "INTEGER NOT NULL DEFAULT 0");
  // Files that already hold content are marked, folders are not. The order matters when a store
  // passes several steps in one run: content that step 21 cleared is gone by now, so those files
  // stay at 0.
  db.exec("UPDATE files SET keep_offline=1 WHERE content_ciphertext IS NOT NULL");
}

// NULL until bump_outbox_attempt first stamps the row. list_outbox names this column in its
// SELECT, so the queue can't be read before this step has run.
void m27_outbox_last_attempt(Db& db) { ensure_column(db, "outbox", "last_attempt_at", "TEXT"); }

// Adds the columns only: no content is moved, and existing rows keep content_ciphertext with a
// NULL path and length.
void m28_content_as_file(Db& db) {
  ensure_column(db, "files", "content_path", "TEXT");
  ensure_column(db, "files", "content_len", "INTEGER");
}

void m29_share_keys(Db& db) {
  // The primary keys carry rules the callers rely on: (share_id, version) makes a repeated wrap
  // fail the INSERT in replace_share_wraps and so roll back the replacement, and username allows
  // one pin per user.
  db.exec(
      "CREATE TABLE IF NOT EXISTS share_wraps (share_id TEXT NOT NULL, version INTEGER NOT NULL, "
      "kind TEXT NOT NULL, owner_username TEXT NOT NULL, signer_username TEXT NOT NULL, "
      "share_fingerprint TEXT NOT NULL, wrapped TEXT NOT NULL, PRIMARY KEY (share_id, version));"
      "CREATE TABLE IF NOT EXISTS pinned_keys (username TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, "
      "public_key_armored TEXT NOT NULL, pinned_at TEXT NOT NULL);");
  ensure_column(db, "accounts", "share_json", "TEXT");
  // The default of 1 keeps accounts stored before this step listed.
  ensure_column(db, "accounts", "listed", "INTEGER NOT NULL DEFAULT 1");
  ensure_column(db, "accounts", "holder", "TEXT");
}

void m30_suspended_mailbox(Db& db) { ensure_column(db, "accounts", "suspended", "INTEGER NOT NULL DEFAULT 0"); }

// The versions must rise from entry to entry: apply_migrations raises its current version after
// each step, so a 28 placed after a 29 would be skipped and the store still stamped beyond it. The
// names appear in error messages only; the version decides what runs. The array size has to grow
// with each added step.
const std::array<Migration, 16> kMigrations = {{
    {"deletion_log", m15_deletion_log, 15},
    {"refile_orphaned_messages", m16_refile_orphaned_messages, 16},
    {"server_purged_at", m17_server_purged_at, 17},
    {"message_search_index", m18_message_search_index, 18},
    {"file_version", m19_file_version, 19},
    {"contacts_offline", m20_contacts_offline, 20},
    {"b276_refetch_stale_file_content", m21_refetch_stale_file_content, 21},
    {"m113_locked_mailboxes", m22_locked_mailboxes, 22},
    {"m120_doc_edits", m23_doc_edits, 23},
    {"file_names", m24_file_names, 24},
    {"m141_shared_mailboxes", m25_shared_mailboxes, 25},
    {"m158_keep_offline", m26_keep_offline, 26},
    {"d46_outbox_last_attempt", m27_outbox_last_attempt, 27},
    {"m151_4_content_as_file", m28_content_as_file, 28},
    {"m145_share_keys", m29_share_keys, 29},
    {"b439_suspended_mailbox", m30_suspended_mailbox, 30},
}};

}  // namespace

const std::span<const Migration> MIGRATIONS(kMigrations);

// Every statement has IF NOT EXISTS, so running the script on a filled store leaves its tables and
// rows alone. For the same reason, a column added to the script never reaches a table that already
// exists; that takes a step or ensure_column.
const std::string& baseline_script() { return kBaseline; }

// An index that earlier builds created at every opening, outside the numbered steps: the
// schema has no such index, so stores up to the current version that have it lose it again
// (at every opening, as it came; the schema version is unchanged, and dropping an index
// loses no data).
const std::string& stray_objects_script() {
  static const std::string kStray = "DROP INDEX IF EXISTS idx_messages_unread;";
  return kStray;
}
const std::string& rebuild_drop_script() { return kRebuildDrop; }

const char* refile_orphans_sql() { return kRefileOrphans; }

// SQLite keeps this number in the database header, and it is 0 in a new database.
std::int64_t user_version(Db& db) { return db.query_int("PRAGMA user_version"); }

// Runs each step above the stored version in its own transaction and returns the version reached.
// A store at 27 runs 28, 29 and 30; if 29 fails, 28 stays committed, the error is thrown, and the
// next call starts again at 29. With nothing to run, the stored version comes back unchanged.
std::int64_t apply_migrations(Db& db, std::span<const Migration> steps, const MigrationObserver& before_commit) {
  std::int64_t current = user_version(db);
  for (const Migration& m : steps) {
    if (m.version <= current) continue;
    const std::string v = std::to_string(m.version);
    try {
      // Outside the block that rolls back, since a failed BEGIN has opened no transaction.
      db.exec("BEGIN DEFERRED");
    } catch (util::Error& e) {
      throw std::move(e).context("begin migration");
    }
    try {
      try {
        m.step(db);
      } catch (util::Error& e) {
        throw std::move(e).context(util::format("migration {} ({})", {v, m.name}));
      } catch (const std::exception& e) {
        // Other standard exceptions become util::Error with the same context, so callers see one
        // error type for a failed step.
        throw util::Error(e.what()).context(util::format("migration {} ({})", {v, m.name}));
      }
      try {
        db.exec("PRAGMA user_version = " + v + ";");
      } catch (util::Error& e) {
        throw std::move(e).context("stamp version " + v);
      }
      // An observer that throws undoes the step and its stamp like any other failure.
      if (before_commit) before_commit(m.version);
      try {
        db.exec("COMMIT");
      } catch (util::Error& e) {
        throw std::move(e).context(util::format("commit migration {} ({})", {v, m.name}));
      }
    } catch (...) {
      // Also reached when COMMIT fails, which can leave the transaction open and would make the
      // next BEGIN fail. The quiet rollback lets the original error, with its context, go on to
      // the caller.
      db.rollback_quietly();
      throw;
    }
    current = m.version;
  }
  return current;
}

bool has_tables(Db& db) {
  // SQLite's own tables are left out, such as the sqlite_sequence table that AUTOINCREMENT brings,
  // so they alone don't make a store count as filled.
  return db.query_int("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'") > 0;
}

// Names and declaration go into the SQL as text because identifiers can't be bound, so they have
// to be fixed strings from the code. A column that exists is kept whatever its declaration says.
void ensure_column(Db& db, const std::string& table, const std::string& column, const std::string& declaration) {
  {
    // Column 1 of table_info is the column's name. A missing table yields no rows rather than an
    // error, so it shows up as a failing ALTER TABLE below.
    auto st = db.prepare("PRAGMA table_info(" + table + ")");
    while (st.step()) {
      if (st.is_null(1)) continue;
      if (st.text(1) == column) return;
    }
  }
  try {
    db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration);
  } catch (util::Error& e) {
    throw std::move(e).context(util::format("add column {}.{}", {table, column}));
  }
}

// Writes to kv, not to the sync_cursors table, so kv must exist first. The value is text because
// kv.value is a TEXT column.
void reset_sync_cursor(Db& db) { set_kv(db, "sync_cursor", "0"); }

}  // namespace store
