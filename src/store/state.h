// The process-wide handle of the local store: a mutex over the optional open connection.
//
// `db` is empty until `store_open` installs a connection (after unlock) and is emptied by
// sign-out, wipe and set-aside; locking the app leaves it open. Every store command takes
// `mutex` for its whole run and answers "store not open" (`kNotOpen`) while `db` is empty.
// When several state locks are held they are taken in the order crypto, store, spool, and
// no store lock is held across a network wait.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "store/db.h"
#include "util/error.h"

namespace store {

inline constexpr const char* kNotOpen = "store not open";

class StoreState {
 public:
  std::mutex mutex;
  std::optional<Db> db;  // guarded by `mutex`

  // Holds the lock for the call and hands the connection to `fn`; throws
  // util::Error("store not open") when no store is open.
  template <typename Fn>
  decltype(auto) with_db(Fn&& fn) {
    std::lock_guard lock(mutex);
    if (!db) throw util::Error(kNotOpen);
    return std::forward<Fn>(fn)(*db);
  }

  bool is_open() {
    std::lock_guard lock(mutex);
    return db.has_value();
  }

  // Installs a new connection, closing the one held before (if any).
  void install(Db conn) {
    std::lock_guard lock(mutex);
    db.reset();
    db.emplace(std::move(conn));
  }

  // Closes the connection (if any) and leaves the state empty.
  void close() {
    std::lock_guard lock(mutex);
    db.reset();
  }
};

}  // namespace store
