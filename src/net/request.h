// Running requests against the service.
//
// `do_request_with` is the one way a service request runs: the URL check, the method, the
// caller's headers in order followed by "Sec-Fetch-Site: same-origin", the body, then `send`
// (the head deadline) and `read_body` (the per-chunk limit). The other request paths build
// a `PreparedRequest` themselves and use `send` and `read_body` directly.
//
// Time limits: the head of an answer must arrive within 60 s plus one second for every whole
// 32,768 bytes of request body (the wait includes sending the body); then every chunk of the
// body within 60 s of the previous one. Passing either limit, failing to connect and failing
// while sending all give kUnreachable. No status is interpreted here and nothing is retried.
//
// Every function blocks the calling thread until it is done; callers run them on the task
// pool or on their own threads. Calls are independent and may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace net {

inline constexpr std::string_view kUnreachable = "Could not reach Quorvelle. Check your connection and try again.";

// 60 s plus one second per whole 32,768 bytes of request body.
std::chrono::seconds head_deadline(std::uint64_t body_size);
inline constexpr std::chrono::seconds kBodyChunkLimit{60};
inline constexpr std::chrono::seconds kConnectTimeout{15};

// Checks a service URL: HTTPS and one of the built-in hosts. Throws util::Error with
// "invalid url: {}", "refusing non-https url: {}" or "refusing request to unknown host: {}".
// Answers the parsed URL.
Url validate_api_url(std::string_view url);

// The method as sent: standard and extension methods alike must be non-empty HTTP tokens,
// else "invalid HTTP method".
std::string parse_method(std::string_view method);

// A request body produced while it is sent, for content too large to hold whole. It
// declares `size` bytes up front (the request keeps a Content-Length); the transport calls
// `next` for the following piece only when it can write more, so one piece is in memory at
// a time. An error thrown by `next`, or a piece stream that ends before `size` bytes, aborts
// the request as a failed send (kUnreachable).
struct BodyStream {
  std::uint64_t size = 0;
  std::function<std::string()> next;
};

// A request ready for the transport: the URL has been parsed (and, for service requests,
// checked); `headers` are exactly the request's own headers in wire order after the
// client's defaults.
struct PreparedRequest {
  std::string method;
  Url url;
  HeaderList headers;
  std::optional<std::string> body;      // bytes
  std::shared_ptr<BodyStream> stream;   // instead of `body`
};

// An answer whose head has arrived and whose body may still be on the way.
class PendingResponse {
 public:
  virtual ~PendingResponse() = default;
  virtual std::uint16_t status() const = 0;
  // Every header of the final head as received (names as sent, values raw bytes).
  virtual const HeaderList& raw_headers() const = 0;
};

// Sends under the head deadline of `body_size`. Throws util::Error(kUnreachable) or the
// transport's text.
std::unique_ptr<PendingResponse> send(HttpClient& client, PreparedRequest req, std::uint64_t body_size);
// Reads the rest of the body under the per-chunk limit; the text has invalid UTF-8 replaced.
std::string read_body(PendingResponse& answer);
// `send`, then the whole answer: status, response headers and the body as `read_body` reads it.
HttpResponse send_and_read(HttpClient& client, PreparedRequest req, std::uint64_t body_size);
// The same, as raw bytes.
std::string read_body_bytes(PendingResponse& answer);

// The answer's headers as a HttpResponse lists them: visible ASCII and tab values only,
// names lower-cased, values of one name grouped in arrival order.
HeaderList response_headers(const HeaderList& raw);

// The full path of a service request (see the file comment).
HttpResponse do_request_with(HttpClient& client, const HttpRequest& req,
                             const std::optional<std::string>& body_bytes);
HttpResponse do_request(HttpClient& client, const HttpRequest& req);

// GET `url` with no headers of its own and no body; the parsed body only when the request
// completes with status 200 exactly and the body is JSON. Every other outcome (refused URL,
// transport failure, time limit, other status, unreadable body) gives none and is not
// reported. The share-key refresh reads the wrap list and signer keys with it.
std::optional<nlohmann::ordered_json> get_json(HttpClient& client, const std::string& url);

}  // namespace net
