#include "store/offline_queue.h"

#include <sqlite3.h>

#include <array>

#include "store/outbox.h"
#include "util/random.h"

namespace store {

namespace {

// Best effort on the spool: its failures never reach the caller.
void spool_forget(sqlite3* spool, const std::string& op_id) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(spool, "DELETE FROM spool_outbox WHERE op_id=?1", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return;
  }
  sqlite3_bind_text(st, 1, op_id.data(), static_cast<int>(op_id.size()), SQLITE_TRANSIENT);
  sqlite3_step(st);
  sqlite3_finalize(st);
}

}  // namespace

std::string gen_op_id() { return util::random_hex_id(); }

std::string enqueue_op(Db& db, sqlite3* spool, std::string_view kind, std::string_view payload_json) {
  std::string op_id = gen_op_id();
  enqueue(db, op_id, kind, payload_json);
  // With a spool open, queued uploads would also stage their ciphertext there for the other
  // sender. No spool is ever opened in this build, so the row alone carries the operation.
  (void)spool;
  return op_id;
}

void remove_op(Db& db, sqlite3* spool, std::int64_t id) {
  if (spool) {
    std::optional<std::string> op_id;
    try {
      op_id = outbox_op_id(db, id);
    } catch (const util::Error&) {
      // The spool copy then stays; the store row below is what counts.
    }
    if (op_id) spool_forget(spool, *op_id);
  }
  delete_outbox_row(db, id);
}

bool flushed_by_ts(std::string_view kind) {
  static constexpr std::array<std::string_view, 8> kPageKinds = {
      "compose",         "board_send",     "board_mark_read", "file_upload",
      "file_blob_replace", "contact_create", "contact_update",  "contact_delete"};
  for (auto k : kPageKinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace store
