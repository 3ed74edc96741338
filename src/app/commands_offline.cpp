// Commands of the offline half of the store: the outbox and the offline queue, the address
// book and contact keys, the document edit log, the chat board mirror, and the sending
// lease of the (never opened) spool.
//
// Each command decodes its arguments first, then holds the store mutex for its whole run
// ("store not open" while no store is open); the queue commands that may touch the spool
// take its mutex after the store's, the system-wide order.
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "spool/spool.h"
#include "store/boards.h"
#include "store/contacts.h"
#include "store/doc_edits.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "store/state.h"
#include "util/base64.h"

namespace app {

namespace {

// The store::to_json call is resolved by the row type, so a new kind of row can be listed this way
// once it has an overload of its own.
template <typename T>
nlohmann::ordered_json array_of(const std::vector<T>& rows) {
  // Started as an explicit array because a default-constructed JSON value is null: with no rows
  // the page gets [] and can iterate without a special case.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : rows) out.push_back(store::to_json(r));
  return out;
}

// Listing and bumping work on the store's database alone. Enqueueing and removing are handed the
// spool's connection as well, so they go through the helper that takes both locks in the required
// order.
void register_outbox(Registry& r) {
  r.add("store_list_outbox", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) { return array_of(store::list_outbox(db)); });
  });
  r.add("outbox_enqueue", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto kind = c.args.get<std::string>("kind");
    auto payload = c.args.get<std::string>("payloadJson");
    // The callback names its return type so that whatever enqueue_op returns is converted to JSON
    // here. The payload is passed on as text; this handler does not parse it.
    return spool::with_store_and_spool(c.store(), c.spool(), [&](store::Db& db, sqlite3* spool) -> nlohmann::ordered_json {
      return store::enqueue_op(db, spool, kind, payload);
    });
  });
  r.add("outbox_remove", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::int64_t>("id");
    return spool::with_store_and_spool(c.store(), c.spool(), [&](store::Db& db, sqlite3* spool) -> nlohmann::ordered_json {
      store::remove_op(db, spool, id);
      return nullptr;
    });
  });
  r.add("outbox_bump", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::int64_t>("id");
    // Only the store lock is needed, since the attempt is recorded through the store's connection
    // and no spool handle is passed.
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::bump_outbox_attempt(db, id);
      return nullptr;
    });
  });
}

// The lease and the foreground flag live in the spool. No spool is opened in this build,
// so these answer as they do without one: ready to send, and nothing to release or record.
void register_spool(Registry& r) {
  // Takes the store's mutex directly instead of going through with_db, so nothing here asks
  // whether a database is open. The answer does not depend on either lock; taking them only makes
  // the call wait until a command that holds one has finished.
  r.add("sending_ready", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto& st = c.store();
    std::lock_guard store_lock(st.mutex);
    auto& sp = c.spool();
    // Taken second, after the store's mutex. The guards release in reverse order of declaration,
    // so the spool is freed first. Swapping them could deadlock against a command that holds the
    // store and waits for the spool.
    std::lock_guard spool_lock(sp.mu);
    return true;
  });
  r.add("sending_done", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto& sp = c.spool();
    std::lock_guard spool_lock(sp.mu);
    return nullptr;
  });
  // The flag is decoded and then dropped, so the argument still passes through the usual decoding
  // before the spool lock is taken, although its value changes nothing.
  r.add("app_foreground", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    (void)c.args.get<bool>("on");
    auto& sp = c.spool();
    std::lock_guard spool_lock(sp.mu);
    return nullptr;
  });
}

void register_contacts(Registry& r) {
  r.add("store_list_contacts", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) { return array_of(store::list_contacts(db)); });
  });
  r.add("store_upsert_contact", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // These are copied out of the arguments before the store is locked, so a decoding failure
    // leaves the database untouched. The timestamp stays a string and is not interpreted here.
    auto id = c.args.get<std::string>("id");
    auto blob = c.args.get<std::string>("blob");
    auto updated_at = c.args.get<std::string>("updatedAt");
    auto pending = c.args.get<bool>("pending");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::upsert_contact(db, id, blob, updated_at, pending);
      return nullptr;
    });
  });
  r.add("store_delete_contact", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::delete_contact(db, id);
      return nullptr;
    });
  });
  r.add("store_clear_contact_pending", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::clear_contact_pending(db, id);
      return nullptr;
    });
  });
  r.add("store_promote_contact", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto local_id = c.args.get<std::string>("localId");
    auto server_id = c.args.get<std::string>("serverId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // Both ids are plain strings, so the compiler would not notice if they were swapped: the
      // local id goes first, the server's second.
      store::promote_contact(db, local_id, server_id);
      return nullptr;
    });
  });
  r.add("store_reconcile_contacts", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // The whole list is decoded before the store is locked, so one malformed row refuses the call
    // before any row has been applied.
    auto rows = c.args.get<std::vector<store::ContactRowInput>>("rows");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::reconcile_contacts(db, rows);
      return nullptr;
    });
  });
  r.add("store_sync_contact_keys", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // The keys travel as one list in one call, not key by key. An empty list gets no special
    // treatment here and is handed on as a list of no keys.
    auto keys = c.args.get<std::vector<store::ContactKeyInput>>("keys");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::replace_contact_keys(db, keys);
      return nullptr;
    });
  });
}

void register_doc_edits(Registry& r) {
  r.add("store_log_doc_edit", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto file_id = c.args.get<std::string>("fileId");
    auto base_version = c.args.get<std::int64_t>("baseVersion");
    auto device = c.args.get<std::string>("device");
    // Unlike the handlers that answer null, this one and store_mark_doc_edits_synced pass the
    // store function's own result back to the page, so a change of either return type changes what
    // the page receives.
    return c.store().with_db(
        [&](store::Db& db) -> nlohmann::ordered_json { return store::log_doc_edit(db, file_id, base_version, device); });
  });
  r.add("store_mark_doc_edits_synced", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto file_id = c.args.get<std::string>("fileId");
    auto new_version = c.args.get<std::int64_t>("newVersion");
    return c.store().with_db(
        [&](store::Db& db) -> nlohmann::ordered_json { return store::mark_doc_edits_synced(db, file_id, new_version); });
  });
  r.add("store_doc_edits", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto file_id = c.args.get<std::string>("fileId");
    // The default fills in only for an absent limit. A given value, zero or negative included,
    // reaches the query as it is: no limit means 50, while a limit of 0 stays 0.
    auto limit = c.args.opt<std::int64_t>("limit").value_or(50);
    return c.store().with_db(
        [&](store::Db& db) -> nlohmann::ordered_json { return array_of(store::doc_edits(db, file_id, limit)); });
  });
}

void register_boards(Registry& r) {
  r.add("store_list_boards", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) { return array_of(store::list_boards(db)); });
  });
  r.add("store_upsert_board", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto board = c.args.get<store::BoardRow>("board");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::upsert_board(db, board);
      return nullptr;
    });
  });
  r.add("store_delete_board", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // The reason is fixed here and not read from the arguments, so a deletion asked for through
      // this command is always passed to the store as the user's own.
      store::delete_board(db, id, store::DeletionReason::UserAction);
      return nullptr;
    });
  });
  r.add("store_prune_boards", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // The list has the opposite sense to the id of store_delete_board: it names the boards to
    // keep. Passing the ids to be removed would turn the request round.
    auto keep = c.args.get<std::vector<std::string>>("keepIds");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::prune_boards(db, keep);
      return nullptr;
    });
  });
  r.add("store_list_board_messages", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto board_id = c.args.get<std::string>("boardId");
    return c.store().with_db(
        [&](store::Db& db) -> nlohmann::ordered_json { return array_of(store::list_board_messages(db, board_id)); });
  });
  r.add("store_upsert_board_message", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto message = c.args.get<store::BoardMessageRow>("message");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::upsert_board_message(db, message);
      return nullptr;
    });
  });
  r.add("store_set_board_message_status", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto is_read = c.args.get<bool>("isRead");
    // Kept as an optional all the way into the store function, so leaving the argument out stays
    // distinct from sending an empty string.
    auto read_by = c.args.opt<std::string>("readByJson");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_board_message_status(db, id, is_read, read_by);
      return nullptr;
    });
  });
  r.add("store_board_message_ids", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto board_id = c.args.get<std::string>("boardId");
    // The result converts to JSON directly and does not go through array_of, because these are ids
    // and not rows with a to_json overload.
    return c.store().with_db(
        [&](store::Db& db) -> nlohmann::ordered_json { return store::board_message_ids(db, board_id); });
  });
  r.add("store_mark_board_read", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto board_id = c.args.get<std::string>("boardId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::mark_board_read(db, board_id);
      return nullptr;
    });
  });
  r.add("store_board_unread_total", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json { return store::board_unread_total(db); });
  });
  r.add("store_board_attachment", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      auto a = store::get_board_attachment(db, id);
      // A missing attachment answers null, while one that is stored but empty still gives an
      // object, with an empty contentB64. The two return types differ, which is why the callback
      // has to name its own.
      if (!a) return nullptr;
      nlohmann::ordered_json j;
      j["filename"] = a->filename;
      j["mime"] = a->mime;
      // JSON strings cannot carry arbitrary bytes, so the content goes out as base64, which turns
      // every 3 bytes into 4 characters: 300 kB becomes about 400 kB. The encoding runs inside the
      // callback, so the store stays locked while it lasts.
      j["contentB64"] = util::b64_encode(a->content);
      return j;
    });
  });
  r.add("store_put_board_attachment", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto message_id = c.args.get<std::string>("boardMessageId");
    auto filename = c.args.get<std::string>("filename");
    auto mime = c.args.get<std::string>("mime");
    auto content_b64 = c.args.get<std::string>("contentB64");
    // Decoded before the store is locked: bad content is refused even with no store open.
    auto content = util::b64_decode(content_b64);
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // The four leading arguments are all strings, so their order is not checked by the compiler:
      // the attachment's id, the id of its message, the file name, then the MIME type.
      store::put_board_attachment(db, id, message_id, filename, mime, content);
      return nullptr;
    });
  });
}

}  // namespace

// The groups above have internal linkage, so this is their only way into the registry: a new group
// that is not called here compiles but its commands stay unknown. The groups do not depend on one
// another's order.
void register_offline_commands(Registry& r) {
  register_outbox(r);
  register_spool(r);
  register_contacts(r);
  register_doc_edits(r);
  register_boards(r);
}

}  // namespace app
