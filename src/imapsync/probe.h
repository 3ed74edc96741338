// The certificate probe and the connection test of an external account.
//
// The probe connects to a server, takes the end-entity certificate it presents without
// judging it (the handshake signature is still checked, so the server must hold its key)
// and returns its DER bytes for the user to inspect and trust. In mode "starttls" it speaks
// POP3's STLS when the greeting begins "+OK" and IMAP's STARTTLS otherwise; any mode but
// "none" and "starttls" means TLS from the first byte. The whole connection runs under the
// 20 s "connect" limit; nothing is sent after the handshake.
//
// The connection test logs in to an IMAP server and logs out again (LOGOUT's outcome is
// ignored, bounded by the step limit); POP3 accounts are tested by the POP3 module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailstream/connect.h"

namespace imapsync {

std::vector<std::uint8_t> probe_certificate(const std::string& host, std::uint16_t port, const std::string& security);

void test_connection(const std::string& host, std::uint16_t port, const std::string& security,
                     const mailstream::TrustedCert& trusted, const std::string& user, const std::string& password);

}  // namespace imapsync
