/*
 * Turns SQLite's C calls into owning objects and exceptions: a connection prepares statements,
 * values go in through the binds, and rows come out through stepping and the column readers. A
 * failure in opening, preparing, binding, stepping or batch execution becomes a util::Error with
 * SQLite's own message, while the column readers and the quiet rollback report nothing. A
 * statement keeps a bare pointer to its connection to fetch that message, so it has to be used
 * while the connection is open. Columns are read after a step that answered true and before the
 * next one.
 */
#include "store/db.h"

#include <sqlite3.h>

namespace store {

// ---- Stmt -----------------------------------------------------------------------------

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    // The statement held so far is finalised first or it would leak. The self-check above matters
    // here: a self-move would otherwise finalise the handle and then keep it.
    if (st_) sqlite3_finalize(st_);
    db_ = other.db_;
    st_ = std::exchange(other.st_, nullptr);
  }
  return *this;
}

void Stmt::fail() const { throw util::Error(sqlite3_errmsg(db_)); }

// SQLite refuses a bind on a statement that has been stepped and not reset, and an index the SQL
// has no parameter for; both end in fail().
Stmt& Stmt::bind(int index, std::int64_t v) {
  if (sqlite3_bind_int64(st_, index, v) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int index, double v) {
  if (sqlite3_bind_double(st_, index, v) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may die before the
  // statement is stepped.
  if (sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(st_, index) != SQLITE_OK) fail();
  return *this;
}

Stmt& Stmt::bind(int index, Blob v) {
  // A zero-length blob is still a blob, not NULL.
  static const std::uint8_t empty = 0;
  const void* p = v.bytes.empty() ? &empty : v.bytes.data();
  if (sqlite3_bind_blob64(st_, index, p, v.bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) fail();
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, because the text belongs to the connection and a later SQLite call
  // may overwrite it.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(st_);
  throw util::Error(msg);
}

void Stmt::run() {
  while (step()) {
  }
}

// The result is ignored: sqlite3_reset repeats the error of the last step, which step() has
// already thrown.
void Stmt::reset() { sqlite3_reset(st_); }

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::text(int col) const {
  // The text is asked for before the length, since this call may convert the value and the byte
  // count must describe the converted form. Taking the length from SQLite also keeps text with NUL
  // bytes inside whole.
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::string_view Stmt::text_view(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::optional<std::string> Stmt::opt_text(int col) const {
  // NULL has to be told apart here, as text() answers "" for both NULL and an empty string. It is
  // also asked before the read, because a type conversion leaves sqlite3_column_type undefined.
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Stmt::opt_integer(int col) const {
  if (is_null(col)) return std::nullopt;
  return integer(col);
}

std::vector<std::uint8_t> Stmt::blob(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  // SQLite answers a null pointer for a zero-length blob as well as for NULL, so both become an
  // empty vector; opt_blob separates them.
  if (!p || n <= 0) return {};
  auto b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

std::optional<std::vector<std::uint8_t>> Stmt::opt_blob(int col) const {
  if (is_null(col)) return std::nullopt;
  return blob(col);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// ---- Db -------------------------------------------------------------------------------

Db Db::open(const std::filesystem::path& path, int busy_ms) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // closes `raw` on every path below, also when opening failed
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and its message is the more
    // precise one. Without a handle, the general text for the code is used.
    throw util::Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_ms);
  return db;
}

Db Db::open_memory() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw util::Error(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Db::~Db() { close(); }

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Db::close() {
  // close_v2 defers the close until every statement is finalised, so a statement that
  // outlives its connection by mistake cannot touch freed memory.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    throw util::Error(sqlite3_errmsg(db_));
  }
  // SQL that holds nothing but spaces or comments compiles without error to no statement at all.
  if (!st) throw util::Error("empty statement");
  return Stmt(db_, st);
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // SQLite allocates this message, so it is copied and then freed before the throw.
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw util::Error(msg);
  }
}

// Rows changed by triggers are not counted, and a SELECT or BEGIN leaves the earlier count
// standing.
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }
std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Autocommit is off exactly between a BEGIN and its COMMIT or ROLLBACK, so 0 means a transaction
// is open.
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Db::rollback_quietly() noexcept {
  // Some errors, such as a full disk, can make SQLite roll back by itself; the check then skips a
  // ROLLBACK that would have nothing to end.
  if (in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<std::filesystem::path> Db::file_path() const {
  const char* p = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  // SQLite reports in-memory and temporary databases with an empty name.
  if (!p || !*p) return std::nullopt;
  return std::filesystem::path(p);
}

std::string Db::errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

std::filesystem::path blobs_dir(const Db& db) {
  auto p = db.file_path();
  if (!p) throw util::Error("store has no path (in-memory)");
  return std::filesystem::path(*p).replace_extension("blobs");
}

}  // namespace store
