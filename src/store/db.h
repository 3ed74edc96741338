// A small, owning wrapper over one SQLite/SQLCipher connection and its statements.
//
// `Db` owns a `sqlite3*` and closes it when destroyed. It is opened without SQLite's own
// connection mutex: the store's connection is only ever used under the `StoreState` mutex
// (store/state.h), one thread at a time. Everything here throws `util::Error` whose root
// message is SQLite's own error text (for example "no such table: kv"); callers add
// context with `e.context(...)` or `util::with_context`.
//
// Typical use:
//
//   auto st = db.prepare("SELECT value FROM kv WHERE key=?1");
//   st.bind(1, key);
//   if (st.step()) value = st.text(0);
//
//   db.run("UPDATE messages SET is_read=?2 WHERE id=?1", id, 1);   // answers changes()
//   auto n = db.query_int("SELECT count(*) FROM messages");
//
//   db.transaction([&] { ...statements...; });   // BEGIN DEFERRED ... COMMIT
//
// Statements bound with `bind_all`/`run`/`query_*` take their arguments as ?1, ?2, ... in
// order. Supported argument types: integers and bool, double, text (std::string,
// std::string_view, const char*), std::optional of those (empty = NULL), std::nullptr_t
// (NULL) and blobs (`Blob`, a byte span).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// A blob argument: the bytes are copied by SQLite when bound.
struct Blob {
  std::span<const std::uint8_t> bytes;
};
inline Blob blob(std::span<const std::uint8_t> b) { return Blob{b}; }
inline Blob blob(const std::vector<std::uint8_t>& b) { return Blob{std::span<const std::uint8_t>(b)}; }

class Db;

// One prepared statement of a `Db`; move-only, finalised when destroyed. It must not
// outlive its connection.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept : db_(other.db_), st_(std::exchange(other.st_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...).
  Stmt& bind(int index, std::int64_t v);
  Stmt& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Stmt& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& bind(int index, double v);
  Stmt& bind(int index, std::string_view v);
  Stmt& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, Blob v);
  template <typename T>
  Stmt& bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  // Other integer types (uint32_t, long long ...).
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
             !std::is_same_v<T, unsigned> && !std::is_same_v<T, std::int64_t>)
  Stmt& bind(int index, T v) {
    return bind(index, static_cast<std::int64_t>(v));
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <typename... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances: true when a row is available, false when the statement is done.
  bool step();
  // Steps until done, ignoring rows.
  void run();
  // Makes the statement ready to run again (bindings are kept).
  void reset();

  // Columns are numbered from 0. NULL reads as 0, "" or an empty blob.
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  // The text without a copy; valid until the next step, reset or read of another form of
  // the same column.
  std::string_view text_view(int col) const;
  std::optional<std::int64_t> opt_integer(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  std::optional<std::vector<std::uint8_t>> opt_blob(int col) const;
  bool is_null(int col) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  [[noreturn]] void fail() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  // Open flags beyond read-write/create: SQLITE_OPEN_URI, SQLITE_OPEN_NOMUTEX, extended
  // result codes and a busy wait of `busy_ms`. Throws with SQLite's text as the root.
  static Db open(const std::filesystem::path& path, int busy_ms = 5000);
  // An in-memory database (tests, scratch work).
  static Db open_memory();

  Db() = default;
  ~Db();
  Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  Stmt prepare(std::string_view sql);
  // Runs a batch of statements separated by ";" (no parameters, rows ignored).
  void exec(const std::string& sql);

  // Prepares, binds ?1.. and steps to the end; answers the number of rows changed.
  template <typename... A>
  std::int64_t run(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    st.run();
    return changes();
  }
  // The first column of the first row as an integer; throws "query returned no row"
  // when there is none.
  template <typename... A>
  std::int64_t query_int(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) throw util::Error("query returned no row");
    return st.integer(0);
  }
  // The first column of the first row as text; none when there is no row or it is NULL.
  template <typename... A>
  std::optional<std::string> query_opt_text(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.opt_text(0);
  }

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;

  // Runs `fn` inside "BEGIN DEFERRED" ... "COMMIT". When `fn` throws or the commit fails,
  // "ROLLBACK" follows (a failing rollback is ignored) and the first error propagates.
  // Not re-entrant: SQLite refuses a BEGIN inside an open transaction.
  template <typename Fn>
  decltype(auto) transaction(Fn&& fn) {
    exec("BEGIN DEFERRED");
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
        std::forward<Fn>(fn)();
        exec("COMMIT");
      } else {
        auto result = std::forward<Fn>(fn)();
        exec("COMMIT");
        return result;
      }
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }
  // "ROLLBACK" if a transaction is open; errors ignored.
  void rollback_quietly() noexcept;

  // The path of the main database file as SQLite reports it; none for in-memory.
  std::optional<std::filesystem::path> file_path() const;

  // SQLite's current error text of this connection.
  std::string errmsg() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The blob folder beside the database file: its path with the extension replaced by
// "blobs" (quorvelle-6162.db -> quorvelle-6162.blobs). Not created here. Throws
// "store has no path (in-memory)" for a connection without a file.
std::filesystem::path blobs_dir(const Db& db);

}  // namespace store
