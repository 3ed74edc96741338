/*
 * Keeps the local `files` and `file_folders` tables in step with listings and local edits, each
 * function running one statement of its own. The upserts store an encrypted manifest and drop the
 * cached plain values when it changed, so the list functions can return a row without a name until
 * one of the name setters fills it. No state is held between calls; everything lives in the
 * database behind `db`.
 */
#include "files/rows.h"

#include "files/content.h"
#include "store/deletion_log.h"

namespace files {

// Trashed and live files share one table and are told apart by `deleted_at`, so `trashed` picks
// between IS NOT NULL and IS NULL.
std::vector<store::FileRow> list_files(store::Db& db, bool trashed) {
  // Columns are read back by position below: the content expression is the seventh, index 6, so a
  // column added before it shifts the later reads.
  std::string sql = std::string(
                        "SELECT id, parent_id, headers_blob, size_bytes, created_at, deleted_at, ") +
                    kHasContentSql +
                    ", server_purged_at, version, name, content_type, keep_offline FROM files WHERE deleted_at IS " +
                    (trashed ? "NOT NULL" : "NULL") + " ORDER BY created_at DESC";
  auto st = db.prepare(sql);
  std::vector<store::FileRow> out;
  while (st.step()) {
    store::FileRow r;
    r.id = st.text(0);
    r.parent_id = st.opt_text(1);
    r.headers_blob = st.text(2);
    r.size_bytes = st.integer(3);
    r.created_at = st.text(4);
    r.deleted_at = st.opt_text(5);
    r.has_content = st.integer(6) != 0;
    r.server_purged_at = st.opt_text(7);
    r.version = st.integer(8);
    r.name = st.opt_text(9);
    r.content_type = st.opt_text(10);
    r.keep = st.integer(11) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// A folder with a `deleted_at` stays in the table but is left out here, and unlike list_files
// there is no switch to ask for it.
std::vector<store::FileFolderRow> list_file_folders(store::Db& db) {
  auto st = db.prepare(
      "SELECT id, parent_id, headers_blob, created_at, name, kind, keep_offline FROM file_folders "
      "WHERE deleted_at IS NULL ORDER BY created_at");
  std::vector<store::FileFolderRow> out;
  while (st.step()) {
    store::FileFolderRow r;
    r.id = st.text(0);
    r.parent_id = st.opt_text(1);
    r.headers_blob = st.text(2);
    r.created_at = st.text(3);
    r.name = st.opt_text(4);
    r.kind = st.opt_text(5);
    r.keep = st.integer(6) != 0;
    out.push_back(std::move(r));
  }
  return out;
}

// On a conflict `created_at` is not updated, so the first stored time stays, as do
// `server_purged_at` and `keep_offline`. Inside SET, SQLite reads `headers_blob` as the value
// before the update, whatever the order of assignments, so the CASE compares the old manifest with
// the new: identical text keeps the cached name, any other text makes it NULL.
void upsert_file(store::Db& db, const SyncedFile& f) {
  // A file renamed, moved, trashed, restored or deleted forever here keeps its row while
  // that change waits in the outbox: a listing the service answered before it heard of the
  // change still shows the old row and must not write it back (nor bring a deleted row
  // back). The check and the write are one statement, so a change queued while a walk runs
  // is never overwritten between the walk's look at the outbox and its write. A payload
  // that isn't JSON names no file.
  db.run(
      "INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at, deleted_at, version) "
      "SELECT ?1,?2,?3,?4,?5,?6,?7 WHERE NOT EXISTS (SELECT 1 FROM outbox WHERE kind IN "
      "('file_rename','file_move','file_trash','file_restore','file_delete') "
      "AND CASE WHEN json_valid(payload_json) THEN json_extract(payload_json,'$.id') END = ?1) "
      "ON CONFLICT(id) DO UPDATE SET "
      "parent_id=?2, headers_blob=?3, size_bytes=?4, deleted_at=?6, version=?7, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "content_type=CASE WHEN headers_blob=?3 THEN content_type ELSE NULL END",
      f.id, f.parent_id, f.headers_blob, f.size_bytes, f.created_at, f.deleted_at, f.version);
}

// Writes without a look at the outbox, so the listing's parent, manifest and `deleted_at` replace
// the stored ones at once. A `deleted_at` of none makes a trashed folder live again.
void upsert_file_folder(store::Db& db, const SyncedFolder& f) {
  db.run(
      "INSERT INTO file_folders(id, parent_id, headers_blob, created_at, deleted_at) "
      "VALUES(?1,?2,?3,?4,?5) ON CONFLICT(id) DO UPDATE SET "
      "parent_id=?2, headers_blob=?3, deleted_at=?5, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "kind=CASE WHEN headers_blob=?3 THEN kind ELSE NULL END",
      f.id, f.parent_id, f.headers_blob, f.created_at, f.deleted_at);
}

// The manifest is not touched, so the values must come from the `headers_blob` now stored.
void set_file_name(store::Db& db, std::string_view id, std::string_view name, std::string_view content_type) {
  db.run("UPDATE files SET name=?2, content_type=?3 WHERE id=?1", id, name, content_type);
}

void set_file_parent(store::Db& db, std::string_view id, const std::optional<std::string>& parent_id) {
  db.run("UPDATE files SET parent_id=?2 WHERE id=?1", id, parent_id);
}

void set_file_deleted(store::Db& db, std::string_view id, const std::optional<std::string>& deleted_at) {
  db.run("UPDATE files SET deleted_at=?2 WHERE id=?1", id, deleted_at);
}

// The cache is cleared in the same statement, so no reader meets the new manifest beside the old
// name.
void set_file_headers(store::Db& db, std::string_view id, std::string_view headers_blob) {
  db.run("UPDATE files SET headers_blob=?2, name=NULL, content_type=NULL WHERE id=?1", id, headers_blob);
}

void set_file_folder_name(store::Db& db, std::string_view id, std::string_view name, const std::optional<std::string>& kind) {
  db.run("UPDATE file_folders SET name=?2, kind=?3 WHERE id=?1", id, name, kind);
}

void set_file_folder_deleted(store::Db& db, std::string_view id, const std::optional<std::string>& deleted_at) {
  db.run("UPDATE file_folders SET deleted_at=?2 WHERE id=?1", id, deleted_at);
}

void set_file_folder_parent(store::Db& db, std::string_view id, const std::optional<std::string>& parent_id) {
  db.run("UPDATE file_folders SET parent_id=?2 WHERE id=?1", id, parent_id);
}

void set_file_folder_headers(store::Db& db, std::string_view id, std::string_view headers_blob, std::string_view name,
                             const std::optional<std::string>& kind) {
  db.run("UPDATE file_folders SET headers_blob=?2, name=?3, kind=?4 WHERE id=?1", id, headers_blob, name, kind);
}

void delete_file_folder(store::Db& db, std::string_view id) {
  std::int64_t n = db.run("DELETE FROM file_folders WHERE id=?1", id);
  store::log_deletion(db, "file_folder", n, store::DeletionReason::ShareLeft, id);
}

std::optional<std::string> file_headers(store::Db& db, std::string_view id) {
  return db.query_opt_text("SELECT headers_blob FROM files WHERE id=?1", id);
}

std::optional<std::string> file_folder_headers(store::Db& db, std::string_view id) {
  return db.query_opt_text("SELECT headers_blob FROM file_folders WHERE id=?1", id);
}

std::optional<std::string> file_parent_id(store::Db& db, std::string_view id) {
  return db.query_opt_text("SELECT parent_id FROM files WHERE id=?1", id);
}

// None does not prove the row is missing: a file whose manifest is not yet decrypted has a NULL
// name too.
std::optional<std::string> file_display_name(store::Db& db, std::string_view id) {
  return db.query_opt_text("SELECT name FROM files WHERE id=?1", id);
}

}  // namespace files
