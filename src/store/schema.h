// The store's schema: the baseline script (version 14), the numbered migrations 15 to 30
// and the two small schema checks they use.
//
// `store::open` (store/open.h) runs the baseline script on every open (CREATE ... IF NOT
// EXISTS, so it only adds what is missing), stamps 14 on a store below it and then calls
// `apply_migrations`, which runs each step above the store's user_version in a
// transaction of its own and stamps its version inside that transaction. A failing step
// leaves no trace and the steps before it stay committed, so the next open resumes at the
// failed step. Every step is written to run cleanly on a store whose baseline already has
// the object it adds.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "store/db.h"

namespace store {

// The schema version this build writes and requires.
inline constexpr std::int64_t kSchemaVersion = 30;
// The version the baseline script stands for.
inline constexpr std::int64_t kBaselineVersion = 14;

struct Migration {
  const char* name;        // short name, used in error messages only
  void (*step)(Db& db);    // runs inside the migration's transaction; throws on failure
  std::int64_t version;    // the store's version after this step
};

// The sixteen numbered steps, versions 15 to 30 in ascending order.
extern const std::span<const Migration> MIGRATIONS;

// CREATE TABLE / CREATE INDEX IF NOT EXISTS of every baseline table and index.
const std::string& baseline_script();
// Drops what earlier builds added beyond the schema; run right after the baseline script.
const std::string& stray_objects_script();
// The drop script of the rebuild of a store that predates the numbered steps: the cached
// tables, in drop order.
const std::string& rebuild_drop_script();

// Called with the version of a step after the step and its stamp have run and before its
// COMMIT; lets tests stop a process in the middle of a migration.
using MigrationObserver = std::function<void(std::int64_t version)>;

// Runs every step of `steps` above the current user_version, in table order (an entry not
// above the running version is skipped). Answers the version reached. Errors: the
// PRAGMA's own error; "begin migration"; "migration {} ({})" (version, name) around the
// step's error; "stamp version {}"; "commit migration {} ({})".
std::int64_t apply_migrations(Db& db, std::span<const Migration> steps = MIGRATIONS,
                              const MigrationObserver& before_commit = {});

// True when the database holds at least one table of its own (not "sqlite_*").
bool has_tables(Db& db);

// Adds `column` with `declaration` to `table` unless a column of exactly that name (byte
// for byte) exists. The three texts are fixed names of the code, never outside input.
// Error of the ALTER: context "add column {table}.{column}".
void ensure_column(Db& db, const std::string& table, const std::string& column, const std::string& declaration);

// The key-value upsert of "sync_cursor" = "0": the next change-feed pull starts at the
// beginning of the feed.
void reset_sync_cursor(Db& db);

// The statement that moves every message whose folder is gone into its account's inbox
// (when that inbox exists): step 16, and the first step of the store repair.
const char* refile_orphans_sql();

// "PRAGMA user_version" as a signed 64-bit integer.
std::int64_t user_version(Db& db);

}  // namespace store
