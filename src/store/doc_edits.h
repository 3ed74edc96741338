// The document edit log: one entry per save of a document or note made in the page's
// document windows (which file, on top of which version, when, on which device), marked
// synced with the version the service answered once the save reached it. The native side
// gives the values no meaning; entries are never deleted.
//
// Callers hold the `StoreState` mutex and pass its connection; each operation is one
// statement. Failures throw util::Error with the database's message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace store {

struct DocEditRecord {
  std::int64_t id = 0;
  std::string file_id;
  std::int64_t base_version = 0;
  std::string saved_at;                    // Unix seconds
  std::optional<std::string> synced_at;    // Unix seconds, none while open
  std::optional<std::int64_t> new_version;  // none while open
  std::string device;
};
// {"id","fileId","baseVersion","savedAt","syncedAt","newVersion","device"}, all present.
nlohmann::ordered_json to_json(const DocEditRecord& r);

// Records one save; answers the new entry's id.
std::int64_t log_doc_edit(Db& db, std::string_view file_id, std::int64_t base_version, std::string_view device);
// Marks every open entry of the file synced with one time and version; answers how many.
std::int64_t mark_doc_edits_synced(Db& db, std::string_view file_id, std::int64_t new_version);
// The file's entries, newest first, at most `limit` (0: none; negative: all).
std::vector<DocEditRecord> doc_edits(Db& db, std::string_view file_id, std::int64_t limit);

}  // namespace store
