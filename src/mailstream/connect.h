// Opening the stream to a mail server by security mode.
//
// Modes are compared byte for byte: "tls" (TLS from the first byte), "starttls" (plaintext
// greeting, upgrade command, then TLS on the same connection) and "none" (plain TCP). The
// upgrade dialogue reads its plaintext lines a byte at a time; whatever the server sends
// after its accepted answer and before the handshake is discarded, so no plaintext byte is
// ever taken for TLS-protected data. No greeting is expected after the handshake.
//
// These calls set no time limit of their own: callers run them inside `timed`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mailstream/stream.h"
#include "mailstream/tls.h"

namespace mailstream {

using TrustedCert = std::optional<std::vector<std::uint8_t>>;

enum class Dialogue {
  Imap,   // greeting "* OK" or "* PREAUTH", then "A001 STARTTLS"
  Pop3,   // greeting "+OK", then "STLS"
  Probe,  // POP3 when the greeting begins "+OK", IMAP otherwise
};

// "tls", "none" or "starttls" (the IMAP dialogue); another text fails with
// "unknown security mode: {}" before any connection is opened.
Stream connect_stream(const std::string& host, std::uint16_t port, const std::string& security,
                      const TrustedCert& trusted);
// TLS from the first byte; handshake failures under "TLS handshake".
Stream connect_tls_with(const std::string& host, std::uint16_t port, const TlsSetup& setup);
// The upgrade with the TLS setup of `trusted`: IMAP's STARTTLS when `imap`, else POP3's STLS.
Stream connect_starttls(const std::string& host, std::uint16_t port, const TrustedCert& trusted, bool imap);
// The upgrade dialogue; handshake failures under "STARTTLS handshake".
Stream connect_starttls_with(const std::string& host, std::uint16_t port, const TlsSetup& setup, Dialogue dialogue);

}  // namespace mailstream
