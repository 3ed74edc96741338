// An encrypted upload (POST) or replace (PATCH) of one file's content in one multipart
// request through the shared service client.
//
// The ciphertext and the file's encrypted manifest ("headersBlob") pass through untouched.
// Whatever the service answers, any status included, is the result; nothing is judged,
// retried or written locally. The URL check, the headers' validity and the content's length
// are settled before anything is sent. Blocks the calling thread (run it on a task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/request.h"
#include "upload/payload.h"

namespace upload {

// The four argument records are read from an object by their camelCase keys (other keys
// ignored, optional ones may be null or missing) or from an array of all their values in
// the order declared here.
struct UploadMeta {
  std::string url;
  std::string csrf;
  std::string headers_blob;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> parent_id;
  std::optional<std::string> op_id;  // sent as "Idempotency-Key"

  static UploadMeta from_json(const util::json::Json& v);
};

struct UploadRequest {
  std::string url;
  std::string csrf;
  std::string headers_blob;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> parent_id;
  std::string ciphertext_b64;

  static UploadRequest from_json(const util::json::Json& v);
  UploadMeta meta() const;
};

struct BlobReplaceMeta {
  std::string url;
  std::string csrf;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> headers_blob;
  std::optional<std::int64_t> expected_version;  // sent only when greater than 0

  static BlobReplaceMeta from_json(const util::json::Json& v);
};

struct BlobReplaceRequest {
  std::string url;
  std::string csrf;
  std::uint64_t size_bytes = 0;
  std::string ciphertext_b64;
  std::optional<std::string> headers_blob;
  std::optional<std::int64_t> expected_version;

  static BlobReplaceRequest from_json(const util::json::Json& v);
  BlobReplaceMeta meta() const;
};

// Parts: headersBlob (always, also empty), sizeBytes, ciphertext, parentId (when given).
// Headers: X-CSRF-Token, Sec-Fetch-Site, Idempotency-Key (only with an opId).
net::HttpResponse do_upload_payload(net::HttpClient& client, PayloadPtr content, const UploadMeta& meta,
                               Progress progress = {});
// Parts: sizeBytes, ciphertext, headersBlob (when given), expectedVersion (when > 0).
// Headers: X-CSRF-Token, Sec-Fetch-Site; never an Idempotency-Key.
net::HttpResponse do_blob_replace_payload(net::HttpClient& client, PayloadPtr content, const BlobReplaceMeta& meta,
                                     Progress progress = {});

// Strict base64 of the page's ciphertext: "bad ciphertext base64: {}".
PayloadPtr decode_ciphertext(const std::string& b64);

}  // namespace upload

namespace util::json {
template <>
struct Reader<upload::UploadMeta> {
  static upload::UploadMeta read(const Json& v) { return upload::UploadMeta::from_json(v); }
};
template <>
struct Reader<upload::UploadRequest> {
  static upload::UploadRequest read(const Json& v) { return upload::UploadRequest::from_json(v); }
};
template <>
struct Reader<upload::BlobReplaceMeta> {
  static upload::BlobReplaceMeta read(const Json& v) { return upload::BlobReplaceMeta::from_json(v); }
};
template <>
struct Reader<upload::BlobReplaceRequest> {
  static upload::BlobReplaceRequest read(const Json& v) { return upload::BlobReplaceRequest::from_json(v); }
};
}  // namespace util::json
