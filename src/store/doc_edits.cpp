/*
 * Keeps a row in doc_edits for each save: logging inserts it open, and a later sync closes the
 * file's open rows together. An open row is one whose synced_at is NULL.
 */
#include "store/doc_edits.h"

#include "store/clock.h"

namespace store {

nlohmann::ordered_json to_json(const DocEditRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["fileId"] = r.file_id;
  j["baseVersion"] = r.base_version;
  j["savedAt"] = r.saved_at;
  // Open entries keep both keys with a JSON null, which is what a default-built value is.
  j["syncedAt"] = r.synced_at ? nlohmann::ordered_json(*r.synced_at) : nlohmann::ordered_json();
  j["newVersion"] = r.new_version ? nlohmann::ordered_json(*r.new_version) : nlohmann::ordered_json();
  j["device"] = r.device;
  return j;
}

std::int64_t log_doc_edit(Db& db, std::string_view file_id, std::int64_t base_version, std::string_view device) {
  db.run("INSERT INTO doc_edits(file_id,base_version,saved_at,device) VALUES(?1,?2,?3,?4)", file_id, base_version,
         now_epoch(), device);
  // Has to follow the insert directly, as another insert on this connection would change the
  // answer.
  return db.last_insert_rowid();
}

std::int64_t mark_doc_edits_synced(Db& db, std::string_view file_id, std::int64_t new_version) {
  // With three open saves and new version 7, all three get 7 and the answer is 3; a repeated call
  // finds none open, answers 0 and leaves the first time and version alone.
  return db.run("UPDATE doc_edits SET synced_at=?1, new_version=?2 WHERE file_id=?3 AND synced_at IS NULL",
                now_epoch(), new_version, file_id);
}

std::vector<DocEditRecord> doc_edits(Db& db, std::string_view file_id, std::int64_t limit) {
  auto st = db.prepare(
      "SELECT id,file_id,base_version,saved_at,synced_at,new_version,device FROM doc_edits "
      "WHERE file_id=?1 ORDER BY id DESC LIMIT ?2");
  st.bind_all(file_id, limit);
  std::vector<DocEditRecord> out;
  while (st.step()) {
    out.push_back({st.integer(0), st.text(1), st.integer(2), st.text(3), st.opt_text(4), st.opt_integer(5),
                   st.text(6)});
  }
  return out;
}

}  // namespace store
