// The service session commands and their steps: the base URL, persisting the cookie jar,
// restoring it when the store opens, and signing out.
//
// `net` knows no store tables: the caller hands in how to read or write the key-value row
// "session", and sign-out's steps on the other state objects are callbacks, run in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/events.h"

namespace net {

inline constexpr const char* kSessionKey = "session";
inline constexpr const char* kLockStateEvent = "quorvelle://lock-state";

// `net_set_base`: checks `base` with the URL check, then stores it unchanged.
void set_base(HttpClient& client, std::string_view base);

// `persist_session`: exports the jar first (released before the store is touched), then
// hands "session" and the text to `write_kv`, which takes the store lock itself and throws
// "store not open" or the database error.
using KvWrite = std::function<void(const std::string& key, const std::string& value)>;
void persist_session(HttpClient& client, const KvWrite& write_kv);

// Store opening: restores `saved` (the row "session", if any) only into an empty jar and
// ignores a failed restore. Answers whether cookies were restored.
bool restore_session(HttpClient& client, const std::optional<std::string>& saved);

// `sign_out`, in this order: detach the drive, drop the key session, close the store, close
// the spool, empty the jar, announce the locked state (true) to every window. Each step
// is optional; the event goes out only when the jar was emptied.
struct SignOutSteps {
  std::function<void()> detach_drive;
  std::function<void()> drop_key;
  std::function<void()> close_store;
  std::function<void()> close_spool;
};
void sign_out(HttpClient& client, const SignOutSteps& steps, util::Events* events);

}  // namespace net
