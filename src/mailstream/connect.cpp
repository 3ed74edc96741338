/*
 * Opens a TCP connection and, depending on the mode, upgrades that same stream to TLS at once or
 * after a plaintext dialogue. The TLS paths meet in the same last steps: derive the server name
 * from the host and the setup's `pinned`, then run the handshake under a context label. Failures
 * leave as exceptions, so a caller only ever receives a stream whose upgrade has finished.
 */
#include "mailstream/connect.h"

#include "util/error.h"
#include "util/strings.h"

namespace mailstream {
namespace {

std::string trimmed(const std::string& line) { return util::trim(line); }

}  // namespace

Stream connect_stream(const std::string& host, std::uint16_t port, const std::string& security,
                      const TrustedCert& trusted) {
  if (security == "tls") return connect_tls_with(host, port, tls_config_for(trusted));
  // `trusted` plays no part in this mode, as no certificate is checked on plain TCP.
  if (security == "none") return Stream::connect_tcp(host, port);
  if (security == "starttls") return connect_starttls(host, port, trusted, /*imap=*/true);
  throw util::Error("unknown security mode: " + security);
}

Stream connect_tls_with(const std::string& host, std::uint16_t port, const TlsSetup& setup) {
  Stream s = Stream::connect_tcp(host, port);
  const ServerName name = server_name_for(host, setup.pinned);
  util::with_context("TLS handshake", [&] { s.start_tls(setup, name); });
  return s;
}

Stream connect_starttls(const std::string& host, std::uint16_t port, const TrustedCert& trusted, bool imap) {
  return connect_starttls_with(host, port, tls_config_for(trusted), imap ? Dialogue::Imap : Dialogue::Pop3);
}

Stream connect_starttls_with(const std::string& host, std::uint16_t port, const TlsSetup& setup, Dialogue dialogue) {
  Stream s = Stream::connect_tcp(host, port);
  const std::string greeting = read_line_raw(s);
  bool imap = dialogue == Dialogue::Imap;
  // A probe decides by the greeting alone: "+OK ready" selects POP3, while anything else, even an
  // empty line, takes the IMAP branch and must pass its greeting check.
  if (dialogue == Dialogue::Probe) imap = !greeting.starts_with("+OK");
  if (imap) {
    if (!greeting.starts_with("* OK") && !greeting.starts_with("* PREAUTH"))
      throw util::Error("unexpected IMAP greeting: " + trimmed(greeting));
    s.write_all(std::string_view("A001 STARTTLS\r\n"));
    for (;;) {
      const std::string line = read_line_raw(s);
      if (line.empty()) throw util::Error("connection closed during STARTTLS");
      // The server may send untagged lines before its answer, such as "* CAPABILITY ...", so lines
      // are skipped until one begins with the command's own tag. An empty read has to end the loop
      // first, or a closed connection would keep it spinning.
      if (!line.starts_with("A001")) continue;
      if (line.find("OK") == std::string::npos) throw util::Error("STARTTLS refused: " + trimmed(line));
      break;
    }
  } else {
    if (!greeting.starts_with("+OK")) throw util::Error("unexpected POP3 greeting: " + trimmed(greeting));
    s.write_all(std::string_view("STLS\r\n"));
    const std::string line = read_line_raw(s);
    if (!line.starts_with("+OK")) throw util::Error("STLS refused: " + trimmed(line));
  }
  // A server speaks no TLS before our ClientHello: anything already here was sent in
  // plaintext after the answer and must not reach the TLS layer or the protocol above it.
  s.discard_pending();
  const ServerName name = server_name_for(host, setup.pinned);
  util::with_context("STARTTLS handshake", [&] { s.start_tls(setup, name); });
  return s;
}

}  // namespace mailstream
