// The one shared client of the service.
//
// `net::HttpClient` owns the HTTP transport (libcurl over OpenSSL, with one share handle so
// that every request reuses connections, TLS sessions and DNS answers), the cookie jar that
// carries the signed-in session, and the current base URL. The shell builds it once at
// start-up and keeps it for the life of the process; every request of the native side goes
// through it, so every request carries the jar's matching cookies and every answer's
// Set-Cookie headers land in the jar.
//
// Thread safety: every member may be called from any thread at the same time. The jar and
// the base URL each sit behind their own short mutex; no lock is held while a request waits
// for the network.
//
// Fixed configuration: User-Agent "Quorvelle-Desktop" and Accept "*/*" unless a request sets
// its own, redirects never followed, 15 s connect timeout, no overall timeout (the request
// code applies its own limits), gzip asked for and decoded, HTTPS only, verification
// against the system's web-PKI roots.
//
// The construction options exist for tests only (an extra trust anchor for the test CA,
// host names mapped to 127.0.0.1 ports, a scale for the time limits). The program builds
// its client with the default options; no setting, variable or flag reaches them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/cookie_jar.h"
#include "util/error.h"
#include "util/json.h"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the page and native callers describe it. JSON: "method", "url", "headers"
// ([[name, value], ...], required, may be empty), "body" (text, optional).
struct HttpRequest {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;

  static HttpRequest from_json(const util::json::Object& o);
};

// An answer: status, the headers whose values are visible ASCII or tabs (names lower-cased,
// values of one name together in arrival order), and the body as UTF-8 with invalid
// sequences replaced by U+FFFD. JSON members in the order "status", "headers", "body".
struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;
  std::string body;

  nlohmann::ordered_json to_json() const;
};

// Test only: connections to host:port go to 127.0.0.1:local_port instead; TLS still
// checks `host`.
struct HostMapping {
  std::string host;
  std::uint16_t port = 443;
  std::uint16_t local_port = 0;
};

// Test-only construction options (see the file comment).
struct ClientOptions {
  // PEM certificates trusted in addition to the system roots.
  std::string extra_trust_anchor_pem;
  std::vector<HostMapping> host_map;
  // Multiplies every time limit (connect, head, body chunk); 1.0 in the program.
  double time_scale = 1.0;
};

class Transport;  // the libcurl side (http_client.cpp)

class HttpClient {
 public:
  // Builds the client with the program's fixed configuration. Throws util::Error with the
  // HTTP library's message when it can't be built (fatal at start-up).
  HttpClient();
  // The same with test options.
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  static std::unique_ptr<HttpClient> create(ClientOptions options = {});

  // The current base URL; starts as "https://" plus the default service host.
  std::string base() const;
  // Replaces the base URL unchecked (the `net_set_base` command checks it first).
  void set_base(std::string base);

  // True when the jar holds at least one cookie, expired ones included.
  bool has_cookies() const;
  void clear_cookies();
  // The cookie session text: one compact JSON object per cookie and line.
  std::string export_cookies() const;
  // Replaces the jar by the unexpired cookies of `text`; "load cookies: {}" leaves it as it was.
  void import_cookies(std::string_view text);

  CookieJar& jar() { return jar_; }
  const ClientOptions& options() const { return options_; }
  // A time limit of the request code after the test scale.
  std::chrono::milliseconds scaled(std::chrono::milliseconds limit) const;
  Transport& transport() { return *transport_; }

 private:
  ClientOptions options_;
  CookieJar jar_;
  mutable std::mutex base_mu_;
  std::string base_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace net
