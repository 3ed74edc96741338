/*
 * Serves account setup with two short-lived connections: one fetches the certificate that a
 * capturing verifier stored during the handshake, the other runs a login under the trust the
 * caller passes in.
 */
#include "imapsync/probe.h"

#include <memory>
#include <mutex>

#include "imapsync/client.h"
#include "util/error.h"

namespace imapsync {

std::vector<std::uint8_t> probe_certificate(const std::string& host, std::uint16_t port, const std::string& security) {
  if (security == "none") throw util::Error("this account is set to no encryption, so there is no certificate");
  // Shared with the set-up handed to the connection, so that the result can still be read here
  // after the handshake.
  auto capture = std::make_shared<mailstream::CapturingCertVerifier>();
  const auto setup = mailstream::capturing_config(capture);
  ImapStream stream = timed("connect", [&] {
    if (security == "starttls") return connect_starttls_with(host, port, setup, mailstream::Dialogue::Probe);
    return connect_tls_with(host, port, setup);
  });
  // Held through the return, so the bytes are copied out before the verifier's mutex is released.
  std::lock_guard lock(capture->mutex);
  if (!capture->captured || capture->captured->empty())
    throw util::Error("the server did not present a certificate");
  return *capture->captured;
}

void test_connection(const std::string& host, std::uint16_t port, const std::string& security,
                     const mailstream::TrustedCert& trusted, const std::string& user, const std::string& password) {
  Session session = do_login(connect(host, port, security, trusted), user, password);
  session.logout();
}

}  // namespace imapsync
