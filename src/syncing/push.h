// Replay of the queued operations the native side owns.
//
// `push` lists the outbox once (under the store lock), leaves the page's own kinds alone
// (and the changes of a "local:" file whose first upload is queued, which the page's upload
// drain carries over to the file it makes), and replays every other row oldest first: external message changes of the kinds the
// IMAP replay knows go to `ImapReplay`, everything else to the service through
// `replay_entry` with the CSRF token of its group. Each row ends as sent (deleted),
// discarded (deleted, with a message) or retried (one more attempt; later changes of the
// same message wait for the next push). The store lock is taken only for the listing and
// for each row's store step, never across a request. No event is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/outbox.h"
#include "util/error.h"

namespace store {
class StoreState;
}
namespace net {
class HttpClient;
}

namespace syncing {

enum class ReplayOutcome { Done, Discard, Retry };
// An outcome, or the error of a replay that could not reach a verdict (counted as a retry
// by the push).
using ReplayVerdict = util::Result<ReplayOutcome>;

struct CsrfTokens {
  std::string mailbox_mutate;  // "mailboxMutate"
  std::string files_mutate;    // "filesMutate"
};

// GET {base}/api/auth/csrf-token; the status is not looked at. Throws util::Error with the
// reader's message for a body that is not JSON, "no csrf token" when either token is not a
// JSON string of the answer object, or the request's error.
CsrfTokens fetch_csrf_tokens(net::HttpClient& client, const std::string& base);

// Sends at most one request for the row. Ids from payloads are percent-encoded as one path
// segment, so a queued id can never name another endpoint.
ReplayVerdict replay_entry(const std::string& base, const CsrfTokens& tokens, const store::OutboxEntry& entry,
                           net::HttpClient& client);

// The payload's "id" for the mailbox kinds; none for other kinds and unreadable payloads.
std::optional<std::string> outbox_message_id(const store::OutboxEntry& entry);

// Whether `sync_push` hands the row to the IMAP replay ("ext:" id and one of its kinds).
bool goes_to_imap(const std::string& kind, const std::optional<std::string>& message_id);

// "A queued '{kind}' change could not be applied and was discarded."
std::string discard_message(const std::string& kind);

// The replay of a queued change of an external message to its IMAP server. It locks the
// store only for its own reads and never across the network.
class ImapReplay {
 public:
  virtual ~ImapReplay() = default;
  virtual ReplayVerdict replay_imap_entry(store::StoreState& store_state, const store::OutboxEntry& entry,
                                          const std::string& message_id) = 0;
};

struct PushSummary {
  std::uint64_t pushed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> last_error;
};
// {"pushed","dropped","failed","lastError"} in this order.
nlohmann::ordered_json to_json(const PushSummary& s);

// The whole command; `imap` null uses the replay to the account's server (syncing/imap_replay.h).
// Throws util::Error ("store not open", or a store statement's outermost message) when the push
// has to stop.
PushSummary push(net::HttpClient& client, store::StoreState& store_state, ImapReplay* imap = nullptr);

}  // namespace syncing
