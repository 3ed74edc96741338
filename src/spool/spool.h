// The offline spool's state: one connection slot behind a mutex. It is registered empty
// at start and nothing in this build opens it; commands that would write to an open spool
// check `db` under the lock and skip the write when it is empty.
#pragma once

#include <mutex>
#include <utility>

#include "store/state.h"

struct sqlite3;

namespace spool {

class SpoolState {
 public:
  std::mutex mu;
  sqlite3* db = nullptr;  // guarded by mu; never set in this build

  bool is_open() {
    std::lock_guard lk(mu);
    return db != nullptr;
  }
};

// Runs `step` on the open store connection and the spool connection (null when no spool is
// open) under the store lock, then the spool lock, released in reverse order; throws
// util::Error("store not open") when no store is open.
template <typename Fn>
decltype(auto) with_store_and_spool(store::StoreState& store, SpoolState& spool, Fn&& step) {
  return store.with_db([&](store::Db& db) -> decltype(auto) {
    std::lock_guard lock(spool.mu);
    return std::forward<Fn>(step)(db, spool.db);
  });
}

}  // namespace spool
