/*
 * Serves the drive model's reads and bookkeeping from the local store, and goes to the service
 * only for content the store lacks and for the account's quota. An operation usually runs inside
 * attempt(), does its database work in with_store() steps, and takes the key session only after
 * such a step has returned, which keeps the lock order. Encryption starts from a choice of
 * recipient: the walk from a file or folder up to a listed share decides between that share's key
 * and the account's own. Changes the windows should hear about leave as events through the host.
 */
#include "drive/store_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/share_keys.h"
#include "crypto/state.h"
#include "drive/activity.h"
#include "drive/bookkeeping.h"
#include "files/content.h"
#include "files/rows.h"
#include "net/request.h"
#include "net/url.h"
#include "store/kv.h"
#include "store/outbox.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/events.h"
#include "util/file_sink.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/random.h"

// The host, the small helpers, and the operations that feed the tree and its bookkeeping.

namespace drive::backend {

namespace {

// Turns a pointer that may be null into a reference, so the accessors below can return references
// without their callers testing for null. A null pointer is a panic naming the missing part, not a
// util::Error, so it does not go through the handler in attempt().
template <typename T>
T& registered(T* state, const char* what) {
  if (!state) util::panic(std::string(what) + " is not registered");
  return *state;
}

// The operation's answer from a body that throws its failure.
template <typename Fn>
auto attempt(Fn&& fn) -> core::Text<decltype(fn())> {
  try {
    return fn();
  } catch (const util::Error& e) {
    // Only util::Error becomes a text answer. An exception of another type passes through and
    // leaves the operation as an exception.
    return std::unexpected(e.outer());
  }
}

}  // namespace

void StatesHost::emit(std::string_view event, const nlohmann::ordered_json& payload, bool main_only) {
  // Without an event sink the call is a no-op, so operations can emit unconditionally.
  if (!s_.events) return;
  try {
    if (main_only) {
      s_.events->emit_to("main", event, payload);
    } else {
      s_.events->emit_all(event, payload);
    }
  } catch (...) {
    // A failed delivery is dropped.
  }
}
spool::SpoolState& StatesHost::spool() { return registered(s_.spool, "SpoolState"); }
store::StoreState& StatesHost::store() { return registered(s_.store, "StoreState"); }
crypto::CryptoState& StatesHost::crypto() { return registered(s_.crypto, "CryptoState"); }
net::HttpClient& StatesHost::http() { return registered(s_.http, "HttpClient"); }

std::string now_iso() { return util::format_rfc3339_ms(util::clock().now()); }

std::string local_id() { return "local:" + util::random_uuid_v4(); }

const char* content_type(std::string_view file_name) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"rtf", "application/rtf"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
  };
  // The last dot decides: "a.tar.gz" is looked up as "gz" and ".md" as "md". A name ending in a
  // dot gives an empty extension, which matches no entry and falls through to the default.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = tree::lower(file_name.substr(dot + 1));
  // The comparison is exact, so a new entry in the table must be written in lower case to be
  // found.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

// The text member `a` -> `b` -> `c` of a JSON value, the ids matched as exact member names
// (what an escaped JSON Pointer token finds, with no way for "/" or "~" in an id to reach
// another member).
std::optional<std::string> text_at(const Json& v, const char* a, const std::string& b, const char* c) {
  // The type is tested at each level, so the JSON null that parse_or_null gives for an absent or
  // broken value simply reads as "not listed", as does a member of an unexpected type.
  if (!v.is_object()) return std::nullopt;
  auto i = v.find(a);
  if (i == v.end() || !i->is_object()) return std::nullopt;
  auto j = i->find(b);
  if (j == i->end() || !j->is_object()) return std::nullopt;
  auto k = j->find(c);
  if (k == j->end() || !k->is_string()) return std::nullopt;
  return k->get<std::string>();
}

Json parse_or_null(const std::optional<std::string>& text) {
  if (!text) return Json(nullptr);
  // With exceptions off, a syntax error yields a discarded value instead of a throw. It is mapped
  // to null so that callers have a single "nothing there" case.
  Json v = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? Json(nullptr) : v;
}

}  // namespace

std::optional<std::string> listed_share(const Json& shares, const std::string& folder_id) {
  return text_at(shares, "folders", folder_id, "shareId");
}

std::optional<std::string> domain_in(const Json& shares,
                                     const std::unordered_map<std::string, std::optional<std::string>>& parents,
                                     const std::string& folder_id) {
  std::string current = folder_id;
  // The nearest listed folder wins: with parents a -> b -> c and both b and c listed, a gets b's
  // share at step 1. The bound also ends the walk if the parent links form a cycle. A share on the
  // 63rd ancestor is still found at step 63; one further up is not.
  for (int step = 0; step < kDomainSteps; ++step) {
    if (auto share = listed_share(shares, current)) return share;
    auto it = parents.find(current);
    // A folder absent from the map and a folder at the top both end the walk as "no share".
    if (it == parents.end() || !it->second) return std::nullopt;
    current = *it->second;
  }
  return std::nullopt;
}

FileManifest FileManifest::parse(std::string_view text) {
  util::json::Json v = util::json::parse(text);
  util::json::Object o(v);
  FileManifest m;
  m.filename = o.get<std::string>("filename");
  if (const auto* t = o.find("contentType")) m.content_type = util::json::read<std::string>(*t);
  return m;
}

FolderManifest FolderManifest::parse(std::string_view text) {
  util::json::Json v = util::json::parse(text);
  util::json::Object o(v);
  FolderManifest m;
  m.name = o.get<std::string>("name");
  m.kind = o.get<std::optional<std::string>>("kind");
  return m;
}

StoreBackend::StoreBackend(std::shared_ptr<Host> host) : host_(std::move(host)) {}

// ---- helpers ----

Json StoreBackend::local_shares() {
  return with_store([](store::Db& db, sqlite3*) { return parse_or_null(store::get_kv(db, "files_shares")); });
}

std::optional<std::string> StoreBackend::own_share_of_file(const std::string& file_id) {
  return text_at(local_shares(), "files", file_id, "shareId");
}

std::optional<std::string> StoreBackend::domain_of(const std::optional<std::string>& folder_id) {
  if (!folder_id) return std::nullopt;
  Json shares = local_shares();
  // The folder's own listing is tried first, so the whole folder table is read only when the walk
  // has to go upwards.
  if (auto share = listed_share(shares, *folder_id)) return share;
  auto parents = with_store([](store::Db& db, sqlite3*) {
    std::unordered_map<std::string, std::optional<std::string>> map;
    for (store::FileFolderRow& r : files::list_file_folders(db)) map.emplace(std::move(r.id), std::move(r.parent_id));
    return map;
  });
  return domain_in(shares, parents, *folder_id);
}

// Three outcomes must stay apart: no served key, or no held key to compare it with, throws
// `missing`; a served key that differs from the held one throws kKeyMismatch; only a match is
// returned. Falling back to another key here would encrypt shared content to the wrong recipient.
// The store step inside local_shares() has ended before the session is taken.
std::string StoreBackend::share_key(const std::string& share_id, const char* missing) {
  std::optional<std::string> served = text_at(local_shares(), "keys", share_id, "publicKeyArmored");
  if (!served) throw util::Error(missing);
  std::optional<bool> matches = host_->crypto().with_session(
      [&](const crypto::Session& s) { return crypto::share_keys::served_key_matches(s, share_id, *served); });
  if (!matches) throw util::Error(missing);
  if (!*matches) throw util::Error(kKeyMismatch);
  return *served;
}

std::string StoreBackend::key_for_folder(const std::optional<std::string>& folder_id) {
  // A folder outside any share domain, or no folder at all, gets the account's own public key. If
  // a share is found but its key can't be used, share_key throws and the own key is not
  // substituted.
  if (std::optional<std::string> share = domain_of(folder_id)) return share_key(*share, kFolderKeyMissing);
  return host_->crypto().with_session([](const crypto::Session& s) { return s.public_key_armored(); });
}

std::string StoreBackend::key_for_file(const std::string& file_id) {
  // A share of the file itself takes precedence over the domain of the folder it lies in.
  if (std::optional<std::string> share = own_share_of_file(file_id)) return share_key(*share, kFileKeyMissing);
  std::optional<std::string> parent =
      with_store([&](store::Db& db, sqlite3*) { return files::file_parent_id(db, file_id); });
  return key_for_folder(parent);
}

std::string StoreBackend::encrypt_text(std::string_view text, const std::string& key) {
  crypto::CryptoState& c = host_->crypto();
  // The mutex is taken by hand instead of through with_session because encrypt() is also given a
  // null session when none is open. The lock must last until the call returns, since `s` points
  // into the guarded state.
  std::lock_guard lock(c.mutex);
  const crypto::Session* s = c.session ? &*c.session : nullptr;
  return crypto::encrypt(s, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, /*binary=*/false,
                         {key}, /*sign=*/false, /*wildcard=*/false);
}

std::string StoreBackend::decrypt_text(std::span<const std::uint8_t> ciphertext) {
  util::SecretBuffer text = host_->crypto().with_session([&](const crypto::Session& s) {
    return crypto::to_normalised_text(crypto::decrypt_to_bytes(s, ciphertext));
  });
  return std::string(text.view());
}

std::optional<std::filesystem::path> StoreBackend::encrypt_to_content_file(const std::string& file_id,
                                                                           core::Bytes plaintext,
                                                                           const std::string& key) {
  // The limit itself still counts as short: 8388608 bytes return none, 8388609 bytes are streamed.
  if (plaintext.size() <= kInMemoryLimit) return std::nullopt;
  // Only the path is worked out under the store lock; the long encryption below runs after it has
  // been released.
  std::filesystem::path tmp =
      with_store([&](store::Db& db, sqlite3*) { return files::content_tmp_path(db, file_id); });
  // The ciphertext is read back through a mapping: written in whole runs of 2 MiB at
  // multiples of 2 MiB (the stream's buffer size; the encryptor's pieces are smaller),
  // the page cache holds it in huge pages (util/file_sink.h). The buffer outlives the
  // stream, which encrypt_stream closes.
  std::unique_ptr<char[]> buffer(new char[util::FileSink::kHugeRun]);
  // Mode "wb" empties a file already at that path, so remains of an earlier attempt can't end up
  // in the new ciphertext.
  std::FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!out) throw util::Error(std::strerror(errno));
  // setvbuf has to come before the first write to the stream.
  std::setvbuf(out, buffer.get(), _IOFBF, util::FileSink::kHugeRun);
  try {
    crypto::encrypt_stream(plaintext, {key}, out);  // closes `out`
  } catch (...) {
    // The error_code overload keeps a failed removal from throwing, so the caller sees the
    // encryption's own error. Without the removal a partial ciphertext would stay behind.
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    throw;
  }
  return tmp;
}

std::optional<net::HttpResponse> StoreBackend::http(const std::string& method, const std::string& path,
                                                    const std::optional<std::string>& token,
                                                    const std::optional<std::string>& body) {
  net::HttpClient& client = host_->http();
  net::HttpRequest req;
  req.method = method;
  req.url = client.base() + path;
  req.headers = {{"Content-Type", "application/json"}, {"X-Quorvelle-Client", "desktop"}};
  if (token) req.headers.emplace_back("X-CSRF-Token", *token);
  req.body = body;
  try {
    return net::do_request(client, req);
  } catch (const util::Error&) {
    // None stands only for a request that threw. An answer with an error status is returned like
    // any other, so each caller has to check the status itself.
    return std::nullopt;
  }
}

// ---- operations: tree inputs, content, bookkeeping ----

core::Text<core::TreeInputs> StoreBackend::load_inputs() {
  return attempt([&] {
    core::TreeInputs in = backend::load_inputs(*host_);
    // After the rows: a pair noted meanwhile does no harm, but a service row read without
    // its pair would show the file twice.
    in.uploaded = uploaded_pairs();
    if (!unsaved_reported_.load()) {
      try {
        report_unsaved(in);
        unsaved_reported_.store(true);
      } catch (const std::exception&) {
        // The record stays and the next load tries again; the tree loads regardless.
      }
    }
    return in;
  });
}

core::Text<util::SecretBuffer> StoreBackend::read_file(const std::string& id) {
  return attempt([&]() -> util::SecretBuffer {
    // The lookup is run twice, once before the fetch lock and once under it, so content already
    // stored is read without waiting for another file's download.
    auto locate = [&] {
      return with_store([&](store::Db& db, sqlite3*) { return files::file_content_source(db, id); });
    };
    std::optional<store::ContentSource> src = locate();
    // A "local:" id was made on this device and is unknown to the service, so asking for its
    // content would be pointless.
    if (!src && id.starts_with("local:")) throw util::Error(kNotOnDevice);
    if (!src) {
      // One fetch at a time: a second reader of the same file waits here and then finds
      // what the first one stored.
      std::lock_guard fetch(fetch_mutex_);
      src = locate();
      if (!src) {
        // The id is checked before it becomes part of a request path.
        files::check_file_id(id);
        std::optional<net::HttpResponse> resp =
            http("GET", "/api/files/" + net::path_segment(id), std::nullopt, std::nullopt);
        if (!resp) throw util::Error(kOfflineNotYet);
        // Any status outside 200 to 299 is a failure and nothing is stored. A 404 gives "file
        // content not on this device yet (server answered 404)".
        if (resp->status < 200 || resp->status > 299)
          throw util::Error("file content not on this device yet (server answered " + std::to_string(resp->status) +
                            ")");
        util::json::Json detail = util::json::parse(resp->body);
        std::vector<std::uint8_t> ciphertext =
            util::b64_decode(util::json::Object(detail).get<std::string>("ciphertextBlob"));
        // Storing and looking up again share one store step, so no other step can come between
        // them. The ciphertext then takes the same route to decryption as content that was already
        // here.
        src = with_store([&](store::Db& db, sqlite3*) {
          files::put_file_content(db, id, ciphertext);
          return files::file_content_source(db, id);
        });
        if (!src) throw util::Error(kNotKept);
      }
    }
    // By now the store step is over and the fetch lock released, so decryption holds up neither
    // the store nor other downloads.
    return host_->crypto().with_session(
        [&](const crypto::Session& s) { return crypto::decrypt_source(s, files::to_crypto(std::move(*src))); });
  });
}

// This only announces the wish to sync: it returns at once and reports no result.
void StoreBackend::request_sync() { host_->emit("quorvelle://sync-request", Json("files"), false); }

core::Text<std::unordered_set<std::string>> StoreBackend::pending_file_ids() {
  return attempt([&] {
    std::set<std::string> ids = with_store([](store::Db& db, sqlite3*) { return store::pending_file_ids(db); });
    return std::unordered_set<std::string>(ids.begin(), ids.end());
  });
}

core::Text<tree::SavedInodes> StoreBackend::load_inodes() {
  return attempt([&] { return with_store([](store::Db& db, sqlite3*) { return drive::load_inodes(db); }); });
}

core::Done StoreBackend::save_inodes(const tree::SavedInodes& table) {
  auto r = attempt([&] {
    // The table is turned into text before the store step, which keeps the time under the lock
    // short.
    const std::string text = table.to_json();
    with_store([&](store::Db& db, sqlite3*) { store::set_kv(db, "drive_inodes", text); });
    // The value only gives attempt() something to wrap. In core::Done success is the empty
    // optional and a text is the failure, the reverse of core::Text.
    return true;
  });
  if (!r) return r.error();
  return std::nullopt;
}

core::Text<std::vector<std::pair<std::string, std::string>>> StoreBackend::take_promotions() {
  return attempt([&] { return with_store([](store::Db& db, sqlite3*) { return drive::take_promotions(db); }); });
}

core::Text<std::vector<std::pair<std::string, std::int64_t>>> StoreBackend::take_uploads() {
  return attempt([&] { return with_store([](store::Db& db, sqlite3*) { return drive::take_uploads(db); }); });
}

// The stamp is meant to be compared for equality, not taken apart. All its parts are read in one
// store step, so they describe the same moment. With only "drive_promotions" set, to "p", a
// highest outbox id of 17 and 3 entries, it is "|p|||17|3". The count is there because removing an
// older entry leaves the highest id as it was. An absent value and an empty one give the same
// stamp.
core::Text<std::string> StoreBackend::change_stamp() {
  return attempt([&] {
    return with_store([](store::Db& db, sqlite3*) {
      auto [max_id, count] = store::outbox_stamp(db);
      std::string stamp;
      for (const char* key : {"files_walk", "drive_promotions", "drive_uploads", "drive_folders"})
        stamp += store::get_kv(db, key).value_or("") + "|";
      return stamp + std::to_string(max_id) + "|" + std::to_string(count);
    });
  });
}

// Unreachable service, error status and unreadable answer all give none, never a half-filled
// result.
std::optional<core::Space> StoreBackend::space() {
  std::optional<net::HttpResponse> resp = http("GET", "/api/account", std::nullopt, std::nullopt);
  if (!resp || resp->status < 200 || resp->status > 299) return std::nullopt;
  try {
    util::json::Json account = util::json::parse(resp->body);
    const util::json::Json q = util::json::Object(account).get<util::json::Json>("quota");
    util::json::Object quota(q);
    core::Space s;
    s.used = quota.get<std::uint64_t>("usedBytes");
    s.limit = quota.get<std::uint64_t>("limitBytes");
    // The two byte counts are required, while a missing "isReadOnly" counts as false.
    s.read_only = quota.get_or<bool>("isReadOnly", false);
    return s;
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

void StoreBackend::top_level_refused(const std::string& name) {
  host_->emit("quorvelle://drive-top-level", Json(name), true);
}

void StoreBackend::view_only_refused(const std::string& name) {
  Json o = Json::object();
  o["name"] = name;
  host_->emit("quorvelle://drive-view-only", o, true);
}

void StoreBackend::view_only_edit_kept(const std::string& name, const std::string& copy) {
  Json o = Json::object();
  o["name"] = name;
  // The event name is the same as for a refused change; the "copy" member is what tells a listener
  // that the edit was kept, and under which name.
  o["copy"] = copy;
  host_->emit("quorvelle://drive-view-only", o, true);
}

void StoreBackend::note_queued(const std::string& id, const std::string& name) {
  std::optional<std::size_t> pending;
  try {
    pending = with_store([&](store::Db& db, sqlite3*) -> std::optional<std::size_t> {
      note_activity(db, id, name, "queued", "");
      // Counting has its own handler, so a failure there keeps the activity entry just noted and
      // merely drops the event.
      try {
        return store::pending_file_ids(db).size();
      } catch (const util::Error&) {
        return std::nullopt;
      }
    });
  } catch (const util::Error&) {
    return;  // store closed: no entry, no event
  }
  // The event goes out after the store step, so no store lock is held while it is delivered.
  if (pending) host_->emit("quorvelle://files-queued", Json(*pending), false);
}

}  // namespace drive::backend
