// Commands of the account key: generation, summary and re-protection, and the cached
// protected key with the unlock from it.
#include <expected>
#include <vector>
#include <nlohmann/json.hpp>

#include "app/account_files.h"
#include "app/commands.h"
#include "crypto/cached_key.h"
#include "crypto/keygen.h"
#include "crypto/state.h"
#include "util/secret_buffer.h"
#include "util/wipe_on_exit.h"

namespace app {

namespace {

// Handles the page's requests about the account key and its protected copy on disk. The open
// session in c.crypto() is shared state: re-protection holds its mutex and needs a session, the
// match check goes through with_session, and the cached unlock puts a new session in place.
// Commands given the same username reach the same cached key file, through account_paths. Errors
// from the crypto calls mostly leave as one message, by way of fail_outer or lock_err.
constexpr const char* kLockState = "quorvelle://lock-state";

// A failure as the page sees it: the outermost message alone.
[[noreturn]] void fail_outer(const util::Error& e) { throw util::Error(crypto::lock_err(e)); }

}  // namespace

void register_key_commands(Registry& r) {
  r.add("crypto_generate_key", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto user_id = c.args.get<std::string>("userId");
    auto passphrase = c.args.get<std::string>("passphrase");
    // Slow (a passphrase derivation per key): off the command workers, on the blocking runner.
    auto job = ipc::submit(c.blocking_runner(), [&]() -> util::Result<crypto::GeneratedKey> {
      // The job works on the handler's own locals by reference, so they must outlive it; the wait
      // in job.get() below keeps them in scope.
      util::Result<crypto::GeneratedKey> out;
      try {
        out = crypto::generate_key(user_id, passphrase);
      } catch (const util::Error& e) {
        // Returned as a failed result rather than thrown, so the message does not pick up the
        // "task failed: " prefix added below.
        out = util::fail(crypto::lock_err(e));
      }
      util::wipe_string(passphrase);
      return out;
    });
    util::Result<crypto::GeneratedKey> result;
    try {
      result = job.get();
    } catch (const std::exception& e) {
      // An exception that escaped the job skipped the wipe at its end, so the passphrase is
      // cleared here.
      util::wipe_string(passphrase);
      throw util::Error(std::string("task failed: ") + e.what());
    }
    if (!result) throw result.error();
    // The new pair is only handed back: this handler neither caches the private key nor opens a
    // session with it.
    return nlohmann::ordered_json{{"publicKeyArmored", result->public_key_armored},
                          {"privateKeyArmored", result->private_key_armored},
                          {"fingerprint", result->fingerprint}};
  });

  r.add("crypto_parse_public_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto armored = c.args.get<std::string>("armored");
    try {
      auto info = crypto::parse_public_key(armored);
      return nlohmann::ordered_json{{"userIds", info.user_ids},
                            {"fingerprint", info.fingerprint},
                            {"isPrivate", info.is_private},
                            {"canEncrypt", info.can_encrypt}};
    } catch (const util::Error& e) {
      // fail_outer never returns, which is why no value follows the catch.
      fail_outer(e);
    }
  });

  r.add("crypto_rewrap_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto blob = c.args.get<std::string>("blob");
    auto old_passphrase = c.args.get<std::string>("oldPassphrase");
    auto new_passphrase = c.args.get<std::string>("newPassphrase");
    // Covers both passphrases on every way out, including the throws below.
    util::WipeOnExit wipe{old_passphrase, new_passphrase};
    auto& state = c.crypto();
    // Held through both the comparison and the re-protection, so crypto_unlock_cached cannot swap
    // the session in between.
    std::lock_guard lock(state.mutex);
    // Thrown outside the try blocks, so kLocked reaches the page unchanged by lock_err.
    if (!state.session) throw util::Error(crypto::kLocked);
    try {
      // The key must be this account's: compared by the primary key's fingerprint.
      if (crypto::parse_public_key(blob).fingerprint != state.session->fingerprint())
        throw util::Error("key does not match this account");
    } catch (const util::Error& e) {
      // The mismatch thrown in the try above lands in this catch too; only an Unparsable error
      // gets the fixed text.
      if (e.kind() == util::ErrorKind::Unparsable) throw util::Error("parse private key");
      fail_outer(e);
    }
    try {
      return crypto::rewrap_key(blob, old_passphrase, new_passphrase);
    } catch (const util::Error& e) {
      fail_outer(e);
    }
  });

  r.add("cached_key_present", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    return crypto::cached_key::present(account_paths(username).cached_key);
  });

  r.add("cache_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    auto blob = c.args.get<std::string>("blob");
    crypto::cached_key::store(account_paths(username).cached_key, blob);
    return nullptr;
  });

  r.add("forget_cached_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    crypto::cached_key::forget(account_paths(username).cached_key);
    return nullptr;
  });

  r.add("cached_key_blob", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    // Locked first, before any file is touched; the lock is not held across file access.
    if (!c.crypto().is_unlocked()) throw util::Error(crypto::kLocked);
    auto text = crypto::cached_key::read(account_paths(username).cached_key);
    // No cached text is an ordinary answer here, given as null rather than as an error.
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  });

  r.add("crypto_unlock_cached", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto username = c.args.get<std::string>("username");
    auto passphrase = c.args.get<std::string>("passphrase");
    util::WipeOnExit wipe{passphrase};
    auto& state = c.crypto();
    // Optional because the session is made inside the try but used after it.
    std::optional<crypto::Session> session;
    try {
      std::string blob = crypto::cached_key::read_for_unlock(account_paths(username).cached_key);
      session.emplace(crypto::Session::unlock(blob, passphrase));
    } catch (const util::Error& e) {
      fail_outer(e);
    }
    // Cleared as soon as the key is open, before any wait for the mutex; the guard above serves
    // the path that throws.
    util::wipe_string(passphrase);
    // Read now, because the swap below leaves this variable empty.
    std::string fpr = session->fingerprint();
    std::optional<crypto::Session> old;
    {
      std::lock_guard lock(state.mutex);
      // With session A open and B just unlocked, the first swap moves A into old and the second
      // puts B into the state.
      old.swap(state.session);
      state.session.swap(session);
    }
    // The previous session is destroyed after the mutex is released, so its teardown holds up no
    // one waiting for the lock.
    old.reset();
    // Sent once the new session is in place and the mutex is free, so a listener that calls back
    // finds it unlocked. Without an event service the unlock still succeeds.
    if (c.services.events) c.services.events->emit_all(kLockState, nlohmann::ordered_json(false));
    return fpr;
  });

  r.add("crypto_matches_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto armored = c.args.get<std::string>("publicKeyArmored");
    try {
      return c.crypto().with_session([&](const crypto::Session& s) { return s.is_key_of(armored); });
    } catch (const util::Error& e) {
      fail_outer(e);
    }
  });
}

}  // namespace app
