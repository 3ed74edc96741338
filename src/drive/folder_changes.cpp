/*
 * Creates, renames, moves and trashes folders. Each of these prepares a JSON body where one is
 * needed and hands it to folder_call, which adds the token from csrf_token and returns the
 * answer's body or a fault; the store step comes last. The token is the only state kept between
 * calls, in token_ under token_mutex_. The steps that may throw run inside or_fault, which picks
 * the fault by step, so an Io from the last one means the service already made the change.
 */
#include <algorithm>

#include "drive/store_backend.h"
#include "files/rows.h"
#include "net/url.h"
#include "util/json.h"

// Folders changed in the drive: each change goes to the service at once (nothing is
// queued) and reaches the mirror's rows only once the service took it. Failures are the
// drive model's faults, never texts.

namespace drive::backend {

using core::Fault;

namespace {

// With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
// throw from dump instead.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The fault of a refused folder request or token fetch.
Fault fault_of(std::uint16_t status) {
  // From folder_call, a 403 gets here only after the retry with a fresh token. A 400 that outlasts
  // the same retry has no case of its own and ends as Io.
  switch (status) {
    case 401:
    case 403:
      return Fault::Denied;
    case 404:
      return Fault::NotFound;
    case 409:
      return Fault::Exists;
    case 413:
    case 507:
      return Fault::TooBig;
    default:
      return Fault::Io;
  }
}

bool ok(std::uint16_t status) { return status >= 200 && status <= 299; }

// "/api/folders/{id}", the id as one path segment: a "/", "?" or ".." in an id can never
// make the request reach another resource.
std::string folder_path(const std::string& id) { return "/api/folders/" + net::path_segment(id); }

// An empty id stands for the top level, sent to the service as a null parentId.
std::optional<std::string> folder_or_none(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

// Runs a step that throws util::Error; the failure becomes `fault`.
template <typename Fn>
auto or_fault(Fault fault, Fn&& fn) -> core::Coded<decltype(fn())> {
  // Only util::Error is turned into the fault, and its text is dropped; other exceptions pass
  // through. The result needs a value, which is why steps around void store calls end in "return
  // true".
  try {
    return fn();
  } catch (const util::Error&) {
    return std::unexpected(fault);
  }
}

}  // namespace

// With `fresh` the cached token is skipped but not cleared: if the fetch fails, token_ keeps its
// old value for later calls.
core::Coded<std::string> StoreBackend::csrf_token(bool fresh) {
  if (!fresh) {
    std::lock_guard lock(token_mutex_);
    if (token_) return *token_;
  }
  // The lock is not held across the request: two fetches may overlap, the later one wins.
  std::optional<net::HttpResponse> resp = http("GET", "/api/auth/csrf-token", std::nullopt, std::nullopt);
  if (!resp) return std::unexpected(Fault::Offline);
  if (resp->status != 200) return std::unexpected(fault_of(resp->status));
  auto token = or_fault(Fault::Io, [&] {
    util::json::Json bundle = util::json::parse(resp->body);
    return util::json::Object(bundle).get<std::string>("filesMutate");
  });
  if (!token) return token;
  std::lock_guard lock(token_mutex_);
  token_ = *token;
  return token;
}

// Sends at most two requests with the same method, path and body; only the token differs. A 403
// followed by a 201 returns the second body, while two 403s return Denied.
core::Coded<std::string> StoreBackend::folder_call(const std::string& method, const std::string& path,
                                                   const std::optional<std::string>& body) {
  core::Coded<std::string> token = csrf_token(false);
  if (!token) return token;
  std::optional<net::HttpResponse> resp = http(method, path, *token, body);
  if (!resp) return std::unexpected(Fault::Offline);
  if (ok(resp->status)) return std::move(resp->body);
  // A 409, for instance, leaves here as Exists without a second request.
  if (resp->status != 400 && resp->status != 403) return std::unexpected(fault_of(resp->status));
  // A refused token: once more with a fresh one, and no further.
  token = csrf_token(true);
  if (!token) return token;
  resp = http(method, path, *token, body);
  if (!resp) return std::unexpected(Fault::Offline);
  if (ok(resp->status)) return std::move(resp->body);
  return std::unexpected(fault_of(resp->status));
}

core::Coded<std::string> StoreBackend::create_folder_in(const std::optional<std::string>& parent,
                                                        const std::string& name) {
  auto key = or_fault(Fault::Denied, [&] { return key_for_folder(parent); });
  if (!key) return key;
  // Taken once, so that the encrypted manifest and the mirror's row carry the same creation time.
  const std::string created = now_iso();
  auto headers = or_fault(Fault::Io, [&] {
    Json manifest = Json::object();
    // Set in byte order of the names, the order rename_folder sorts into.
    manifest["createdAt"] = created;
    manifest["name"] = name;
    return encrypt_text(compact(manifest), *key);
  });
  if (!headers) return headers;
  Json body = Json::object();
  body["headersBlob"] = *headers;
  body["parentId"] = parent ? Json(*parent) : Json(nullptr);
  core::Coded<std::string> answer = folder_call("POST", "/api/folders", compact(body));
  if (!answer) return answer;
  // The id is the service's own, so no row can be written before its answer is read.
  auto id = or_fault(Fault::Io, [&] {
    util::json::Json created_answer = util::json::parse(*answer);
    return util::json::Object(created_answer).get<std::string>("id");
  });
  if (!id) return id;
  auto stored = or_fault(Fault::Io, [&] {
    with_store([&](store::Db& db, sqlite3*) {
      files::upsert_file_folder(db, files::SyncedFolder{*id, parent, *headers, created, std::nullopt});
      files::set_file_folder_name(db, *id, name, std::nullopt);
    });
    return true;
  });
  if (!stored) return std::unexpected(stored.error());
  return id;
}

core::Coded<std::string> StoreBackend::create_folder(const std::string& parent, const std::string& name) {
  return create_folder_in(folder_or_none(parent), name);
}

core::Status StoreBackend::rename_folder(const std::string& id, const std::string& new_name) {
  auto headers = or_fault(Fault::Io, [&] {
    return with_store([&](store::Db& db, sqlite3*) { return files::file_folder_headers(db, id); });
  });
  if (!headers) return headers.error();
  // Two layers: the outer one failed if the store threw, the inner one is empty when the mirror
  // has no headers for this id.
  if (!*headers) return Fault::NotFound;
  std::optional<std::string> kind;
  auto manifest = or_fault(Fault::Io, [&] {
    util::json::Json m = util::json::parse(decrypt_text(**headers));
    if (m.is_null()) m = Json::object();
    if (!m.is_object()) throw util::Error("folder manifest is not an object");
    // Only the name is replaced; the manifest's other members go back as they were read. A null
    // manifest ends up with just a name.
    m["name"] = new_name;
    if (auto k = m.find("kind"); k != m.end() && k->is_string()) kind = k->get<std::string>();
    return m;
  });
  if (!manifest) return manifest.error();
  auto key = or_fault(Fault::Denied, [&] { return key_for_folder(id); });
  if (!key) return key.error();
  auto sealed = or_fault(Fault::Io, [&] {
    // Members read as name, kind, createdAt are written as createdAt, kind, name.
    std::vector<std::string> names;
    for (auto it = manifest->begin(); it != manifest->end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    Json ordered = Json::object();
    for (const std::string& n : names) ordered[n] = manifest->at(n);
    return encrypt_text(compact(ordered), *key);
  });
  if (!sealed) return sealed.error();
  Json body = Json::object();
  body["headersBlob"] = *sealed;
  if (auto r = folder_call("PATCH", folder_path(id), compact(body)); !r) return r.error();
  auto stored = or_fault(Fault::Io, [&] {
    with_store([&](store::Db& db, sqlite3*) { files::set_file_folder_headers(db, id, *sealed, new_name, kind); });
    return true;
  });
  if (!stored) return stored.error();
  return std::nullopt;
}

core::Status StoreBackend::move_folder(const std::string& id, const std::string& new_parent) {
  const std::optional<std::string> to = folder_or_none(new_parent);
  auto from = or_fault(Fault::Io, [&] {
    return with_store([&](store::Db& db, sqlite3*) -> std::optional<std::string> {
      // No match gives nullopt, the same value as a folder at the top level.
      for (store::FileFolderRow& r : files::list_file_folders(db))
        if (r.id == id) return r.parent_id;
      return std::nullopt;
    });
  });
  if (!from) return from.error();
  // Domains are optional, and two empty ones count as equal: a move between unshared folders
  // passes, one from an unshared folder into a shared one is refused before any request.
  auto same = or_fault(Fault::Io, [&] { return domain_of(*from) == domain_of(to); });
  if (!same) return same.error();
  if (!*same) return Fault::Denied;  // a folder never changes its share domain
  // No headers go along: the domain stays the same, so nothing is encrypted anew, unlike move_file
  // across domains.
  Json body = Json::object();
  body["parentId"] = to ? Json(*to) : Json(nullptr);
  if (auto r = folder_call("PATCH", folder_path(id), compact(body)); !r) return r.error();
  auto stored = or_fault(Fault::Io, [&] {
    with_store([&](store::Db& db, sqlite3*) { files::set_file_folder_parent(db, id, to); });
    return true;
  });
  if (!stored) return stored.error();
  return std::nullopt;
}

core::Status StoreBackend::trash_folder(const std::string& id) {
  if (auto r = folder_call("DELETE", folder_path(id), std::nullopt); !r) return r.error();
  auto stored = or_fault(Fault::Io, [&] {
    // The deletion time is taken here, after the service agreed, and not read from its answer.
    with_store([&](store::Db& db, sqlite3*) { files::set_file_folder_deleted(db, id, now_iso()); });
    return true;
  });
  if (!stored) return stored.error();
  // A core::Status is empty on success and holds the fault otherwise.
  return std::nullopt;
}

}  // namespace drive::backend
