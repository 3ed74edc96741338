// The outbox: the queue of changes made on this device that the service may not have seen
// yet (a message marked read, a file moved, a contact created offline ...). One row per
// queued operation, in the order the page or the drive meant the changes to happen; that
// order (ascending row id, AUTOINCREMENT so an id is never handed out twice) is kept by
// every reader that lists or replays the queue.
//
// Rows enter only through `enqueue_op` (store/offline_queue.h). Every function here works
// on the connection its caller borrowed from `StoreState`, under that mutex; none opens a
// transaction, so a rewriter that changes several rows commits each row by itself.
// Failing statements throw util::Error with the database's message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.h"

namespace store {

// One queued operation as the rest of the system sees it (`created_at` stays in the table).
struct OutboxEntry {
  std::int64_t id = 0;
  std::string op_id;         // 32 lower-case hex digits
  std::string kind;
  std::string payload_json;  // the stored text, not parsed
  std::int64_t attempts = 0;
  std::optional<std::string> last_attempt_at;  // Unix seconds, set by the first failed replay
};
// {"id","opId","kind","payloadJson","attempts","lastAttemptAt"}, all six always present.
nlohmann::ordered_json to_json(const OutboxEntry& e);

// (op id, rewritten payload) of each row a rewriter changed, in row order.
using RewrittenOps = std::vector<std::pair<std::string, std::string>>;

// Inserts one row with zero attempts and `created_at` = now_epoch().
void enqueue(Db& db, std::string_view op_id, std::string_view kind, std::string_view payload_json);
// Every row, oldest first.
std::vector<OutboxEntry> list_outbox(Db& db);
// Counts one failed replay and stamps its time; an unknown id changes nothing.
void bump_outbox_attempt(Db& db, std::int64_t id);
// The op id of a row; none when the row does not exist.
std::optional<std::string> outbox_op_id(Db& db, std::int64_t id);
// (largest row id or 0, row count): changes when rows are added or removed, not when they
// are bumped or rewritten.
std::pair<std::int64_t, std::int64_t> outbox_stamp(Db& db);
// The queued "file_upload" and "file_blob_replace" rows of one file, oldest first. The JSON
// path is evaluated by the database: a queued upload whose payload is not JSON makes the
// whole look-up fail with the database's JSON error.
std::vector<OutboxEntry> outbox_file_ops(Db& db, std::string_view file_id);
// The file ids ("id" strings) of every queued "file_..." row; unreadable payloads are left out.
std::set<std::string> pending_file_ids(Db& db);

// The payload rewriters: each queued row of the member's kind whose payload's "id" is
// exactly `file_id` gets one key set and is stored again as compact JSON with its keys in
// ascending byte order. Payloads that do not parse or carry no string "id" are skipped. The
// first failing UPDATE is thrown; rows rewritten before it stay rewritten.
RewrittenOps rebase_blob_replaces(Db& db, std::string_view file_id, std::int64_t version);  // "expectedVersion"
// The rename also keeps the manifest the upload had in its "earlierManifests" list (oldest first,
// the newest 32, no repeats, not the new one).
RewrittenOps rename_queued_upload(Db& db, std::string_view file_id, std::string_view headers_blob);  // "headersBlob"
RewrittenOps resize_queued_upload(Db& db, std::string_view file_id, std::int64_t size);  // "sizeBytes" of "file_upload"

// The readers of the file kinds' payloads, for every native reader of them: the file an
// operation belongs to (its payload's "id" text), and a replacement's "expectedVersion" (a
// signed 64-bit integer). None for a payload that is not a JSON object, or a key that is
// absent or of another type.
std::optional<std::string> payload_file_id(std::string_view payload_json);
std::optional<std::int64_t> payload_expected_version(std::string_view payload_json);

// The two deletions: by row id (after a replay, or on request of the page or the drive)
// and by op id (an operation another sender completed). Answer the rows deleted.
std::int64_t delete_outbox_row(Db& db, std::int64_t id);
std::int64_t delete_outbox_op(Db& db, std::string_view op_id);

}  // namespace store
