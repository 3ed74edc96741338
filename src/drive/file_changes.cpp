#include <algorithm>

#include "crypto/encrypt.h"
#include "drive/bookkeeping.h"
#include "drive/store_backend.h"
#include "files/content.h"
#include "files/local.h"
#include "files/rows.h"
#include "util/json.h"
#include "store/offline_queue.h"
#include "store/outbox.h"

// Files changed in the drive: the local mirror changes at once, the service hears of it
// through queued operations that the page's sync sends.

namespace drive::backend {

namespace {

template <typename Fn>
auto attempt_text(Fn&& fn) -> core::Text<decltype(fn())> {
  try {
    return fn();
  } catch (const util::Error& e) {
    return std::unexpected(e.outer());
  }
}

std::optional<std::string> folder_or_none(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

template <typename Fn>
core::Done done_of(Fn&& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (const util::Error& e) {
    return e.outer();
  }
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool is_local(std::string_view id) { return id.starts_with("local:"); }

// Content encrypted to `key`: streamed into the id's temporary content file when large,
// else in memory. Runs with no store lock held.
struct Sealed {
  std::optional<std::filesystem::path> file;
  std::vector<std::uint8_t> bytes;

  void store_for(store::Db& db, const std::string& id) const {
    if (file) {
      files::adopt_file_content(db, id, *file);
    } else {
      files::put_file_content(db, id, bytes);
    }
  }
  // After the commit that made it the content: the new blob goes to its blob name (see
  // files/content.h for why the row is committed first). A failure here fails nothing: the
  // content is read where the row points until the next touch of the row settles it.
  static void settle(store::Db& db, const std::string& id) {
    try {
      files::settle_file_content(db, id);
    } catch (const util::Error&) {
    }
  }
  // A streamed file that never reached its place (the store step failed first) goes.
  void discard_leftover() const {
    if (!file) return;
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
};

// Around the store step that keeps `sealed`: unless dismissed, a failure leaves no
// temporary content file behind.
struct LeftoverGuard {
  const Sealed& sealed;
  bool dismissed = false;
  ~LeftoverGuard() {
    if (!dismissed) sealed.discard_leftover();
  }
};

Sealed seal(StoreBackend& b, const std::string& id, core::Bytes plaintext, const std::string& key) {
  Sealed s;
  s.file = b.encrypt_to_content_file(id, plaintext, key);
  if (!s.file) s.bytes = crypto::encrypt_binary(plaintext, {key});
  return s;
}

// The version a queued replacement expects to replace. The drive model hands over the
// version its edit started from when it knows one; an edit that began on content read
// without one (0) started from what the mirror holds, so the row's cached version is
// sent: a change the service took meanwhile is then seen as a conflict there instead of
// being overwritten.
std::int64_t expected_version(store::Db& db, const std::string& id, std::int64_t base_version) {
  if (base_version != 0) return base_version;
  auto v = db.prepare("SELECT version FROM files WHERE id=?1");
  v.bind(1, id);
  return v.step() ? v.integer(0) : 0;
}

}  // namespace

std::string StoreBackend::current_file_id(const std::string& file_id) {
  if (!is_local(file_id)) return file_id;
  std::optional<std::string> found = with_store([&](store::Db& db, sqlite3*) -> std::optional<std::string> {
    if (files::file_headers(db, file_id)) return file_id;
    return files::promoted_id(db, file_id);
  });
  if (!found) throw util::Error(kFileNotFound);
  return *found;
}

core::Done StoreBackend::replace_file(const std::string& given_id, core::Bytes content, std::int64_t base_version) {
  return done_of([&] {
    // A local id whose row went (its upload finished) replaces the service file it became.
    const std::string id = current_file_id(given_id);
    const std::string key = key_for_file(id);
    const Sealed sealed = seal(*this, id, content, key);
    const auto size = std::int64_t(content.size());
    LeftoverGuard guard{sealed};
    // The content, its size and the queued replacement in one transaction; the new blob
    // takes its blob name only after the commit.
    with_store([&](store::Db& db, sqlite3* spool) {
      db.transaction([&] {
        // Without a row the bytes would be kept nowhere: a failure, so the drive keeps them.
        if (!db.query_opt_text("SELECT id FROM files WHERE id=?1", id)) throw util::Error(kFileNotFound);
        // Read before anything is written, so that the version is the one the edit replaced.
        std::int64_t expected = is_local(id) ? 0 : expected_version(db, id, base_version);
        sealed.store_for(db, id);
        db.run("UPDATE files SET size_bytes=?2 WHERE id=?1", id, size);
        if (is_local(id)) {
          files::refresh_queued_upload(db, id, size);
          return;
        }
        // Earlier queued replacements collapse into this one, which keeps the version the
        // earliest of them was based on.
        for (const store::OutboxEntry& op : store::outbox_file_ops(db, id)) {
          if (op.kind != "file_blob_replace") continue;
          if (auto v = store::payload_expected_version(op.payload_json)) expected = *v;
          store::remove_op(db, spool, op.id);
        }
        Json payload = Json::object();
        payload["expectedVersion"] = expected;
        payload["id"] = id;
        payload["sizeBytes"] = size;
        store::enqueue_op(db, spool, "file_blob_replace", compact(payload));
      });
      Sealed::settle(db, id);
    });
    guard.dismissed = true;
  });
}

core::Text<std::string> StoreBackend::new_file(const std::string& parent, const std::string& name,
                                               core::Bytes content) {
  return attempt_text([&] { return insert_new_file(folder_or_none(parent), name, content); });
}

core::Text<std::string> StoreBackend::new_file_at_root(const std::string& name, core::Bytes content) {
  return attempt_text([&] { return insert_new_file(std::nullopt, name, content); });
}

std::string StoreBackend::insert_new_file(const std::optional<std::string>& parent, const std::string& name,
                                          core::Bytes content) {
  const std::string key = key_for_folder(parent);
  const char* type = content_type(name);
  const auto size = std::int64_t(content.size());
  Json manifest = Json::object();
  manifest["contentType"] = type;
  manifest["filename"] = name;
  manifest["sizeBytes"] = std::uint64_t(content.size());
  manifest["uploadedAt"] = now_iso();
  const std::string headers = encrypt_text(compact(manifest), key);
  const std::string id = local_id();
  const Sealed sealed = seal(*this, id, content, key);
  LeftoverGuard guard{sealed};
  // Row, content and queued upload land together or not at all: a process killed between
  // them would otherwise leave a row without content, or one that is never uploaded.
  with_store([&](store::Db& db, sqlite3* spool) {
    db.transaction([&] {
      files::upsert_local_file(db, files::LocalFile{id, parent, headers, size, now_iso()});
      sealed.store_for(db, id);
      try {
        files::set_file_name(db, id, name, type);
      } catch (const util::Error&) {
      }
      Json payload = Json::object();
      payload["headersBlob"] = headers;
      payload["id"] = id;
      payload["parentId"] = parent ? Json(*parent) : Json(nullptr);
      payload["sizeBytes"] = std::uint64_t(content.size());
      store::enqueue_op(db, spool, "file_upload", compact(payload));
    });
    Sealed::settle(db, id);
  });
  guard.dismissed = true;
  return id;
}

namespace {

// A stored manifest as a JSON object (null counts as an empty one).
Json manifest_object(const std::string& text) {
  Json v = util::json::parse(text);
  if (v.is_null()) return Json::object();
  if (!v.is_object()) throw util::Error("manifest is not an object");
  return v;
}

// The same object with its members in byte order of their names, as every manifest the
// drive writes has them.
Json in_byte_order(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const std::string& k : keys) out[k] = o.at(k);
  return out;
}

Json id_payload(const std::string& id) {
  Json p = Json::object();
  p["id"] = id;
  return p;
}

}  // namespace

core::Done StoreBackend::rename_file(const std::string& id, const std::string& new_name) {
  return done_of([&] {
    // A local id whose row went (its upload finished) works on the service id it became.
    const std::string target = current_file_id(id);
    std::optional<std::string> headers =
        with_store([&](store::Db& db, sqlite3*) { return files::file_headers(db, target); });
    if (!headers) throw util::Error(kFileNotFound);
    Json manifest = manifest_object(decrypt_text(*headers));
    manifest["filename"] = new_name;
    auto t = manifest.find("contentType");
    const std::string type = t != manifest.end() && t->is_string() ? t->get<std::string>() : "application/octet-stream";
    const std::string key = key_for_file(target);
    const std::string sealed = encrypt_text(compact(in_byte_order(manifest)), key);

    auto rename_row = [&](store::Db& db, sqlite3* spool, const std::string& row) {
      files::set_file_headers(db, row, sealed);
      try {
        files::set_file_name(db, row, new_name, type);
      } catch (const util::Error&) {
      }
      Json payload = Json::object();
      payload["headersBlob"] = sealed;
      payload["id"] = row;
      store::enqueue_op(db, spool, "file_rename", compact(payload));
    };
    with_store([&](store::Db& db, sqlite3* spool) {
      if (!is_local(target)) return rename_row(db, spool, target);
      files::set_file_headers(db, target, sealed);
      try {
        files::set_file_name(db, target, new_name, type);
      } catch (const util::Error&) {
      }
      // The queued upload carries the new manifest; once it has left the outbox, the
      // service copy it became (if recorded) is renamed instead.
      if (!store::rename_queued_upload(db, target, sealed).empty()) return;
      if (std::optional<std::string> service = files::promoted_id(db, target)) rename_row(db, spool, *service);
    });
  });
}

core::Text<std::optional<std::string>> StoreBackend::move_file(const std::string& id, const std::string& new_parent) {
  return attempt_text([&]() -> std::optional<std::string> {
    const std::optional<std::string> to = folder_or_none(new_parent);
    std::optional<std::string> from = with_store([&](store::Db& db, sqlite3*) { return files::file_parent_id(db, id); });
    const std::optional<std::string> to_domain = domain_of(to);
    if (own_share_of_file(id) && to_domain) throw util::Error(kSharedFileMove);
    if (domain_of(from) == to_domain) {
      with_store([&](store::Db& db, sqlite3* spool) {
        files::set_file_parent(db, id, to);
        Json payload = Json::object();
        payload["id"] = id;
        payload["parentId"] = to ? Json(*to) : Json(nullptr);
        store::enqueue_op(db, spool, "file_move", compact(payload));
      });
      return std::nullopt;
    }
    // Another domain: the file is made anew under the target's key, the old copy removed.
    std::optional<std::string> headers =
        with_store([&](store::Db& db, sqlite3*) { return files::file_headers(db, id); });
    if (!headers) throw util::Error(kFileNotFound);
    Json manifest = manifest_object(decrypt_text(*headers));
    auto f = manifest.find("filename");
    const std::string name = f != manifest.end() && f->is_string() ? f->get<std::string>() : "file";
    core::Text<util::SecretBuffer> plain = read_file(id);
    if (!plain) throw util::Error(plain.error());
    const std::string new_id = insert_new_file(to, name, plain->span());
    with_store([&](store::Db& db, sqlite3* spool) {
      store::enqueue_op(db, spool, "file_trash", compact(id_payload(id)));
      store::enqueue_op(db, spool, "file_delete", compact(id_payload(id)));
      files::delete_file(db, id, store::DeletionReason::UserAction);
    });
    return new_id;
  });
}

core::Done StoreBackend::trash_file(const std::string& id) {
  return done_of([&] {
    with_store([&](store::Db& db, sqlite3* spool) {
      files::set_file_deleted(db, id, now_iso());
      store::enqueue_op(db, spool, "file_trash", compact(id_payload(id)));
    });
  });
}

core::Done StoreBackend::cancel_upload(const std::string& id) {
  return done_of([&] {
    with_store([&](store::Db& db, sqlite3* spool) {
      for (const store::OutboxEntry& op : store::outbox_file_ops(db, id)) store::remove_op(db, spool, op.id);
      files::delete_file(db, id, store::DeletionReason::UserAction);
    });
  });
}

}  // namespace drive::backend
