/*
 * Sets the base URL and saves, restores and clears the cookie jar; outside restore_session, an
 * exception from one step skips those after it.
 */
#include "net/session.h"

#include "net/request.h"

namespace net {

void set_base(HttpClient& client, std::string_view base) {
  validate_api_url(base);
  client.set_base(std::string(base));
}

void persist_session(HttpClient& client, const KvWrite& write_kv) {
  std::string text = client.export_cookies();
  write_kv(kSessionKey, text);
}

bool restore_session(HttpClient& client, const std::optional<std::string>& saved) {
  // Cookies already in the jar win over the saved row.
  if (client.has_cookies() || !saved) return false;
  // Other exception types still reach the caller.
  try {
    client.import_cookies(*saved);
    return true;
  } catch (const util::Error&) {
    return false;
  }
}

void sign_out(HttpClient& client, const SignOutSteps& steps, util::Events* events) {
  if (steps.detach_drive) steps.detach_drive();
  if (steps.drop_key) steps.drop_key();
  if (steps.close_store) steps.close_store();
  if (steps.close_spool) steps.close_spool();
  client.clear_cookies();
  if (events) events->emit_all(kLockStateEvent, true);
}

}  // namespace net
