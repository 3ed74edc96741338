// Commands of the mail store: the account and folder structure, message lists and search,
// message texts and flags, attachments and the local trash. The store module does the
// work; these handlers decode arguments, take the store lock and serialise results.
#include <array>
#include <string>
#include <utility>

#include "app/commands.h"
#include "app/json_rows.h"
#include "ipc/dispatcher.h"
#include "ipc/message.h"
#include "store/deletion_log.h"
#include "store/mail.h"
#include "store/schema.h"
#include "store/state.h"
#include "store/structure.h"
#include "util/base64.h"
#include "util/wipe_on_exit.h"

namespace app {
namespace {

// One attachment as the page hands it in (an object, or an array of the three texts in this
// order); the bytes are base64 text.
struct AttachmentPayload {
  std::string filename;
  std::string mime;
  std::string bytes_b64;
  static constexpr const char* json_name = "AttachmentPayload";
  // Keep this order in step with the members and from_json, since the array form carries no keys
  // to tell the texts apart.
  static constexpr std::array<const char*, 3> json_fields{"filename", "mime", "bytesB64"};
  static AttachmentPayload from_json(const util::json::Object& o) {
    // The bytes stay base64 text at this stage; store_put_attachments decodes them.
    return AttachmentPayload{o.get<std::string>("filename"), o.get<std::string>("mime"),
                             o.get<std::string>("bytesB64")};
  }
};

// Keeps a missing value apart from an empty one: no value becomes null, while an empty string
// stays "".
nlohmann::ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The handlers share one shape: arguments are read first, so a missing or mistyped one throws
// before the store lock is taken, and the store call then runs inside with_db. What the inner
// lambda returns becomes the answer, with null for commands that only write.
void register_mail_commands(Registry& r) {
  r.add("store_replace_structure", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto accounts = c.args.get<std::vector<store::StructureAccount>>("accounts");
    const auto authoritative = c.args.get<bool>("authoritative");
    // The return type is spelled out because a bare return nullptr would make the lambda yield
    // nullptr_t instead of a JSON value.
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::replace_structure(db, accounts, authoritative);
      return nullptr;
    });
  });
  r.add("store_set_folder", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    // The page's parentId is what set_folder takes as the folder; when left out, it is passed on
    // as an empty optional.
    const auto folder = c.args.opt<std::string>("parentId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_folder(db, id, folder);
      return nullptr;
    });
  });
  r.add("store_list_accounts", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // The rows are turned into JSON inside the lambda, so the lock is held until the whole list is
    // built.
    return c.store().with_db([](store::Db& db) { return json_list(store::list_accounts(db)); });
  });
  // A folder can hold thousands of messages: its list is written as text, without a tree.
  r.add_text("store_list_folder", Mode::Sync, [](Call& c) -> ipc::JsonText {
    const auto account_id = c.args.get<std::string>("accountId");
    const auto folder_id = c.args.get<std::string>("folderId");
    return {c.store().with_db([&](store::Db& db) { return store::list_folder_json(db, account_id, folder_id); })};
  });
  r.add("store_list_all_unread", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) { return json_list(store::list_all_unread(db)); });
  });
  r.add("store_search_messages", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto query = c.args.get<std::string>("query");
    // A call without a limit asks for 200 rows; a call with 50 asks for 50.
    const auto limit = c.args.opt<std::int64_t>("limit").value_or(200);
    return c.store().with_db([&](store::Db& db) { return json_list(store::search_messages(db, query, limit)); });
  });

  r.add("store_get_headers", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) { return opt_text(store::get_headers(db, id)); });
  });
  // A body, an HTML part or a source can be hundreds of MiB. Its answer is written straight
  // from the value read as the text the page receives for the string (no JSON value, which
  // would be a second copy, no dump into a growing buffer and no conversion to ASCII
  // after it), once the store lock is released; the value is wiped when written.
  using Getter = std::optional<std::string> (*)(store::Db&, const std::string&);
  // The three getters have the same signature, so one handler body serves all three commands and a
  // change to it affects each of them.
  const std::pair<const char*, Getter> contents[] = {
      {"store_get_body", store::get_body}, {"store_get_html", store::get_html}, {"store_get_raw", store::get_raw}};
  for (const auto& [name, getter] : contents) {
    // The getter is captured by value: the handler runs long after this loop and the local table
    // are gone, and a reference would dangle.
    r.add_text(name, Mode::Sync, [getter](Call& c) -> ipc::JsonText {
      const auto id = c.args.get<std::string>("id");
      std::optional<std::string> value = c.store().with_db([&](store::Db& db) { return getter(db, id); });
      // This is finished JSON text, so the page gets null itself and not the string "null". A
      // stored but empty text takes the path below and arrives as "".
      if (!value) return {"null"};
      // Set up only after the check above, since an empty optional must not be dereferenced. The
      // returned text is built before the guard runs, so the wipe does not touch the answer.
      util::WipeOnExit wipe{*value};
      return {ipc::ascii_json_string(*value, ipc::kEnvelopeRoom)};
    });
  }

  r.add("store_set_body", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    const auto body = c.args.get<std::string>("body");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_body(db, id, body);
      return nullptr;
    });
  });
  r.add("store_set_message_sig", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    const auto sig = c.args.get<std::string>("sigStatus");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // The page supplies only the signature status; the encrypted argument is true for every call
      // made through this command.
      store::set_message_sig(db, id, /*encrypted=*/true, sig);
      return nullptr;
    });
  });
  r.add("store_delete_message_local", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::delete_message_local(db, id);
      return nullptr;
    });
  });
  r.add("store_set_read", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    const auto read = c.args.get<bool>("read");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_read(db, id, read);
      return nullptr;
    });
  });
  r.add("store_set_flag", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    // Unlike the read state, the flag may be left out, and set_flag then receives an empty
    // optional.
    const auto flag = c.args.opt<std::string>("flag");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_flag(db, id, flag);
      return nullptr;
    });
  });
  r.add("store_set_deleted", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    // Handed on as text, without being parsed as a time here; when left out, set_deleted receives
    // an empty optional.
    const auto deleted_at = c.args.opt<std::string>("deletedAt");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_deleted(db, id, deleted_at);
      return nullptr;
    });
  });

  r.add("store_put_attachments", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto message_id = c.args.get<std::string>("messageId");
    const auto payloads = c.args.get<std::vector<AttachmentPayload>>("attachments");
    // Every payload is decoded before the lock: a bad one stores nothing.
    std::vector<store::AttachmentInput> list;
    for (const auto& p : payloads) {
      // Decoding shrinks the data by a quarter: the four characters "QUJD" become the three bytes
      // "ABC".
      list.push_back(store::AttachmentInput{p.filename, p.mime, util::b64_decode_strict(p.bytes_b64)});
    }
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // The whole list goes over in one call under one hold of the lock. An empty array from the
      // page arrives as an empty list.
      store::replace_attachments(db, message_id, list);
      return nullptr;
    });
  });
  r.add("store_list_attachments", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto message_id = c.args.get<std::string>("messageId");
    return c.store().with_db([&](store::Db& db) { return json_list(store::list_attachments(db, message_id)); });
  });
  r.add("store_attachment_b64", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      auto bytes = store::get_attachment(db, id);
      // A missing attachment is an error here, whereas the body, HTML and source commands answer
      // null.
      if (!bytes) throw util::Error("attachment not found");
      // The encoding also runs under the store lock, and its text is a third larger than the data:
      // 3,000,000 bytes become 4,000,000 characters.
      return util::b64_encode(*bytes);
    });
  });
  r.add("store_forget_folder", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto folder_id = c.args.get<std::string>("folderId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      // The reason is fixed, so a removal through this command is always passed on as the user's
      // own action.
      store::delete_folder(db, folder_id, store::DeletionReason::UserAction);
      return nullptr;
    });
  });
  r.add("store_resync_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // No argument is read: the reset is given the database alone and no account id, despite the
    // command's name.
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json {
      store::reset_sync_cursor(db);
      return nullptr;
    });
  });
  // The one command in this group registered as Async. It still runs inside with_db, so other
  // users of the store wait until it is done.
  r.add("store_empty_local_trash", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json { return store::empty_local_trash(db); });
  });
  r.add("store_messages_needing_body", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // Required here, unlike the limit of store_search_messages, which has a default.
    const auto limit = c.args.get<std::uint32_t>("limit");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json { return store::messages_needing_body(db, limit); });
  });
  r.add("store_messages_needing_attachments", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto limit = c.args.get<std::uint32_t>("limit");
    return c.store().with_db(
                      [&](store::Db& db) -> nlohmann::ordered_json { return store::messages_needing_attachments(db, limit); });
  });
  r.add("store_mark_trashed_server_purged", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    // May be left out; mark_trashed_server_purged then receives an empty optional in place of an
    // account id.
    const auto account_id = c.args.opt<std::string>("accountId");
    return c.store().with_db(
                      [&](store::Db& db) -> nlohmann::ordered_json { return store::mark_trashed_server_purged(db, account_id); });
  });
}

}  // namespace app
