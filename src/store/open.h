// Opening the store database: keyed SQLCipher connection, journal settings, page cache,
// the rebuild of stores that predate the numbered migrations, the baseline schema and the
// migrations to version 30 (store/schema.h), and the placeholder mailbox.
//
// A connection exists from `store_open` (after unlock) until sign-out, wipe or set-aside;
// `StoreState` (store/state.h) holds it and its mutex serialises every use, which is why
// the connection is opened without SQLite's own mutex. `open` never removes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "store/db.h"
#include "store/schema.h"

namespace store {

// Upper bound of SQLite's page cache for the store connection, in KiB. SQLCipher decrypts
// and checks every page it reads into the cache, so a cache that is too small turns each
// folder page or search into a round of page decryptions (measured: about 8x slower list
// pages with the default cache on a 100,000-message store). The cache only grows to what is
// actually read; bench/store measures the effect.
inline constexpr std::int64_t kPageCacheKiB = 256 * 1024;

struct OpenOptions {
  // Called inside each migration's transaction before its COMMIT (tests only).
  MigrationObserver before_migration_commit;
};

// Opens (creating when missing) the database at `path` with the raw 32-byte `key` and
// brings it to schema version 30. The outermost error message is one of: "open db file",
// "set sqlcipher key", "open encrypted database (wrong key?)", "set journal mode",
// "set page cache", the database error of reading user_version or counting tables,
// "rebuild store predating the migration framework", "init schema",
// "reset sync state on rebuild", "stamp baseline schema version", the migration runner's
// errors, "store stopped at version {}, expected 30", "add column {}.{}",
// "clear dead oauth tokens". On any error the new connection is closed.
Db open(const std::filesystem::path& path, std::span<const std::uint8_t> key, const OpenOptions& options = {});

// Upserts the placeholder mailbox "quorvelle" and its seven system folders (ids are the
// bare keys; no drafts folder), bringing existing rows back to their fixed values. No
// transaction of its own; the first failing statement is thrown.
void ensure_quorvelle_account(Db& db);

}  // namespace store
