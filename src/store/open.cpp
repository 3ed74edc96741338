#include "store/open.h"

#include <sqlite3.h>

#include "store/deletion_log.h"
#include "util/secret_buffer.h"

namespace store {
namespace {

template <typename Fn>
void step(const char* context, Fn&& fn) {
  try {
    fn();
  } catch (util::Error& e) {
    throw std::move(e).context(context);
  }
}

// Runs `PRAGMA key = "x'<64 hex digits>'";`. The statement text holds the key, so it is
// built in wiped memory and never reaches an error message.
void set_key(Db& db, std::span<const std::uint8_t> key) {
  if (key.size() != 32) throw util::Error("store key has wrong length");
  static const char* hex = "0123456789abcdef";
  util::SecretBuffer sql;
  sql.reserve(96);
  sql.append("PRAGMA key = \"x'");
  for (std::uint8_t b : key) {
    char pair[2] = {hex[b >> 4], hex[b & 0x0f]};
    sql.append(pair, 2);
  }
  sql.append("'\";");
  sql.append("\0", 1);
  int rc = sqlite3_exec(db.handle(), reinterpret_cast<const char*>(sql.data()), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw util::Error(sqlite3_errstr(rc));
}

struct PlaceholderFolder {
  const char* id;
  const char* name;
  const char* glyph;
};
constexpr PlaceholderFolder kPlaceholderFolders[] = {
    {"inbox", "Inbox", "inbox"},       {"unread", "Unread", "unread"}, {"flagged", "Flagged", "flag"},
    {"sent", "Sent", "sent"},          {"junk", "Junk", "junk"},       {"blocked", "Blocked", "blocked"},
    {"trash", "Trash", "trash"},
};

}  // namespace

Db open(const std::filesystem::path& path, std::span<const std::uint8_t> key, const OpenOptions& options) {
  Db db;
  step("open db file", [&] { db = Db::open(path, 5000); });
  step("set sqlcipher key", [&] { set_key(db, key); });
  // A wrong key (or a file that is no SQLCipher database) shows at the first read.
  step("open encrypted database (wrong key?)", [&] { db.query_int("SELECT count(*) FROM sqlite_master"); });
  step("set journal mode",
       [&] { db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY;"); });
  step("set page cache", [&] { db.exec("PRAGMA cache_size = -" + std::to_string(kPageCacheKiB) + ";"); });

  const std::int64_t v = user_version(db);
  bool rebuilt = false;
  if (v <= 13 && has_tables(db)) {
    // A store from before the numbered steps: its cached tables are dropped and filled
    // again from the service; kv, external accounts, their keys and contact keys stay.
    step("rebuild store predating the migration framework", [&] { db.exec(rebuild_drop_script()); });
    rebuilt = true;
  }
  step("init schema", [&] {
    db.exec(baseline_script());
    if (v <= kSchemaVersion) db.exec(stray_objects_script());  // a newer build's store stays as it is
  });
  if (rebuilt) step("reset sync state on rebuild", [&] { db.exec("DELETE FROM kv WHERE key <> 'session'"); });
  if (v < kBaselineVersion) {
    step("stamp baseline schema version",
         [&] { db.exec("PRAGMA user_version = " + std::to_string(kBaselineVersion) + ";"); });
  }
  const std::int64_t reached = apply_migrations(db, MIGRATIONS, options.before_migration_commit);
  if (rebuilt) {
    // Written after the steps: the deletion log only exists from step 15 on.
    log_deletion(db, "all cached tables", 1, DeletionReason::Rebuild,
                 "store at version " + std::to_string(v) + ", below the migration baseline");
  }
  if (reached < kSchemaVersion) {
    throw util::Error("store stopped at version " + std::to_string(reached) + ", expected " +
                      std::to_string(kSchemaVersion));
  }
  ensure_column(db, "external_accounts", "oauth_refresh_token", "TEXT");
  ensure_column(db, "external_accounts", "tls_pinned_cert", "BLOB");
  step("clear dead oauth tokens", [&] { db.exec("UPDATE external_accounts SET oauth_refresh_token = NULL"); });
  return db;
}

void ensure_quorvelle_account(Db& db) {
  db.run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,?4) "
         "ON CONFLICT(id) DO UPDATE SET label=?2, address=?3, kind=?4",
         "quorvelle", "Quorvelle", "", "quorvelle");
  auto st = db.prepare(
      "INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8) ON CONFLICT(id) DO UPDATE SET name=?3, glyph=?4, kind=?5, "
      "parent_id=?6, position=?7, unread=?8");
  int position = 0;
  for (const auto& f : kPlaceholderFolders) {
    st.reset();
    st.bind_all(f.id, "quorvelle", f.name, f.glyph, "system", nullptr, position, 0);
    st.run();
    ++position;
  }
}

}  // namespace store
