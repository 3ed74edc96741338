// The process-wide key state: a mutex over the optional unlocked key session.
//
// Empty means locked. Every command that needs the account key takes `mutex` for its
// whole run and answers "locked" (`kLocked`) while `session` is empty. Several locks are
// always taken in the order crypto, store, spool.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "crypto/session.h"
#include "util/error.h"

namespace crypto {

// The error text of a command that needs the session while none is held.
inline constexpr const char* kLocked = "locked";

class CryptoState {
 public:
  std::mutex mutex;
  std::optional<Session> session;  // guarded by `mutex`

  // Holds the lock and hands the session to `fn`; throws util::Error("locked") when empty.
  template <typename Fn>
  decltype(auto) with_session(Fn&& fn) {
    std::lock_guard lock(mutex);
    if (!session) throw util::Error(kLocked);
    return std::forward<Fn>(fn)(*session);
  }
  bool is_unlocked() {
    std::lock_guard lock(mutex);
    return session.has_value();
  }
};

// Takes the lock, drops the held session (wiping its keys and passphrase) and leaves the
// state empty. No result, no failure.
void wipe(CryptoState& state);

// The error text of a failed crypto command: the outermost context message alone.
inline std::string lock_err(const util::Error& e) { return e.outer(); }

}  // namespace crypto
