/*
 * Checks, repairs and measures an open store through SQL on the connection passed in. The check
 * and the repair share one index test: the check only reports its result, while the repair
 * rebuilds the index when it fails. Repair refiles orphans first, then handles the index, then
 * resets the sync cursor, so a failed rebuild leaves the moves done and the cursor untouched.
 */
#include "store/maintenance.h"

#include "store/schema.h"

namespace store {

nlohmann::ordered_json to_json(const IntegrityReport& r) {
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["detail"] = r.detail;
  j["orphanRows"] = r.orphan_rows;
  j["searchIndexOk"] = r.search_index_ok;
  return j;
}

nlohmann::ordered_json to_json(const UsageReport& r) {
  nlohmann::ordered_json j;
  j["fileBytes"] = r.file_bytes;
  j["attachmentBytes"] = r.attachment_bytes;
  j["messageBodyBytes"] = r.message_body_bytes;
  j["boardBytes"] = r.board_bytes;
  j["totalBytes"] = r.total_bytes;
  j["retainedBytes"] = r.retained_bytes;
  j["retainedMessages"] = r.retained_messages;
  j["retainedFiles"] = r.retained_files;
  return j;
}

bool search_index_ok(Db& db) {
  try {
    // FTS5 takes commands as inserts into the table's own name; the nonzero rank makes it compare
    // the index with the content table too, not just with itself.
    db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
    return true;
  } catch (const util::Error&) {
    // Every util::Error counts as a failed check, including one that only kept the statement from
    // running.
    return false;
  }
}

IntegrityReport check_integrity(Db& db) {
  IntegrityReport r;
  std::string detail;
  int lines = 0;
  bool first_ok = false;
  {
    auto st = db.prepare("PRAGMA quick_check(8)");
    while (st.step()) {
      std::string line = st.text(0);
      if (lines == 0) first_ok = line == "ok";
      if (!detail.empty()) detail += "; ";
      detail += line;
      ++lines;
    }
  }
  // A healthy database gives the single row "ok"; no rows at all counts as failure, with an empty
  // detail.
  const bool quick_ok = lines == 1 && first_ok;
  r.detail = quick_ok ? "ok" : detail;
  r.orphan_rows = db.query_int("SELECT count(*) FROM messages WHERE folder_id NOT IN (SELECT id FROM folders)");
  r.search_index_ok = search_index_ok(db);
  r.ok = quick_ok && r.orphan_rows == 0 && r.search_index_ok;
  return r;
}

std::int64_t repair_store(Db& db) {
  const std::int64_t moved = db.run(refile_orphans_sql());
  if (!search_index_ok(db)) {
    try {
      db.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild');");
    } catch (util::Error& e) {
      throw std::move(e).context("rebuild search index");
    }
  }
  reset_sync_cursor(db);
  return moved;
}

UsageReport usage(Db& db) {
  UsageReport r;
  // A file without ciphertext counts by its content_len, or 0 without that; the outer COALESCE
  // turns the NULL sum of an empty table into 0.
  r.file_bytes = db.query_int("SELECT COALESCE(SUM(COALESCE(LENGTH(content_ciphertext), content_len, 0)),0) FROM files");
  r.attachment_bytes = db.query_int("SELECT COALESCE(SUM(LENGTH(content)),0) FROM attachments");
  r.message_body_bytes = db.query_int(
      "SELECT COALESCE(SUM(LENGTH(COALESCE(body_plaintext,'')) + LENGTH(COALESCE(body_ciphertext,''))),0) "
      "FROM messages");
  r.board_bytes = db.query_int("SELECT COALESCE(SUM(LENGTH(content)),0) FROM board_attachments");
  r.retained_files = db.query_int("SELECT count(*) FROM files WHERE server_purged_at IS NOT NULL");
  r.retained_messages = db.query_int("SELECT count(*) FROM messages WHERE server_purged_at IS NOT NULL");
  const std::int64_t retained_file_bytes = db.query_int(
      "SELECT COALESCE(SUM(COALESCE(LENGTH(content_ciphertext), content_len, 0)),0) FROM files "
      "WHERE server_purged_at IS NOT NULL");
  const std::int64_t retained_message_bytes = db.query_int(
      "SELECT COALESCE(SUM(LENGTH(COALESCE(body_plaintext,'')) + LENGTH(COALESCE(body_ciphertext,''))),0) "
      "FROM messages WHERE server_purged_at IS NOT NULL");
  r.total_bytes = r.file_bytes + r.attachment_bytes + r.message_body_bytes + r.board_bytes;
  // Already part of the total: files 300 (100 purged), bodies 50 (20 purged), attachments 40 and
  // board 10 give total 400, retained 120.
  r.retained_bytes = retained_file_bytes + retained_message_bytes;
  return r;
}

}  // namespace store
