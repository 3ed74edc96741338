/*
 * Prepares libcurl for HTTPS requests and holds the client's settings, base URL and cookie jar.
 * HttpClient builds one Transport from its options; the Transport owns a share handle for DNS and
 * TLS session data, a small pool of multi handles, and any extra certificates. new_easy ties each
 * request handle to that shared state, so the Transport must outlive the handles it makes. The two
 * JSON functions translate requests and responses to and from their external form.
 */
#include "net/http_client.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/hosts.h"
#include "net/request.h"
#include "net/transport.h"

namespace net {
namespace {

// Global setup runs once per process, and its result is kept so that each later Transport reports
// the same failure instead of continuing with an unusable library.
std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

constexpr std::size_t kIdleMultiHandles = 8;

}  // namespace

HttpRequest HttpRequest::from_json(const util::json::Object& o) {
  HttpRequest r;
  r.method = o.get<std::string>("method");
  r.url = o.get<std::string>("url");
  // Headers arrive as a list of two-element lists rather than an object, which preserves their
  // order and repeated names; to_json writes them the same way.
  for (auto& pair : o.get<std::vector<std::vector<std::string>>>("headers")) {
    if (pair.size() != 2)
      throw util::Error("invalid length " + std::to_string(pair.size()) + ", expected a tuple of size 2");
    r.headers.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  r.body = o.get<std::optional<std::string>>("body");
  return r;
}

nlohmann::ordered_json HttpResponse::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["status"] = status;
  auto h = nlohmann::ordered_json::array();
  for (const auto& [n, v] : headers) h.push_back(nlohmann::ordered_json::array({n, v}));
  o["headers"] = std::move(h);
  o["body"] = body;
  return o;
}

Transport::Transport(const ClientOptions& options) : options_(options) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) throw util::Error(curl_easy_strerror(g_curl_init_result));
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // ssl_ctx_cb casts curl's context pointer to OpenSSL's SSL_CTX, which is valid only when curl
  // itself runs on OpenSSL.
  if (!info->ssl_version || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    throw util::Error("the HTTP library is not built with OpenSSL");
  share_ = curl_share_init();
  if (!share_) throw util::Error("out of memory");
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Transport::lock_cb);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Transport::unlock_cb);
  // The lock callbacks receive this pointer, so the Transport must stay at the same address while
  // the share is in use.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  for (const auto& m : options.host_map) {
    std::string entry = m.host + ":" + std::to_string(m.port) + ":127.0.0.1:" + std::to_string(m.local_port);
    connect_to_ = curl_slist_append(connect_to_, entry.c_str());
  }
  if (!options.extra_trust_anchor_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(options.extra_trust_anchor_pem.data(), int(options.extra_trust_anchor_pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extra_anchors_.push_back(cert);
    BIO_free(bio);
    // The reading loop ends with an error when no further certificate is found. Clearing it keeps
    // a later TLS call on this thread from mistaking it for its own.
    ERR_clear_error();
    if (extra_anchors_.empty()) throw util::Error("no certificate in the extra trust anchor");
  }
}

Transport::~Transport() {
  for (CURLM* m : idle_) curl_multi_cleanup(m);
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(connect_to_);
  for (void* c : extra_anchors_) X509_free(static_cast<X509*>(c));
}

void Transport::lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // Each kind of shared data has its own lock, picked by curl's number for it, so DNS lookups and
  // TLS sessions do not block each other.
  static_cast<Transport*>(self)->share_locks_[data].lock();
}
void Transport::unlock_cb(CURL*, curl_lock_data data, void* self) {
  static_cast<Transport*>(self)->share_locks_[data].unlock();
}

CURLcode Transport::ssl_ctx_cb(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transport*>(self);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to a certificate, so extra_anchors_ keeps its own until the
  // destructor frees it.
  for (void* c : t->extra_anchors_) X509_STORE_add_cert(store, static_cast<X509*>(c));
  ERR_clear_error();  // a duplicate certificate is not an error here
  return CURLE_OK;
}

CURL* Transport::new_easy() {
  CURL* e = curl_easy_init();
  if (!e) throw util::Error("out of memory");
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // curl copies string options, so this temporary may go at once. The list given to
  // CURLOPT_CONNECT_TO is not copied and has to outlive the handle.
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The connect timeout (TLS handshake included) is scaled like the other limits, but never
  // below 2 s: a loaded test machine must not turn a slow handshake into a failure.
  long long connect = (long long)(15000.0 * options_.time_scale);
  // With a time scale of 0.1 the 1500 ms are raised to 2000; with 2 the 30000 ms are cut to 15000.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::clamp<long long>(connect, 2000, 15000)));
  if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_);
  if (!extra_anchors_.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transport::ssl_ctx_cb);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
  return e;
}

// Reusing a multi handle keeps its open connections available to the next request. The caller has
// sole use of it until give_back, which cleans it up if the pool is already full.
CURLM* Transport::borrow_multi() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  CURLM* m = curl_multi_init();
  if (!m) throw util::Error("out of memory");
  return m;
}

void Transport::give_back(CURLM* multi) {
  std::lock_guard lock(pool_mu_);
  if (idle_.size() < kIdleMultiHandles) idle_.push_back(multi);
  else curl_multi_cleanup(multi);
}

HttpClient::HttpClient() : HttpClient(ClientOptions{}) {}

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), base_("https://" + std::string(kDefaultServiceHost)) {
  // Built from the member options_, because the parameter has already been moved from.
  transport_ = std::make_unique<Transport>(options_);
}

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient> HttpClient::create(ClientOptions options) {
  return std::make_unique<HttpClient>(std::move(options));
}

// Returns a copy made under the lock, so a later set_base cannot change text the caller is using.
std::string HttpClient::base() const {
  std::lock_guard lock(base_mu_);
  return base_;
}

void HttpClient::set_base(std::string base) {
  std::lock_guard lock(base_mu_);
  base_ = std::move(base);
}

bool HttpClient::has_cookies() const { return jar_.has_cookies(); }
void HttpClient::clear_cookies() { jar_.clear(); }
std::string HttpClient::export_cookies() const { return jar_.export_text(); }
void HttpClient::import_cookies(std::string_view text) { jar_.import_text(text); }

std::chrono::milliseconds HttpClient::scaled(std::chrono::milliseconds limit) const {
  // Never less than 1 ms: a limit of 5 ms at scale 0.1 would otherwise be cut to 0, which curl's
  // timeout options do not treat as an immediate timeout.
  return std::chrono::milliseconds(std::max<long long>(1, (long long)(double(limit.count()) * options_.time_scale)));
}

}  // namespace net
