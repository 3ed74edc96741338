// Resumable chunked upload of large stored content.
//
// Content longer than 8 MiB goes to the service in a session under "{base}/api/files/uploads":
// open (POST), send chunks of 4 MiB (PUT .../chunk?offset=N), complete (POST .../complete).
// A record in the store's key-value table, "{session id}|{content fingerprint}" under a key
// the caller forms ("upload_session:{fileId}" or "save_session:{fileId}"), names the open
// session, so that a later attempt (after a failure, a restart or a killed process) asks the
// service how far it got and continues from there. The offset lives only in the service:
// every attempt starts from the service's receivedBytes, never from a local count. Changed
// content (another fingerprint) drops the old session and starts over.
//
// The StoreState lock is taken only around one key-value read or write at a time, never
// across a request. The record is best effort: a closed store or a failing read or write
// means no record. There is no retry inside one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "upload/one_request.h"

namespace store {
class StoreState;
}

namespace upload {

inline constexpr std::uint64_t kChunkedThreshold = 8388608;  // more than this goes in a session
inline constexpr std::uint64_t kChunkSize = 4194304;
// Answers to chunks in a row that bring receivedBytes no further than the furthest count
// the service gave before, after which the upload gives up; a service that never advances,
// or keeps going back over the same bytes, must not keep the client looping.
inline constexpr int kMaxStalledAnswers = 8;

inline constexpr const char* kSessionGone = "upload session gone — starting over next time";
inline constexpr const char* kSessionStalled = "upload session is not advancing — starting over next time";

// The JSON body that opens a session; absent members are left out, written compactly.
struct ChunkedStart {
  std::optional<std::string> headers_blob;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> op_id;
  std::optional<std::string> replaces;
  std::optional<std::int64_t> expected_version;

  static ChunkedStart upload(const UploadMeta& meta);
  static ChunkedStart save(const BlobReplaceMeta& meta, const std::string& file_id);
  std::string to_json() const;
};

// The service's view of a session: "id" (missing: empty), "receivedBytes" (missing: 0) and
// "done" (null, missing, or {"id": text}).
struct SessionAnswer {
  std::string id;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> done_id;

  static SessionAnswer parse(const std::string& body);
};

// The text of `url` before its first "/api/files", followed by "/api/files/uploads"; none
// when url holds no "/api/files".
std::optional<std::string> sessions_url(const std::string& url);
std::string resume_token(const std::string& session_id, const std::string& fingerprint);


// None: the content is not for a session (8 MiB or less, no session endpoint, or the
// service has none: 404 to the opening); the caller sends it in one request. Otherwise the
// final response for the page. Failures throw util::Error. `store` may be null (no record).
std::optional<net::HttpResponse> chunked_from_store(store::StoreState* store, net::HttpClient& client,
                                                    const std::string& url, const std::string& csrf,
                                                    const upload::ChunkedStart& start, const std::string& record_key,
                                                    upload::PayloadPtr content, const upload::Progress& progress);

}  // namespace upload
