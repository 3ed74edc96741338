// The deletion log: one record for every bulk deletion of cached rows (when, what kind of
// rows, how many and why), listed newest first for the user. Records are written on the
// caller's connection, inside the caller's transaction when one is open, so a deletion
// that is rolled back takes its record with it. The log only grows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace store {

// Written to "reason" by name; the order of the values is fixed.
enum class DeletionReason {
  UserAction = 0,       // "user_action"
  ServerTombstone,      // "server_tombstone"
  AuthoritativePrune,   // "authoritative_prune"
  Replace,              // "replace"
  Rebuild,              // "rebuild"
  MailboxLocked,        // "mailbox_locked"
  ShareLeft,            // "share_left"
};
const char* reason_word(DeletionReason r);

struct DeletionRecord {
  std::string at;      // Unix seconds as decimal text
  std::string what;    // "message", "folder", "file", "all cached tables" ...
  std::int64_t rows = 0;
  std::string reason;  // a reason word
  std::string detail;
};
// {"at","what","rows","reason","detail"} in this order.
nlohmann::ordered_json to_json(const DeletionRecord& r);

// Writes one record; nothing when `rows` is 0. A failing insert is dropped: the deletion
// it reports has already been made and the caller is not told.
void log_deletion(Db& db, std::string_view what, std::int64_t rows, DeletionReason reason, std::string_view detail);

// The newest `limit` records (highest id first); a negative limit answers every record.
std::vector<DeletionRecord> recent_deletions(Db& db, std::int64_t limit);

}  // namespace store
