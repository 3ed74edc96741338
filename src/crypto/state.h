// The process-wide key state: a mutex over the optional unlocked key session.
//
// Empty means locked. Every command that needs the account key takes `mutex` for its
// whole run and answers "locked" (`kLocked`) while `session` is empty. Several locks are
// always taken in the order crypto, store, spool.
#pragma once

#include <atomic>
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
    struct Using {
      std::atomic<int>& n;
      explicit Using(std::atomic<int>& c) : n(c) { ++n; }
      ~Using() { --n; }
    } using_session(in_use_);
    return std::forward<Fn>(fn)(*session);
  }
  // Answers at once while `with_session` works (a decryption of a large message on the
  // command pool, say): the session is there for as long as it holds the lock, so the
  // main loop need not wait for it. Otherwise waits for the lock.
  bool is_unlocked() {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      if (in_use_.load() > 0) return true;
      lock.lock();
    }
    return session.has_value();
  }

 private:
  // Callers of `with_session` inside `fn`; changed only while holding `mutex`.
  std::atomic<int> in_use_{0};
};

// Takes the lock, drops the held session (wiping its keys and passphrase) and leaves the
// state empty. No result, no failure.
void wipe(CryptoState& state);

// The error text of a failed crypto command: the outermost context message alone.
inline std::string lock_err(const util::Error& e) { return e.outer(); }

}  // namespace crypto
