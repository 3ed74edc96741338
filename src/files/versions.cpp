/*
 * Applies the service's news about a file to its local row: a new content version, a purge, or the
 * re-creation of a purged file under a new id. The last copies row and content before it deletes,
 * so the old ones go only once the new exist. Purging and cloning are separate calls; cloning
 * checks that content is present, not that the purge mark is set.
 */
#include "files/versions.h"

#include "files/content.h"
#include "files/hooks.h"
#include "store/clock.h"
#include "store/deletion_log.h"
#include "util/error.h"

namespace files {

nlohmann::ordered_json to_json(const ReuploadPlan& p) {
  nlohmann::ordered_json j;
  j["id"] = p.id;
  // A top-level file gets an explicit null, so the key is present in every plan.
  j["parentId"] = p.parent_id ? nlohmann::ordered_json(*p.parent_id) : nlohmann::ordered_json(nullptr);
  j["headersBlob"] = p.headers_blob;
  j["sizeBytes"] = p.size_bytes;
  return j;
}

void set_file_version(store::Db& db, std::string_view id, std::int64_t version) {
  db.run("UPDATE files SET version=?2 WHERE id=?1", id, version);
  files::note_upload(db, id, version);
}

std::int64_t mark_file_server_purged(store::Db& db, std::string_view id) {
  return db.run(
      "UPDATE files SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2 "
      "WHERE id = ?1 AND server_purged_at IS NULL",
      id, store::now_iso());
}

ReuploadPlan clone_purged_file_for_reupload(store::Db& db, std::string_view old_id, std::string_view new_id) {
  // Checked before any write, so a file without local content is left as it was.
  bool has = db.query_int(std::string("SELECT ") + kHasContentSql + " FROM files WHERE id=?1", old_id) != 0;
  if (!has) throw util::Error(kNeverDownloaded);
  db.run(
      "INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at, deleted_at, server_purged_at) "
      "SELECT ?2, parent_id, headers_blob, size_bytes, created_at, NULL, NULL FROM files WHERE id = ?1",
      old_id, new_id);
  copy_file_content(db, old_id, new_id);
  ReuploadPlan plan;
  plan.id = std::string(new_id);
  {
    auto st = db.prepare("SELECT parent_id, headers_blob, size_bytes FROM files WHERE id=?1");
    st.bind(1, new_id);
    if (!st.step()) throw util::Error("query returned no row");
    plan.parent_id = st.opt_text(0);
    plan.headers_blob = st.text(1);
    plan.size_bytes = st.integer(2);
  }
  // Must follow the copy above, which takes its content from the old id.
  unlink_content_file(db, old_id);
  std::int64_t n = db.run("DELETE FROM files WHERE id=?1", old_id);
  store::log_deletion(db, "file", n, store::DeletionReason::UserAction,
               std::string(old_id) + " restored as " + std::string(new_id) + " (re-uploaded to the server)");
  return plan;
}

}  // namespace files
