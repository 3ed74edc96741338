#include "upload/chunked.h"

#include <mutex>

#include "net/url.h"
#include "store/kv.h"
#include "store/state.h"

namespace upload {

ChunkedStart ChunkedStart::upload(const UploadMeta& meta) {
  ChunkedStart s;
  s.headers_blob = meta.headers_blob;
  s.size_bytes = meta.size_bytes;
  s.parent_id = meta.parent_id;
  s.op_id = meta.op_id;
  return s;
}

ChunkedStart ChunkedStart::save(const BlobReplaceMeta& meta, const std::string& file_id) {
  ChunkedStart s;
  s.headers_blob = meta.headers_blob;
  s.size_bytes = meta.size_bytes;
  s.replaces = file_id;
  if (meta.expected_version && *meta.expected_version > 0) s.expected_version = meta.expected_version;
  return s;
}

std::string ChunkedStart::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (headers_blob) j["headersBlob"] = *headers_blob;
  j["sizeBytes"] = size_bytes;
  if (parent_id) j["parentId"] = *parent_id;
  if (op_id) j["opId"] = *op_id;
  if (replaces) j["replaces"] = *replaces;
  if (expected_version) j["expectedVersion"] = *expected_version;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

SessionAnswer SessionAnswer::parse(const std::string& body) {
  util::json::Json v = util::json::parse(body);
  if (!v.is_object()) util::json::type_error(v, "struct SessionAnswer");
  util::json::Object o(v);
  SessionAnswer a;
  a.id = o.get_or<std::string>("id", "");
  a.received_bytes = o.get_or<std::uint64_t>("receivedBytes", 0);
  if (const auto* done = o.find("done"); done && !done->is_null()) {
    if (!done->is_object()) util::json::type_error(*done, "struct DoneId");
    a.done_id = util::json::Object(*done).get<std::string>("id");
  }
  return a;
}

std::optional<std::string> sessions_url(const std::string& url) {
  auto at = url.find("/api/files");
  if (at == std::string::npos) return std::nullopt;
  return url.substr(0, at) + "/api/files/uploads";
}

std::string resume_token(const std::string& session_id, const std::string& fingerprint) {
  return session_id + "|" + fingerprint;
}

namespace {

using net::HttpResponse;

std::string read_record(store::StoreState* st, const std::string& key) {
  if (!st) return {};
  std::lock_guard lock(st->mutex);
  if (!st->db) return {};
  try {
    return store::get_kv(*st->db, key).value_or(std::string());
  } catch (const util::Error&) {
    return {};
  }
}

void write_record(store::StoreState* st, const std::string& key, const std::string& value) {
  if (!st) return;
  std::lock_guard lock(st->mutex);
  if (!st->db) return;
  try {
    store::set_kv(*st->db, key, value);
  } catch (const util::Error&) {
    // Best effort: the upload goes on without a record.
  }
}

// One session's requests: each carries the CSRF token and "Sec-Fetch-Site", then the body's
// type where there is a body.
class Session {
 public:
  Session(net::HttpClient& client, std::string sessions, const std::string& csrf)
      : client_(client), sessions_(std::move(sessions)), csrf_(csrf) {}

  // "{S}/{id}" with the id as one percent-encoded path segment.
  std::string url_of(const std::string& id) const { return sessions_ + "/" + net::path_segment(id); }
  const std::string& sessions() const { return sessions_; }

  std::unique_ptr<net::PendingResponse> send(const char* method, const std::string& url,
                                             std::optional<std::string> body = std::nullopt,
                                             const char* type = nullptr) {
    net::PreparedRequest p;
    p.method = method;
    p.url = net::validate_api_url(url);
    p.headers = {{"X-CSRF-Token", csrf_}, {"Sec-Fetch-Site", "same-origin"}};
    if (type) p.headers.emplace_back("Content-Type", type);
    // Only a chunk's length counts towards the head deadline (none for the JSON bodies).
    std::uint64_t limit_length = type && std::string_view(type) == "application/octet-stream" ? body->size() : 0;
    p.body = std::move(body);
    return net::send(client_, std::move(p), limit_length);
  }

 private:
  net::HttpClient& client_;
  std::string sessions_;
  const std::string& csrf_;
};

net::HttpResponse bare(std::uint16_t status, std::string body) {
  net::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<net::HttpResponse> chunked_from_store(store::StoreState* st, net::HttpClient& client, const std::string& url,
                                               const std::string& csrf, const upload::ChunkedStart& start,
                                               const std::string& record_key, upload::PayloadPtr content,
                                               const upload::Progress& progress) {
  const std::uint64_t total = content->length_or_zero();
  if (total <= upload::kChunkedThreshold) return std::nullopt;
  auto sessions = upload::sessions_url(url);
  if (!sessions) return std::nullopt;
  const std::string record = read_record(st, record_key);
  net::validate_api_url(*sessions);
  const std::string fp = upload::fingerprint(*content);
  Session s(client, *sessions, csrf);

  std::optional<std::string> id;
  std::uint64_t offset = 0;
  if (!record.empty()) {
    auto bar = record.find('|');
    std::string stored_id = record.substr(0, bar);
    std::string stored_fp = bar == std::string::npos ? std::string() : record.substr(bar + 1);
    std::optional<std::string> stored_url;
    try {
      stored_url = s.url_of(stored_id);
    } catch (const util::Error&) {
      // An id that can't be a path segment names no session we could reach.
    }
    if (stored_url && stored_fp == fp) {
      auto answer = s.send("GET", *stored_url);
      std::string body = net::read_body(*answer);
      // Only a 2xx answer must describe the session. A refusal whose body is no session
      // JSON (a plain error page) still ends the session: read as an error it would keep the
      // record, and every later attempt of this file would fail the same way.
      if (answer->status() >= 200 && answer->status() < 300) {
        auto a = upload::SessionAnswer::parse(body);
        id = stored_id;
        offset = a.received_bytes;
      } else {
        write_record(st, record_key, "");
      }
    } else {
      write_record(st, record_key, "");
      if (stored_url) {
        try {
          auto answer = s.send("DELETE", *stored_url);
          (void)net::read_body(*answer);
        } catch (const util::Error&) {
          // The stale session expires on the service; its outcome changes nothing here.
        }
      }
    }
  }

  if (!id) {
    auto answer = s.send("POST", s.sessions(), start.to_json(), "application/json");
    if (answer->status() == 404) return std::nullopt;
    std::string body = net::read_body(*answer);
    switch (answer->status()) {
      case 201: {
        auto a = upload::SessionAnswer::parse(body);
        (void)s.url_of(a.id);  // refuse an id that can't name the session before recording it
        write_record(st, record_key, upload::resume_token(a.id, fp));
        id = a.id;
        offset = 0;
        break;
      }
      case 200: {
        auto a = upload::SessionAnswer::parse(body);
        return bare(200, nlohmann::ordered_json{{"id", a.done_id.value_or(std::string())}}.dump());
      }
      default:
        return bare(answer->status(), std::move(body));
    }
  }

  const std::string session_url = s.url_of(*id);
  // An answer counts as progress only when it passes the furthest count the service has
  // given: one that goes back and then forward again over the same bytes stalls just the same.
  std::uint64_t furthest = offset;
  int stalled = 0;
  while (offset < total) {
    std::uint64_t end = std::min(offset + upload::kChunkSize, total);
    std::string chunk = content->read_range(offset, end);
    auto answer = s.send("PUT", session_url + "/chunk?offset=" + std::to_string(offset), std::move(chunk),
                         "application/octet-stream");
    std::string body = net::read_body(*answer);
    auto status = answer->status();
    if (status == 200 || status == 409) {
      auto a = upload::SessionAnswer::parse(body);
      stalled = a.received_bytes > furthest ? 0 : stalled + 1;
      furthest = std::max(furthest, a.received_bytes);
      offset = a.received_bytes;
      if (progress) progress(offset);
      if (stalled >= upload::kMaxStalledAnswers) {
        write_record(st, record_key, "");
        throw util::Error(upload::kSessionStalled);
      }
      continue;
    }
    write_record(st, record_key, "");
    if (status == 404) throw util::Error(upload::kSessionGone);
    return bare(status, std::move(body));
  }

  auto answer = s.send("POST", session_url + "/complete", std::string());
  net::HttpResponse out;
  out.status = answer->status();
  out.headers = net::response_headers(answer->raw_headers());
  out.body = net::read_body(*answer);
  if (out.status != 404) write_record(st, record_key, "");
  return out;
}

}  // namespace upload
