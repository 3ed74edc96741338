// What the drive remembers between runs: key-value entries of the store whose names begin
// with "drive_", their defaults and the helpers that read and write them.
//
// A value that is missing, unreadable or not the expected JSON reads as the entry's
// default (an empty list, a fresh inode table) and is replaced by the next write; nothing
// here fails on a bad stored value. The lists are bounded (1000 upload and 1000 promotion
// pairs), the newest kept; an emptied list is stored as the empty text.
//
// The helpers taking a connection run on a caller that holds the StoreState lock (the
// file commands' hooks, the backend's store steps) and never lock. `kv` and `set_kv` take
// the store lock themselves: never call them while holding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/tree.h"
#include "store/db.h"

namespace store { class StoreState; }

namespace drive {

inline constexpr std::size_t kMaxPairs = 1000;

using UploadPairs = std::vector<std::pair<std::string, std::int64_t>>;
using PromotionPairs = std::vector<std::pair<std::string, std::string>>;

// The value of a key read under the store lock; none when `store` is null, not open, the
// key is absent or the read fails.
std::optional<std::string> kv(store::StoreState* store, std::string_view key);
// The upsert under the store lock. Throws "store not open" (also for a null `store`) or
// the database's text.
void set_kv(store::StoreState* store, std::string_view key, std::string_view value);

// `drive_folders` as a list of ids in stored order; empty for anything unreadable.
std::vector<std::string> selected_folders(store::Db& db);

// `drive_inodes`, or a fresh table (empty maps, next = (r + 1) x 2^20 for a random
// unsigned 32-bit r) when it is absent or unreadable. Throws a read failure's text. The
// fresh table is not written.
tree::SavedInodes load_inodes(store::Db& db);

// Records a finished upload: (id, version) appended to `drive_uploads`, only once a drive
// has been attached on this device (`drive_inodes` exists). Failures are dropped.
void note_upload(store::Db& db, std::string_view id, std::int64_t version);
// Records a local id's service id in `drive_promotions`, the promotions the drive's tree
// has yet to apply (taken by its next rebuild); only for "local:" ids and once a drive has
// been attached. Failures are dropped. Which service file a local id became is looked up
// in the file store's own record (files::promoted_id), which keeps it after the take.
void note_promotion(store::Db& db, std::string_view local_id, std::string_view service_id);

// Takes the recorded pairs, oldest first, leaving the empty text. A read failure, or a
// failure to clear the key (the pairs then stay stored), throws its text.
UploadPairs take_uploads(store::Db& db);
PromotionPairs take_promotions(store::Db& db);


// New files whose upload the service answered in this process: (local id, service id),
// oldest first, the newest kMaxPairs kept. The service row of such a file can reach the
// store (from the upload drain or a walk) before its promotion does; the drive reads
// these with its tree inputs to show the file once meanwhile. Held in memory only: no
// program holds a file of the drive across a restart. Only "local:" ids are noted.
void note_uploaded(std::string_view local_id, std::string_view service_id);
PromotionPairs uploaded_pairs();

}  // namespace drive
