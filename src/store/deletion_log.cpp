/*
 * Records bulk deletions as rows of deletion_log and reads them back newest first. Writing turns
 * the reason into its stored word and is best effort, whereas reading passes database errors up.
 */
#include "store/deletion_log.h"

#include "store/clock.h"

namespace store {

const char* reason_word(DeletionReason r) {
  switch (r) {
    case DeletionReason::UserAction: return "user_action";
    case DeletionReason::ServerTombstone: return "server_tombstone";
    case DeletionReason::AuthoritativePrune: return "authoritative_prune";
    case DeletionReason::Replace: return "replace";
    case DeletionReason::Rebuild: return "rebuild";
    case DeletionReason::MailboxLocked: return "mailbox_locked";
    case DeletionReason::ShareLeft: return "share_left";
  }
  // Reached by a value outside the enumerators, which is then stored as a user action.
  return "user_action";
}

nlohmann::ordered_json to_json(const DeletionRecord& r) {
  nlohmann::ordered_json j;
  j["at"] = r.at;
  j["what"] = r.what;
  j["rows"] = r.rows;
  j["reason"] = r.reason;
  j["detail"] = r.detail;
  return j;
}

void log_deletion(Db& db, std::string_view what, std::int64_t rows, DeletionReason reason, std::string_view detail) {
  if (rows == 0) return;
  try {
    // A successful insert replaces the connection's changes() and last_insert_rowid(), so a caller
    // that needs those of its own deletion reads them before logging.
    db.run("INSERT INTO deletion_log(at,what,rows,reason,detail) VALUES(?1,?2,?3,?4,?5)", now_epoch(), what, rows,
           reason_word(reason), detail);
  } catch (const util::Error&) {
    // The rows are gone already; a missing record must not undo or fail the caller's work.
  }
}

std::vector<DeletionRecord> recent_deletions(Db& db, std::int64_t limit) {
  // Ordered by id because the times are whole seconds and several records can share one.
  auto st = db.prepare("SELECT at,what,rows,reason,detail FROM deletion_log ORDER BY id DESC LIMIT ?1");
  st.bind(1, limit);
  std::vector<DeletionRecord> out;
  while (st.step()) {
    out.push_back(DeletionRecord{st.text(0), st.text(1), st.integer(2), st.text(3), st.text(4)});
  }
  return out;
}

}  // namespace store
