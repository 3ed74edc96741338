/*
 * Stores the keep-offline marks and turns them into lists of files to fetch or content to free.
 * The setters only change a mark or the download-all flag; content moves when a caller later asks
 * for the files needing it or drops what is not kept. Clean-ups collect their rows first, then
 * remove blobs while the rows still name them, and change or delete the rows last.
 */
#include "files/keep.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "files/content.h"
#include "store/deletion_log.h"
#include "store/kv.h"

namespace files {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const KeepSnapshot& s) {
  nlohmann::ordered_json j;
  j["all"] = s.all;
  j["files"] = s.files;
  j["folders"] = s.folders;
  j["scan"] = s.scan;
  j["scanRoot"] = s.scan_root;
  return j;
}

nlohmann::ordered_json to_json(const OfflineFreed& f) {
  nlohmann::ordered_json j;
  j["files"] = f.files;
  j["bytes"] = f.bytes;
  return j;
}

void set_file_keep(store::Db& db, std::string_view id, bool keep) {
  db.run("UPDATE files SET keep_offline=?2 WHERE id=?1", id, keep ? 1 : 0);
}

void set_folder_keep(store::Db& db, std::string_view id, bool keep) {
  db.run("UPDATE file_folders SET keep_offline=?2 WHERE id=?1", id, keep ? 1 : 0);
}

void set_download_all(store::Db& db, bool on) { set_kv(db, kDownloadAllKey, on ? "1" : "0"); }

KeepSnapshot keep_snapshot(store::Db& db) {
  KeepSnapshot s;
  // A missing entry compares unequal to "1", so the flag is off until it is first set.
  s.all = get_kv(db, kDownloadAllKey) == std::optional<std::string>("1");
  std::vector<std::pair<std::string, std::optional<std::string>>> marked;
  {
    auto st = db.prepare("SELECT id, parent_id FROM files WHERE keep_offline=1 AND deleted_at IS NULL");
    while (st.step()) marked.emplace_back(st.text(0), st.opt_text(1));
  }
  {
    auto st = db.prepare(std::string(kKeptFoldersCte) + " SELECT id FROM kept_folders");
    while (st.step()) s.folders.push_back(st.text(0));
  }
  // With folder A kept and marked files in A, B, B and at the top level, scan becomes A, B and
  // scan_root true. A marked file under one of the two shared parents is listed in files but adds
  // no folder to scan.
  s.scan = s.folders;
  for (const auto& [id, parent] : marked) {
    s.files.push_back(id);
    if (!parent) {
      s.scan_root = true;
    } else if (*parent != "shared-files" && *parent != "shared-with-me" &&
               std::find(s.scan.begin(), s.scan.end(), *parent) == s.scan.end()) {
      s.scan.push_back(*parent);
    }
  }
  return s;
}

// There is no ORDER BY, so which files fill the limit is up to the database.
std::vector<std::string> files_needing_content(store::Db& db, std::uint32_t limit, bool kept_only) {
  std::string sql;
  if (kept_only) {
    sql = std::string(kKeptFoldersCte) + " SELECT id FROM files WHERE NOT " + kHasContentSql +
          " AND deleted_at IS NULL AND (keep_offline=1 OR parent_id IN (SELECT id FROM kept_folders)) LIMIT ?1";
  } else {
    sql = std::string("SELECT id FROM files WHERE NOT ") + kHasContentSql + " AND deleted_at IS NULL LIMIT ?1";
  }
  auto st = db.prepare(sql);
  st.bind(1, static_cast<std::int64_t>(limit));
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

OfflineFreed drop_unkept_content(store::Db& db) {
  // The NULL test is needed because NULL NOT IN a non-empty list is NULL in SQL, which would leave
  // out files without a parent. Trashed files are included, and the download-all flag is not
  // consulted.
  std::string sql = std::string(kKeptFoldersCte) + " SELECT id, " + kContentSizeSql + " FROM files WHERE " +
                    kHasContentSql +
                    " AND keep_offline=0"
                    " AND (parent_id IS NULL OR parent_id NOT IN (SELECT id FROM kept_folders))"
                    " AND id NOT LIKE 'local:%'"
                    " AND NOT EXISTS (SELECT 1 FROM outbox o"
                    " WHERE o.kind IN ('file_upload','file_blob_replace')"
                    " AND json_extract(o.payload_json,'$.id') = files.id)";
  // Sizes are read here because the update below clears the columns that hold the content.
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto st = db.prepare(sql);
    while (st.step()) rows.emplace_back(st.text(0), st.integer(1));
  }
  OfflineFreed freed;
  for (const auto& [id, size] : rows) {
    unlink_content_file(db, id);
    db.run("UPDATE files SET content_ciphertext=NULL, content_path=NULL, content_len=NULL WHERE id=?1", id);
  }
  freed.files = rows.size();
  for (const auto& r : rows) freed.bytes += r.second;
  return freed;
}

// The condition is appended after an AND, so a top-level OR in it needs its own parentheses. The
// rows keep their content_path; the caller deals with them afterwards.
void unlink_content_files_where(store::Db& db, std::string_view condition) {
  std::vector<std::string> names;
  {
    auto st = db.prepare("SELECT content_path FROM files WHERE content_path IS NOT NULL AND " + std::string(condition));
    while (st.step()) names.push_back(st.text(0));
  }
  if (names.empty()) return;
  fs::path dir = store::blobs_dir(db);
  for (const auto& n : names) {
    std::error_code ec;
    if (auto p = stored_blob_path(dir, n)) fs::remove(*p, ec);
  }
}

std::int64_t empty_local_file_trash(store::Db& db) {
  // Must precede the DELETE, which takes the blob names with the rows.
  unlink_content_files_where(db, "deleted_at IS NOT NULL");
  std::int64_t n = db.run("DELETE FROM files WHERE deleted_at IS NOT NULL");
  store::log_deletion(db, "file", n, store::DeletionReason::UserAction, "local file trash emptied by the user");
  return n;
}

}  // namespace files
