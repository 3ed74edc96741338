// Looking after the open store as a whole: the integrity check, the repair of the two
// kinds of damage it finds (messages whose folder is gone, a broken search index) and the
// usage report. Each works on the connection of `StoreState`, under its lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "store/db.h"

namespace store {

struct IntegrityReport {
  bool ok = false;            // quick check "ok", no orphan and the search index passed
  std::string detail;         // the quick check's lines joined with "; " ("ok" when healthy)
  std::int64_t orphan_rows = 0;  // messages whose folder_id names no folder
  bool search_index_ok = false;
};
// {"ok","detail","orphanRows","searchIndexOk"} in this order.
nlohmann::ordered_json to_json(const IntegrityReport& r);

struct UsageReport {
  std::int64_t file_bytes = 0;
  std::int64_t attachment_bytes = 0;
  std::int64_t message_body_bytes = 0;
  std::int64_t board_bytes = 0;
  std::int64_t total_bytes = 0;
  std::int64_t retained_bytes = 0;
  std::int64_t retained_messages = 0;
  std::int64_t retained_files = 0;
};
// {"fileBytes","attachmentBytes","messageBodyBytes","boardBytes","totalBytes",
//  "retainedBytes","retainedMessages","retainedFiles"} in this order.
nlohmann::ordered_json to_json(const UsageReport& r);

// Quick check (at most 8 problems), orphan count and the search index's own check. A
// failure of the quick check or of the count is thrown; the index check's failure only
// makes "searchIndexOk" false.
IntegrityReport check_integrity(Db& db);

// Moves orphaned messages into their account's inbox (when it exists), rebuilds the search
// index when it fails its check ("rebuild search index" when that fails too) and resets
// "sync_cursor" to "0". Three separate statements, no transaction. Answers the number of
// messages moved.
std::int64_t repair_store(Db& db);

// Eight single-row queries in a fixed order; the first failure is thrown.
UsageReport usage(Db& db);

// Whether the search index passes "integrity-check" against the messages table.
bool search_index_ok(Db& db);

}  // namespace store
