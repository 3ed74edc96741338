// Commands of the encrypted file mirror: rows, content, fetch and decryption, keep-offline,
// local files and upload preparation, versions and purges. The file store (src/files) does
// the work; these handlers decode arguments in their documented order, take the state
// locks and serialise results.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/json_rows.h"
#include "crypto/state.h"
#include "files/content.h"
#include "files/fetch.h"
#include "files/hooks.h"
#include "files/keep.h"
#include "files/local.h"
#include "files/rows.h"
#include "files/versions.h"
#include "net/http_client.h"
#include "store/state.h"
#include "util/base64.h"

namespace app {
namespace {

// Runs `fn` on the open connection under the store lock ("store not open" when empty) and
// answers null.
template <typename Fn>
nlohmann::ordered_json with_store_null(Call& c, Fn&& fn) {
  // An exception from fn leaves this function before the null is returned, so a null answer means
  // that the store step ran to its end.
  c.store().with_db(std::forward<Fn>(fn));
  return nullptr;
}

// The handlers that change rows share one pattern: decode every argument into locals, then make
// the store call last. A bad argument thus fails with the store untouched, and the lock is not
// held while decoding. The callbacks capture those locals by reference, which holds because
// with_db runs them before the handler returns; a callback kept for later would need copies.
void register_row_commands(Registry& r) {
  r.add("store_list_files", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    bool trashed = c.args.get<bool>("trashed");
    // The rows are turned into JSON inside the callback, while the connection is still locked, so
    // nothing tied to it leaves the lock.
    return c.store().with_db([&](store::Db& db) { return json_list(files::list_files(db, trashed)); });
  });
  r.add("store_upsert_file", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    files::SyncedFile f;
    f.id = c.args.get<std::string>("id");
    f.parent_id = c.args.opt<std::string>("parentId");
    f.headers_blob = c.args.get<std::string>("headersBlob");
    f.size_bytes = c.args.get<std::int64_t>("sizeBytes");
    f.created_at = c.args.get<std::string>("createdAt");
    f.deleted_at = c.args.opt<std::string>("deletedAt");
    // A caller that sends no version gets 0, so 0 cannot be told apart from "not given" further
    // down.
    f.version = c.args.opt<std::int64_t>("version").value_or(0);
    // The spool step that would follow is skipped: no spool is ever open here.
    return with_store_null(c, [&](store::Db& db) { files::upsert_file(db, f); });
  });
  r.add("store_set_file_name", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto name = c.args.get<std::string>("name");
    auto type = c.args.get<std::string>("contentType");
    return with_store_null(c, [&](store::Db& db) { files::set_file_name(db, id, name, type); });
  });
  r.add("store_file_set_parent", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // An absent parentId is not an error: it reaches set_file_parent as an empty optional, so the
    // same command covers a move into a folder and a move to no parent.
    auto parent = c.args.opt<std::string>("parentId");
    return with_store_null(c, [&](store::Db& db) { files::set_file_parent(db, id, parent); });
  });
  r.add("store_file_set_deleted", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // The time is optional, so one command carries both cases, a deletion time and none; the
    // folder command below works the same way.
    auto at = c.args.opt<std::string>("deletedAt");
    return with_store_null(c, [&](store::Db& db) { files::set_file_deleted(db, id, at); });
  });
  r.add("store_file_set_headers", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // The headers are passed on as the text received. This layer neither decodes nor checks them,
    // and set_file_name takes the readable name and type separately.
    auto headers = c.args.get<std::string>("headersBlob");
    return with_store_null(c, [&](store::Db& db) { files::set_file_headers(db, id, headers); });
  });
  r.add("store_list_file_folders", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([&](store::Db& db) { return json_list(files::list_file_folders(db)); });
  });
  r.add("store_upsert_file_folder", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    files::SyncedFolder f;
    f.id = c.args.get<std::string>("id");
    f.parent_id = c.args.opt<std::string>("parentId");
    f.headers_blob = c.args.get<std::string>("headersBlob");
    f.created_at = c.args.get<std::string>("createdAt");
    f.deleted_at = c.args.opt<std::string>("deletedAt");
    return with_store_null(c, [&](store::Db& db) { files::upsert_file_folder(db, f); });
  });
  r.add("store_set_file_folder_name", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto name = c.args.get<std::string>("name");
    // Optional like parentId: an absent kind goes down as an empty optional, not as an empty
    // string.
    auto kind = c.args.opt<std::string>("kind");
    return with_store_null(c, [&](store::Db& db) { files::set_file_folder_name(db, id, name, kind); });
  });
  r.add("store_file_folder_set_deleted", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto at = c.args.opt<std::string>("deletedAt");
    return with_store_null(c, [&](store::Db& db) { files::set_file_folder_deleted(db, id, at); });
  });
  r.add("store_delete_file_folder", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return with_store_null(c, [&](store::Db& db) { files::delete_file_folder(db, id); });
  });
}

void register_content_commands(Registry& r) {
  r.add("store_set_file_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto bytes = util::b64_decode(c.args.get<std::string>("contentB64"));  // before the store
    return with_store_null(c, [&](store::Db& db) { files::put_file_content(db, id, bytes); });
  });
  r.add("store_replace_file_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto text = c.args.get<std::string>("contentB64");
    auto size = c.args.get<std::int64_t>("sizeBytes");
    // Decoded after all three arguments have been fetched, so a missing sizeBytes is reported
    // before bad Base64. The size is passed on as given beside the bytes and is not derived from
    // their length.
    auto bytes = util::b64_decode(text);
    return with_store_null(c, [&](store::Db& db) { files::replace_file_content(db, id, bytes, size); });
  });
  r.add("store_clear_file_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return with_store_null(c, [&](store::Db& db) { files::clear_file_content(db, id); });
  });
  r.add("store_file_content_b64", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) {
      // Lookup, reading and encoding share one hold of the store lock, so no other command that
      // takes the lock can replace or clear the content between finding it and reading it.
      auto src = files::file_content_source(db, id);
      // Asking for the bytes of a file without content is an error here, while
      // store_file_has_content answers false for the same state.
      if (!src) throw util::Error(files::kNotSynced);
      // into_bytes consumes the source, so src must not be used after this. Base64 grows the
      // answer by a third: 3,000 bytes become 4,000 characters, all held in memory at once.
      return nlohmann::ordered_json(util::b64_encode(std::move(*src).into_bytes()));
    });
  });
  r.add("store_file_has_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) {
      auto src = files::file_content_source(db, id);
      if (!src) return nlohmann::ordered_json(false);
      // Nothing is returned from this check, so it can object only by throwing. False therefore
      // means that there is no content source, while a source that exists but fails the check ends
      // the command with an error and not with false.
      files::check_readable(*src);
      return nlohmann::ordered_json(true);
    });
  });
  r.add("store_copy_file_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto from = c.args.get<std::string>("fromId");
    auto to = c.args.get<std::string>("toId");
    return with_store_null(c, [&](store::Db& db) {
      // Checked before the first write, so a missing source leaves the target as it was and
      // records no promotion.
      if (!files::file_content_source(db, from)) throw util::Error(files::kNotSynced);
      // The copy comes first: if it throws, neither promotion step runs. All three steps stay in
      // one callback, so another command that takes the store lock sees either none of them or the
      // finished result.
      files::copy_file_content(db, from, to);
      // Content moved from a new file to its service id is its promotion.
      files::record_promotion(db, from, to);
      files::note_promotion(db, from, to);
    });
  });
}

void register_transfer_commands(Registry& r) {
  r.add("store_fetch_file_content", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // Takes the store state itself and is not wrapped in with_db, so this handler does not hold
    // the store lock across a network transfer. Asynchronous for the same reason: a slow download
    // must not stall the main loop.
    files::fetch_file_content(c.http(), c.store(), id);
    return nullptr;
  });
  r.add("store_file_decrypt_bin", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // Both states are handed over whole and no lock is taken here, so any locking of the store or
    // the key session is up to decrypt_file.
    util::SecretBuffer plain = files::decrypt_file(c.store(), c.crypto(), id);
    // The page receives the plaintext itself as a binary answer.
    return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(plain.data(), plain.data() + plain.size()));
  });
  r.add("store_file_decrypt_to_path", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto path = c.args.get<std::string>("path");
    // The plaintext goes to the given path and the page gets only null, which suits files too
    // large for a binary answer.
    files::decrypt_file_to_path(c.store(), c.crypto(), id, path);
    return nullptr;
  });
  r.add("store_delete_file", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // Optional text. deletion_reason_of maps it, or its absence, inside the callback, so if it
    // rejects a reason, that error comes only after the store has been found open.
    auto reason = c.args.opt<std::string>("reason");
    return with_store_null(c,
                           [&](store::Db& db) { files::delete_file(db, id, files::deletion_reason_of(reason)); });
  });
}

void register_keep_commands(Registry& r) {
  // After each mark the keep snapshot would be mirrored into an open spool; none is ever
  // open here, so the mark is all that happens.
  r.add("store_set_file_keep", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // A plain boolean with no default: the caller states the new mark each time, so sending the
    // same call twice asks for the same state and does not toggle it.
    auto keep = c.args.get<bool>("keep");
    return with_store_null(c, [&](store::Db& db) { files::set_file_keep(db, id, keep); });
  });
  r.add("store_set_folder_keep", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    auto keep = c.args.get<bool>("keep");
    return with_store_null(c, [&](store::Db& db) { files::set_folder_keep(db, id, keep); });
  });
  r.add("store_set_download_all", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto on = c.args.get<bool>("on");
    return with_store_null(c, [&](store::Db& db) { files::set_download_all(db, on); });
  });
  r.add("store_files_needing_content", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto limit = c.args.get<std::uint32_t>("limit");
    // An absent keptOnly counts as false, so a caller that wants only kept files has to say so.
    bool kept_only = c.args.opt<bool>("keptOnly").value_or(false);
    return c.store().with_db(
        [&](store::Db& db) { return nlohmann::ordered_json(files::files_needing_content(db, limit, kept_only)); });
  });
  r.add("store_drop_unkept_content", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    // The store lock is held for the whole sweep. Running on the task pool keeps the main loop
    // free, but every other command that goes through with_db waits until this one is done.
    return c.store().with_db([&](store::Db& db) { return files::to_json(files::drop_unkept_content(db)); });
  });
  r.add("store_empty_local_file_trash", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([&](store::Db& db) { return nlohmann::ordered_json(files::empty_local_file_trash(db)); });
  });
}

void register_local_commands(Registry& r) {
  r.add("store_insert_local_file", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    files::LocalFile f;
    f.id = c.args.get<std::string>("id");
    f.parent_id = c.args.opt<std::string>("parentId");
    f.headers_blob = c.args.get<std::string>("headersBlob");
    f.size_bytes = c.args.get<std::int64_t>("sizeBytes");
    f.created_at = c.args.get<std::string>("createdAt");
    // Row and content arrive in one call and are inserted by one store step. The content is
    // decoded first, so bad Base64 leaves no row without its bytes.
    auto bytes = util::b64_decode(c.args.get<std::string>("contentB64"));
    return with_store_null(c, [&](store::Db& db) { files::insert_local_file(db, f, bytes); });
  });
  r.add("store_insert_local_file_folder", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    files::LocalFolder f;
    f.id = c.args.get<std::string>("id");
    f.parent_id = c.args.opt<std::string>("parentId");
    f.headers_blob = c.args.get<std::string>("headersBlob");
    f.created_at = c.args.get<std::string>("createdAt");
    return with_store_null(c, [&](store::Db& db) { files::insert_local_file_folder(db, f); });
  });
  // Encrypts up to 600 MiB: runs on the task pool, never on the main loop, and takes the
  // store lock only for its store steps.
  r.add("store_encrypt_insert_upload", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    files::EncryptUpload up;
    up.id = c.args.get<std::string>("id");
    up.parent_id = c.args.opt<std::string>("parentId");
    up.headers_blob = c.args.get<std::string>("headersBlob");
    up.created_at = c.args.get<std::string>("createdAt");
    // The page hands over a path and not the bytes, so the file's content never passes through the
    // JSON arguments.
    up.path = c.args.get<std::string>("path");
    up.recipients = c.args.get<std::vector<std::string>>("recipients");
    return nlohmann::ordered_json(files::encrypt_insert_upload(c.store(), up));
  });
  r.add("walk_upload_paths", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto paths = c.args.get<std::vector<std::string>>("paths");
    // Uses neither the store nor the key session, so it also works before the store is opened.
    return json_list(files::walk_upload_paths(paths));
  });
}

void register_version_commands(Registry& r) {
  r.add("store_set_file_version", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // Required here, unlike in store_upsert_file, where a missing version becomes 0.
    auto version = c.args.get<std::int64_t>("version");
    return with_store_null(c, [&](store::Db& db) { files::set_file_version(db, id, version); });
  });
  r.add("store_mark_file_server_purged", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) { return nlohmann::ordered_json(files::mark_file_server_purged(db, id)); });
  });
  r.add("store_clone_purged_file_for_reupload", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto id = c.args.get<std::string>("id");
    // The id of the copy is chosen by the caller and not generated here, so the page knows it
    // before the call and has to supply one that is not in use.
    auto new_id = c.args.get<std::string>("newId");
    return c.store().with_db(
        [&](store::Db& db) { return files::to_json(files::clone_purged_file_for_reupload(db, id, new_id)); });
  });
}

}  // namespace

// No name occurs in two of these groups, so their order does not matter. A new command belongs in
// the group whose locking pattern it follows: store steps inside with_db, long transfers with the
// states passed whole.
void register_files_commands(Registry& r) {
  register_row_commands(r);
  register_content_commands(r);
  register_transfer_commands(r);
  register_keep_commands(r);
  register_local_commands(r);
  register_version_commands(r);
}

}  // namespace app
