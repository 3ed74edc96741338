// The page's way to the service: `http_request` (text or binary body) and
// `http_request_multipart` (multipart/form-data with text fields and files).
//
// Both go through the shared client, so the URL check, the session cookies, the
// "Sec-Fetch-Site" header and the time limits of request.h apply. Any status is a normal
// answer. Base64 here is strict (standard alphabet, canonical "=" padding, nothing else).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"

namespace net {

// The argument "req" of `http_request`: the HttpRequest fields plus "bodyB64".
struct WebRequest {
  HttpRequest request;
  std::optional<std::string> body_b64;

  static WebRequest from_json(const util::json::Object& o);
};

struct MultipartFilePart {
  std::string name;
  std::string filename;
  std::string mime;
  std::string data_b64;
};

struct MultipartRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  HeaderList fields;
  std::vector<MultipartFilePart> files;
};

// A parsed media type check for multipart file parts ("type/subtype" with parameters).
bool valid_media_type(std::string_view mime);

// The multipart/form-data body: text parts in order, then file parts in order.
struct MultipartBody {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string bytes;
  std::uint64_t form_size = 0;  // field values plus decoded file contents
};
MultipartBody build_multipart(const HeaderList& fields,
                              const std::vector<std::pair<const MultipartFilePart*, std::string>>& files,
                              std::string boundary);

HttpResponse http_request(HttpClient& client, const WebRequest& req);
HttpResponse http_request_multipart(HttpClient& client, const MultipartRequest& req);

}  // namespace net

namespace util::json {
// Both multipart records are read from an object or from an array of their values in
// table order.
template <>
struct Reader<net::MultipartFilePart> {
  static net::MultipartFilePart read(const Json& v);
};
template <>
struct Reader<net::MultipartRequest> {
  static net::MultipartRequest read(const Json& v);
};
}  // namespace util::json
