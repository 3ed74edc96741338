// What the service says about a file's life: the content version after an upload, that the
// service no longer has the file (purged), and the restore of a purged file as a new local
// file for a fresh upload.
//
// Every function takes the open connection under the caller's StoreState lock and throws
// the database's (or the content layer's) error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace files {

inline constexpr const char* kNeverDownloaded =
    "this file's contents were never downloaded to this device, so it cannot be restored";

// What a re-upload needs; the caller builds its "file_upload" payload from these four.
struct ReuploadPlan {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
};
// id, parentId, headersBlob, sizeBytes.
nlohmann::ordered_json to_json(const ReuploadPlan& p);

// Records the version and tells the drive, whether or not a row matched.
void set_file_version(store::Db& db, std::string_view id, std::int64_t version);
// Moves the file to the trash (keeping an earlier trash time) and stamps the purge time,
// once: answers 1 the first time and 0 after (or for an unknown id).
std::int64_t mark_file_server_purged(store::Db& db, std::string_view id);
// Copies the row and its content to `new_id` (live, unmarked, version 0), then removes
// the old row with its content. Steps are not one transaction.
ReuploadPlan clone_purged_file_for_reupload(store::Db& db, std::string_view old_id, std::string_view new_id);

}  // namespace files
