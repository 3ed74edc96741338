// The key-value settings table "kv" (key TEXT PRIMARY KEY, value TEXT NOT NULL).
//
// The one write of the table is the upsert of `set_kv`; every native writer uses it (or
// runs the same statement). Neither function opens a transaction: each statement runs in
// the caller's transaction when one is open. Keys and values are not checked. Works on
// any connection with a `kv` table of this shape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"

namespace store {

inline constexpr const char* kKvGetSql = "SELECT value FROM kv WHERE key=?1";
inline constexpr const char* kKvUpsertSql =
    "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2";

// The value of `key`, or none when no row exists. Throws the database error.
std::optional<std::string> get_kv(Db& db, std::string_view key);
// Inserts or replaces the value of `key`. Throws the database error.
void set_kv(Db& db, std::string_view key, std::string_view value);

}  // namespace store
