#include "store/outbox.h"

#include "store/clock.h"

#include <algorithm>

namespace store {

namespace {

constexpr const char* kEntryColumns = "id,op_id,kind,payload_json,attempts,last_attempt_at";

OutboxEntry entry_of(const Stmt& st) {
  OutboxEntry e;
  e.id = st.integer(0);
  e.op_id = st.text(1);
  e.kind = st.text(2);
  e.payload_json = st.text(3);
  e.attempts = st.integer(4);
  e.last_attempt_at = st.opt_text(5);
  return e;
}

std::vector<OutboxEntry> entries(Stmt& st) {
  std::vector<OutboxEntry> out;
  while (st.step()) out.push_back(entry_of(st));
  return out;
}

// Parses a payload without throwing; none for text that is not JSON.
std::optional<nlohmann::json> parse_payload(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The "id" string of a payload object, or none.
const std::string* file_id_of(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  auto it = v.find("id");
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The one rewriting walk behind the three rewriters. A rewritten payload is stored with its keys
// in ascending byte order: nlohmann::json (not the ordered kind) keeps them in a std::map; the file layers' text
// match for "id":"<file>" in queued payloads relies on that compact form.
template <class Change>
RewrittenOps rewrite_queued(Db& db, std::string_view kind, std::string_view file_id, Change change) {
  RewrittenOps out;
  for (const auto& e : list_outbox(db)) {
    if (e.kind != kind) continue;
    auto payload = parse_payload(e.payload_json);
    if (!payload) continue;
    const std::string* id = file_id_of(*payload);
    if (!id || *id != file_id) continue;
    change(*payload);
    std::string text = payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    db.run("UPDATE outbox SET payload_json=?1 WHERE id=?2", text, e.id);
    out.emplace_back(e.op_id, std::move(text));
  }
  return out;
}

RewrittenOps rewrite_queued(Db& db, std::string_view kind, std::string_view file_id, const char* key,
                            const nlohmann::json& value) {
  return rewrite_queued(db, kind, file_id, [&](nlohmann::json& payload) { payload[key] = value; });
}

// How many manifests an upload keeps of those it went with before, the newest (as many as
// the page keeps when it queues one again).
constexpr std::size_t kEarlierManifestsKept = 32;

}  // namespace

nlohmann::ordered_json to_json(const OutboxEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["opId"] = e.op_id;
  j["kind"] = e.kind;
  j["payloadJson"] = e.payload_json;
  j["attempts"] = e.attempts;
  j["lastAttemptAt"] = e.last_attempt_at ? nlohmann::ordered_json(*e.last_attempt_at) : nlohmann::ordered_json();
  return j;
}

void enqueue(Db& db, std::string_view op_id, std::string_view kind, std::string_view payload_json) {
  db.run("INSERT INTO outbox(op_id,kind,payload_json,created_at,attempts) VALUES(?1,?2,?3,?4,0)", op_id, kind,
         payload_json, now_epoch());
}

std::vector<OutboxEntry> list_outbox(Db& db) {
  auto st = db.prepare(std::string("SELECT ") + kEntryColumns + " FROM outbox ORDER BY id ASC");
  return entries(st);
}

void bump_outbox_attempt(Db& db, std::int64_t id) {
  db.run("UPDATE outbox SET attempts = attempts + 1, last_attempt_at = ?2 WHERE id=?1", id, now_epoch());
}

std::optional<std::string> outbox_op_id(Db& db, std::int64_t id) {
  return db.query_opt_text("SELECT op_id FROM outbox WHERE id=?1", id);
}

std::pair<std::int64_t, std::int64_t> outbox_stamp(Db& db) {
  auto st = db.prepare("SELECT COALESCE(MAX(id),0), COUNT(*) FROM outbox");
  st.step();
  return {st.integer(0), st.integer(1)};
}

std::vector<OutboxEntry> outbox_file_ops(Db& db, std::string_view file_id) {
  auto st = db.prepare(std::string("SELECT ") + kEntryColumns +
                       " FROM outbox WHERE kind IN ('file_upload','file_blob_replace') "
                       "AND json_extract(payload_json,'$.id') = ?1 ORDER BY id ASC");
  st.bind(1, file_id);
  return entries(st);
}

std::set<std::string> pending_file_ids(Db& db) {
  auto st = db.prepare("SELECT payload_json FROM outbox WHERE kind LIKE 'file\\_%' ESCAPE '\\'");
  std::set<std::string> out;
  while (st.step()) {
    auto payload = parse_payload(st.text(0));
    if (!payload) continue;
    if (const std::string* id = file_id_of(*payload)) out.insert(*id);
  }
  return out;
}

std::optional<std::string> payload_file_id(std::string_view payload_json) {
  auto payload = parse_payload(payload_json);
  if (!payload) return std::nullopt;
  const std::string* id = file_id_of(*payload);
  return id ? std::optional<std::string>(*id) : std::nullopt;
}

std::optional<std::int64_t> payload_expected_version(std::string_view payload_json) {
  auto payload = parse_payload(payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto e = payload->find("expectedVersion");
  if (e == payload->end() || !e->is_number_integer()) return std::nullopt;
  // Signed 64-bit: an unsigned number above its range does not fit.
  if (e->is_number_unsigned() && e->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
  return e->get<std::int64_t>();
}

RewrittenOps rebase_blob_replaces(Db& db, std::string_view file_id, std::int64_t version) {
  return rewrite_queued(db, "file_blob_replace", file_id, "expectedVersion", nlohmann::json(version));
}

RewrittenOps rename_queued_upload(Db& db, std::string_view file_id, std::string_view headers_blob) {
  const std::string blob(headers_blob);
  return rewrite_queued(db, "file_upload", file_id, [&](nlohmann::json& payload) {
    // A try under the manifest the upload had may have made the file on the service, its
    // answer lost: the walk knows that file by this manifest, and the drain renames it.
    std::vector<std::string> earlier;
    if (auto it = payload.find("earlierManifests"); it != payload.end() && it->is_array())
      for (const auto& m : *it)
        if (m.is_string() && !m.get_ref<const std::string&>().empty()) earlier.push_back(m.get<std::string>());
    if (auto it = payload.find("headersBlob"); it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      earlier.push_back(it->get<std::string>());
    std::vector<std::string> kept;
    for (auto& m : earlier)
      if (m != blob && std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(std::move(m));
    if (kept.size() > kEarlierManifestsKept) kept.erase(kept.begin(), kept.end() - kEarlierManifestsKept);
    if (kept.empty())
      payload.erase("earlierManifests");
    else
      payload["earlierManifests"] = kept;
    payload["headersBlob"] = blob;
  });
}

RewrittenOps resize_queued_upload(Db& db, std::string_view file_id, std::int64_t size) {
  return rewrite_queued(db, "file_upload", file_id, "sizeBytes", nlohmann::json(size));
}

std::int64_t delete_outbox_row(Db& db, std::int64_t id) { return db.run("DELETE FROM outbox WHERE id=?1", id); }

std::int64_t delete_outbox_op(Db& db, std::string_view op_id) {
  return db.run("DELETE FROM outbox WHERE op_id=?1", op_id);
}

}  // namespace store
