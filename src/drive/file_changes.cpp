#include "crypto/encrypt.h"
#include "drive/store_backend.h"
#include "files/content.h"
#include "files/local.h"
#include "store/offline_queue.h"
#include "store/outbox.h"

// Files changed in the drive: the local mirror changes at once, the service hears of it
// through queued operations that the page's sync sends.

namespace drive::backend {

namespace {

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

core::Done StoreBackend::replace_file(const std::string& id, core::Bytes content, std::int64_t base_version) {
  return done_of([&] {
    const std::string key = key_for_file(id);
    const Sealed sealed = seal(*this, id, content, key);
    const auto size = std::int64_t(content.size());
    with_store([&](store::Db& db, sqlite3* spool) {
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
        Json p = Json::parse(op.payload_json, nullptr, /*allow_exceptions=*/false);
        if (p.is_object()) {
          auto e = p.find("expectedVersion");
          if (e != p.end() && e->is_number_integer() &&
              !(e->is_number_unsigned() && e->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
            expected = e->get<std::int64_t>();
        }
        store::remove_op(db, spool, op.id);
      }
      Json payload = Json::object();
      payload["expectedVersion"] = expected;
      payload["id"] = id;
      payload["sizeBytes"] = size;
      store::enqueue_op(db, spool, "file_blob_replace", compact(payload));
    });
  });
}

// ---- not yet built: the drive model sees an ordinary failure ----

namespace {
constexpr const char* kNotYet = "not available in this build";
}

core::Text<std::string> StoreBackend::new_file(const std::string&, const std::string&, core::Bytes) {
  return std::unexpected(kNotYet);
}
core::Text<std::string> StoreBackend::new_file_at_root(const std::string&, core::Bytes) {
  return std::unexpected(kNotYet);
}
core::Done StoreBackend::rename_file(const std::string&, const std::string&) { return kNotYet; }
core::Text<std::optional<std::string>> StoreBackend::move_file(const std::string&, const std::string&) {
  return std::unexpected(kNotYet);
}
core::Done StoreBackend::trash_file(const std::string&) { return kNotYet; }
core::Done StoreBackend::cancel_upload(const std::string&) { return kNotYet; }
core::Coded<std::string> StoreBackend::create_folder(const std::string&, const std::string&) {
  return std::unexpected(core::Fault::Io);
}
core::Status StoreBackend::rename_folder(const std::string&, const std::string&) { return core::Fault::Io; }
core::Status StoreBackend::move_folder(const std::string&, const std::string&) { return core::Fault::Io; }
core::Status StoreBackend::trash_folder(const std::string&) { return core::Fault::Io; }

}  // namespace drive::backend
