// The native entry points of the offline queue: queueing one operation under a new
// operation id and taking one out again. The page reaches them through `outbox_enqueue` and
// `outbox_remove`; the drive integration and the sending lease call them directly.
//
// Each routine takes the store connection its caller holds under the `StoreState` mutex and
// the spool connection held under `SpoolState` (null when no spool is open, which is always
// the case in this build: every spool step is then skipped). Lock order: store, then spool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.h"

struct sqlite3;

namespace store {

// 16 random bytes as 32 lower-case hex digits. The id travels as the "Idempotency-Key" of
// sends and uploads, so it comes from the system's random source and is never derived.
std::string gen_op_id();

// Queues one operation (kind and payload stored unchanged, neither validated) and answers
// its new operation id. A failing insert throws util::Error with the store error's
// outermost message and leaves nothing behind.
std::string enqueue_op(Db& db, sqlite3* spool, std::string_view kind, std::string_view payload_json);

// Removes one queued row (and its spool copy, when a spool is open). A row that does not
// exist is no error; only the store deletion's failure is thrown.
void remove_op(Db& db, sqlite3* spool, std::int64_t id);

// True for exactly the kinds the page replays itself (byte-for-byte comparison); the native
// replay skips them.
bool flushed_by_ts(std::string_view kind);

}  // namespace store
