// The offline spool's state: one connection slot behind a mutex. It is registered empty
// at start and nothing in this build opens it; commands that would write to an open spool
// check `db` under the lock and skip the write when it is empty.
#pragma once

#include <mutex>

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

}  // namespace spool
