// The change-feed pull: brings the mail tables up to date with the service.
//
// `pull` reads the cursor ("sync_cursor"), asks GET {base}/api/sync/changes?since={cursor},
// applies the answer in one transaction that also stores its "nextSeq", and repeats until
// an answer holds no change, removal or share change. Locks: the store alone for the
// healing and each cursor read; crypto, store, spool while a batch is applied (released
// store, crypto, spool); none while a request or the share-key refresh waits.
//
// A feed that answers entries without moving "nextSeq" past the cursor it was asked for
// would keep the pull asking for the same batch forever; such an answer is not applied
// and the pull fails with "sync feed did not advance past {cursor} (nextSeq {n})".
//
// A batch is applied only while the stored cursor still holds the position it was asked
// for; when another command set the cursor back meanwhile, the batch is dropped (it still
// counts in the totals) and the next pass asks from the new position.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/db.h"
#include "syncing/wire.h"

namespace crypto {
class CryptoState;
class Session;
}  // namespace crypto
namespace store {
class StoreState;
}
namespace spool {
class SpoolState;
}
namespace net {
class HttpClient;
}

namespace syncing {

// Once per pull, before the first request: a store without any message but with a positive
// cursor is set back to "0" (and "cursor_heal_done" stamped with now_iso()), once, so it
// fills again from the start of the feed; while the store stays empty the mark keeps the
// cursor from being reset again, and the first pull that finds a message drops the mark.
// Answers whether it reset the cursor. Each statement on its own; store errors are thrown.
bool heal_impossible_cursor(store::Db& db);

// "sync_cursor" as a signed 64-bit decimal; absent or unreadable reads as 0.
std::int64_t read_cursor(store::Db& db);
// Strict reading of a cursor text: optional single "+" or "-", one or more ASCII digits,
// within range; none otherwise.
std::optional<std::int64_t> parse_cursor(std::string_view text);

// Applies one batch in one transaction (changes, then tombstones, then the cursor). Any
// failing statement rolls the whole batch back and is thrown. Undecryptable or unreadable
// header documents skip their entry with a line on standard error.
void apply_batch(store::Db& db, const crypto::Session& session, const DeltaResponse& batch);

struct PullSummary {
  std::uint64_t changes = 0;
  std::uint64_t tombstones = 0;
};
// {"changes": n, "tombstones": n}
nlohmann::ordered_json to_json(const PullSummary& s);

// The share-key refresh run before a batch that reports share changes: takes the client,
// the base URL and the two states (taking the crypto and store locks itself), answers an
// error text or none. The pull logs an error and applies the batch anyway.
using ShareKeyRefresh = std::function<std::optional<std::string>(net::HttpClient&, const std::string& base,
                                                                 crypto::CryptoState&, store::StoreState&)>;
// The refresh the command uses. Share keys are loaded by their own module; until it is
// wired here with `set_share_key_refresh`, the default does nothing and answers success.
void set_share_key_refresh(ShareKeyRefresh refresh);
ShareKeyRefresh share_key_refresh();

struct PullOptions {
  ShareKeyRefresh refresh;  // empty: share_key_refresh()
};

// The whole command. Errors (util::Error, outer message): "store not open", "locked",
// "sync delta returned {status}", the reader's message, the request errors, the store's
// error text, and the no-progress error above.
PullSummary pull(net::HttpClient& client, crypto::CryptoState& crypto_state, store::StoreState& store_state,
                 spool::SpoolState& spool_state, const PullOptions& options = {});

}  // namespace syncing
