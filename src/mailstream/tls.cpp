/*
 * Builds the TLS client settings for a connection and decides whether the server's certificate is
 * accepted. tls_config_for or capturing_config picks a verifier and wraps it in a TlsConfig, whose
 * OpenSSL context calls verify_cb during the handshake. That callback hands the leaf certificate
 * to the verifier and leaves any reason for refusal in the config, where the stream picks it up
 * for its error message.
 */
#include "mailstream/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <mutex>

#include "util/error.h"

namespace mailstream {
namespace {

// Guards g_extra_roots, which is replaced by the test setter and read while a context is built.
std::mutex g_roots_mutex;
std::string g_extra_roots;

// Our own check replaces OpenSSL's chain verification; OpenSSL still verifies the
// handshake signature against the end-entity key afterwards.
int verify_cb(X509_STORE_CTX* ctx, void* arg) {
  auto* cfg = static_cast<TlsConfig*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  std::vector<std::uint8_t> der;
  if (leaf) {
    // The first call only measures the encoding; the second writes it and advances the pointer it
    // is given, hence the separate p.
    int n = i2d_X509(leaf, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(leaf, &p);
    }
  }
  if (der.empty()) {
    cfg->refusal = "the server did not present a certificate";
    return 0;
  }
  auto refused = cfg->verifier().check(der, ctx);
  if (!refused) return 1;
  cfg->refusal = *refused;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

void add_extra_roots(SSL_CTX* ctx) {
  std::lock_guard lock(g_roots_mutex);
  if (g_extra_roots.empty()) return;
  BIO* bio = BIO_new_mem_buf(g_extra_roots.data(), static_cast<int>(g_extra_roots.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference, so this one is released.
    X509_free(cert);
  }
  // The loop ends when the reader finds no further certificate, which itself queues an error; it
  // must not surface in a later TLS call.
  ERR_clear_error();
  BIO_free(bio);
}

std::string hex_prefix(const std::vector<std::uint8_t>& der) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < der.size() && i < 8; ++i) {
    out += digits[der[i] >> 4];
    out += digits[der[i] & 15];
  }
  return out;
}

// Accepts names of up to 253 characters, not counting one trailing dot, with labels of 1 to 63
// letters, digits, hyphens or underscores. "a..b" fails on its empty label and "-a.com" on its
// leading hyphen.
bool valid_dns_name(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.size() > 253) return false;
  std::size_t start = 0;
  bool all_numeric_last = true;
  while (start <= h.size()) {
    std::size_t end = h.find('.', start);
    if (end == std::string::npos) end = h.size();
    const std::size_t len = end - start;
    if (len == 0 || len > 63) return false;
    if (h[start] == '-' || h[end - 1] == '-') return false;
    // Reset for each label, so only the last one counts: "1.mail" passes, "mail.1" does not.
    all_numeric_last = true;
    for (std::size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(h[i]);
      if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
      if (!std::isdigit(c)) all_numeric_last = false;
    }
    start = end + 1;
    if (end == h.size()) break;
  }
  // "1.2.3" and the like look like addresses, not names.
  return !all_numeric_last;
}

}  // namespace

std::optional<std::string> WebPkiVerifier::check(const std::vector<std::uint8_t>&, x509_store_ctx_st* chain) {
  // Builds and checks the chain against the context's roots, together with the name that start_tls
  // stored in the session.
  if (X509_verify_cert(chain) == 1) return std::nullopt;
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(X509_STORE_CTX_get_error(chain));
}

std::string PinnedCertVerifier::description() const {
  return "PinnedCertVerifier { pinned_der: " + std::to_string(pinned_der.size()) + " bytes (" + hex_prefix(pinned_der) +
         "...), algs: default provider }";
}

std::optional<std::string> PinnedCertVerifier::check(const std::vector<std::uint8_t>& der, x509_store_ctx_st*) {
  if (der == pinned_der) return std::nullopt;
  return std::string(kPinMismatch);
}

std::string CapturingCertVerifier::description() const {
  return "CapturingCertVerifier { captured: Mutex { .. }, algs: default provider }";
}

std::optional<std::string> CapturingCertVerifier::check(const std::vector<std::uint8_t>& der, x509_store_ctx_st*) {
  // The probe may read the copy from elsewhere, so the write is made under the mutex.
  std::lock_guard lock(mutex);
  captured = der;
  return std::nullopt;
}

TlsConfig::TlsConfig(std::shared_ptr<CertVerifier> verifier) : verifier_(std::move(verifier)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) throw util::Error("TLS client setup failed");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
  // Servers often close without close_notify once a session ends; that is an end of stream.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
  // Needed for a refusal to end the handshake; without peer verification a client would carry on
  // after it.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Only this verifier looks at the chain, so the others need no roots loaded.
  if (dynamic_cast<WebPkiVerifier*>(verifier_.get())) {
    SSL_CTX_set_default_verify_paths(ctx_);
    add_extra_roots(ctx_);
  }
  // The context keeps a bare pointer to this object, which must stay alive and in place while
  // sessions use it; Stream holds a shared pointer for that.
  SSL_CTX_set_cert_verify_callback(ctx_, verify_cb, this);
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

TlsSetup tls_config_for(const std::optional<std::vector<std::uint8_t>>& trusted) {
  if (trusted && !trusted->empty())
    return {std::make_shared<TlsConfig>(std::make_shared<PinnedCertVerifier>(*trusted)), true};
  return {std::make_shared<TlsConfig>(std::make_shared<WebPkiVerifier>()), false};
}

TlsSetup capturing_config(std::shared_ptr<CapturingCertVerifier> capture) {
  return {std::make_shared<TlsConfig>(std::move(capture)), true};
}

ServerName server_name_for(const std::string& host, bool pinned) {
  unsigned char buf[16];
  std::string bare = host;
  // "[::1]" becomes "::1" and is then recognised as an IPv6 address.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1)
    return {bare, true};
  if (valid_dns_name(host)) return {host, false};
  // With a pin the name plays no part in acceptance, so a host that is no valid name can still
  // connect; start_tls sends this placeholder in SNI.
  if (pinned) return {"pinned.invalid", false};
  throw util::Error("invalid server name: " + host);
}

// Affects only configs built afterwards, since the roots are copied into each context when it is
// created.
void set_extra_roots_for_tests(std::string pem) {
  std::lock_guard lock(g_roots_mutex);
  g_extra_roots = std::move(pem);
}

}  // namespace mailstream
