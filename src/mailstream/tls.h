// Which server certificates a TLS connection to an external mail server accepts.
//
// One rule for IMAP, POP3 and SMTP: with the account's trusted certificate, only that exact
// certificate (byte-for-byte equal DER) is accepted, whatever its issuer, dates or names;
// without one, the chain must lead to the system's public roots, be valid now and name the
// server. In both cases OpenSSL still checks the server's handshake signature with the
// presented certificate's key, so the server must hold that key. The probe's verifier
// accepts any certificate and keeps a copy of it.
//
// A TlsSetup is built afresh for every connection (nothing is cached, so a changed trusted
// certificate applies to the next connection). Protocol versions TLS 1.2 and 1.3, OpenSSL's
// default suites, groups and signature schemes, no client certificate, no ALPN.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct x509_store_ctx_st;
struct ssl_ctx_st;

namespace mailstream {

// The TLS server name: a DNS name (sent in SNI) or an IP address (not sent).
struct ServerName {
  std::string name;
  bool is_ip = false;
};

// The end-entity certificate check, called once per handshake.
class CertVerifier {
 public:
  virtual ~CertVerifier() = default;
  virtual std::string description() const = 0;
  // Accepts (nullopt) or refuses with a reason. `chain` is OpenSSL's verification context of
  // the presented chain, already set up with the server name.
  virtual std::optional<std::string> check(const std::vector<std::uint8_t>& end_entity_der,
                                           x509_store_ctx_st* chain) = 0;
};

// The system's public roots and the host-name check.
class WebPkiVerifier final : public CertVerifier {
 public:
  std::string description() const override { return "WebPkiVerifier"; }
  std::optional<std::string> check(const std::vector<std::uint8_t>& der, x509_store_ctx_st* chain) override;
};

inline constexpr const char* kPinMismatch = "server certificate does not match the one trusted for this account";

class PinnedCertVerifier final : public CertVerifier {
 public:
  explicit PinnedCertVerifier(std::vector<std::uint8_t> der) : pinned_der(std::move(der)) {}
  std::string description() const override;
  std::optional<std::string> check(const std::vector<std::uint8_t>& der, x509_store_ctx_st* chain) override;
  const std::vector<std::uint8_t> pinned_der;
};

// Shared between the probe's TLS setup and the probe, which reads it after the handshake.
class CapturingCertVerifier final : public CertVerifier {
 public:
  std::string description() const override;
  std::optional<std::string> check(const std::vector<std::uint8_t>& der, x509_store_ctx_st* chain) override;
  std::mutex mutex;
  std::optional<std::vector<std::uint8_t>> captured;  // the last end-entity certificate seen
};

class TlsConfig {
 public:
  explicit TlsConfig(std::shared_ptr<CertVerifier> verifier);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ssl_ctx_st* ctx() const { return ctx_; }
  CertVerifier& verifier() const { return *verifier_; }
  // The reason the verifier gave for refusing the last certificate, empty when none.
  std::string refusal;

 private:
  ssl_ctx_st* ctx_ = nullptr;
  std::shared_ptr<CertVerifier> verifier_;
};

struct TlsSetup {
  std::shared_ptr<TlsConfig> config;
  // True when a trusted certificate (or the probe's capture) decides: the server name may
  // then fall back to a placeholder.
  bool pinned = false;
};

// A present, non-empty trusted certificate pins; absent or empty uses the public roots.
TlsSetup tls_config_for(const std::optional<std::vector<std::uint8_t>>& trusted);
// The probe's setup: accepts any certificate into `capture`; `pinned` is true.
TlsSetup capturing_config(std::shared_ptr<CapturingCertVerifier> capture);

// The host if it is a valid DNS name or an IP address; otherwise "pinned.invalid" when
// `pinned`, else the error "invalid server name: {host}".
ServerName server_name_for(const std::string& host, bool pinned);

// Test seam: PEM roots trusted beside the system's (a test CA). Empty text removes them.
void set_extra_roots_for_tests(std::string pem);

}  // namespace mailstream
