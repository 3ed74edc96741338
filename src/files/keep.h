// The keep-offline policy: which files must have their content on this device, and the
// clean-ups that free what is not kept.
//
// A folder is kept when it is live and marked (`keep_offline=1`) or is the notes root
// (cached kind "notesRoot"), and so is every folder below a kept one, trashed or not. A
// file is kept when it is marked or its own parent is a kept folder. The rule is one
// recursive query (`kKeptFoldersCte`) placed in front of each SELECT that needs it.
//
// Every function takes the open connection under the caller's StoreState lock and throws
// the database's (or the content layer's) error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace files {

inline constexpr const char* kKeptFoldersCte =
    "WITH RECURSIVE kept_folders(id) AS ("
    "SELECT id FROM file_folders WHERE deleted_at IS NULL AND (keep_offline=1 OR kind='notesRoot') "
    "UNION SELECT f.id FROM file_folders f JOIN kept_folders k ON f.parent_id = k.id"
    ")";

inline constexpr const char* kDownloadAllKey = "files_download_all";

// The policy in brief, as a program sharing the spool would read it.
struct KeepSnapshot {
  bool all = false;
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> scan;
  bool scan_root = false;
};
// all, files, folders, scan, scanRoot.
nlohmann::ordered_json to_json(const KeepSnapshot& s);

struct OfflineFreed {
  std::uint64_t files = 0;
  std::int64_t bytes = 0;
};
// files, bytes.
nlohmann::ordered_json to_json(const OfflineFreed& f);

void set_file_keep(store::Db& db, std::string_view id, bool keep);
void set_folder_keep(store::Db& db, std::string_view id, bool keep);
void set_download_all(store::Db& db, bool on);

KeepSnapshot keep_snapshot(store::Db& db);
// Live files without local content (only the kept ones when `kept_only`), at most `limit`.
std::vector<std::string> files_needing_content(store::Db& db, std::uint32_t limit, bool kept_only);
// Clears the content of every file that is not kept, not local and not waiting in the
// outbox for an upload or a content replacement.
OfflineFreed drop_unkept_content(store::Db& db);
// Deletes every trashed file row with its content; answers the number of rows.
std::int64_t empty_local_file_trash(store::Db& db);
// Removes the blob files of the rows matching `condition` (an SQL condition on `files`
// written by this module, never outside input); removal errors are ignored.
void unlink_content_files_where(store::Db& db, std::string_view condition);

}  // namespace files
