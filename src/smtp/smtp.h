// The SMTP submission client core over the mail-server stream (RFC 5321, 3207, 4954).
//
// `open` connects by security mode: "tls" (TLS from the first byte), "starttls" (the
// server must offer STARTTLS; it is used before anything else is sent) or "none" (plain,
// never upgraded); another text fails with "unknown SMTP security mode: {}". It greets
// with "EHLO localhost" and signs in with PLAIN, else LOGIN, whichever the server offers
// first in that order. The account's trusted certificate, when set, must be a DER X.509
// certificate ("stored certificate for this account is unusable: {}") and is the only one
// accepted (the rule of the mail-server stream). Each step runs under a 60 s limit.
//
// Failures read "permanent: {}" when the server refused with a 5xx reply and
// "send failed: {}" otherwise; credentials never appear in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mailstream/connect.h"
#include "mailstream/line_reader.h"

namespace smtp {

inline constexpr std::chrono::seconds kStepLimit{60};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after each "250-" / "250 "
  // "535 5.7.8 Authentication failed" (lines joined by blanks).
  std::string text() const;
};

// One reply (all its continuation lines); malformed or missing: "bad SMTP reply: {}".
Reply read_reply(mailstream::LineReader& r);

struct Settings {
  std::string host;
  std::uint16_t port = 0;
  std::string security;
  std::string user;
  std::string password;
  mailstream::TrustedCert trusted;
};

struct Connection {
  std::unique_ptr<mailstream::Stream> stream;
  mailstream::LineReader reader;
  std::vector<std::string> extensions;  // EHLO keywords and parameters, after the greeting line
};

// Connects, greets and upgrades by mode (not signed in yet).
Connection open(const Settings& s);
// AUTH PLAIN, else AUTH LOGIN.
void authenticate(Connection& c, const std::string& user, const std::string& password);
// One message on a signed-in connection: MAIL FROM (with BODY=8BITMIME when the message
// has 8-bit bytes and the server offers it), one RCPT TO per recipient in order, DATA.
// `wire` must already have CRLF line ends only and end with CRLF (see wire_form); lines
// that begin with "." are dot-stuffed on the way. Each write runs under the step limit.
void transmit(Connection& c, const std::string& from, const std::vector<std::string>& recipients,
              std::string_view wire);
// The DATA section transmit writes for `wire`: every line that begins with "." gets
// another in front, a CRLF goes after a last line without one, and the line "." closes
// it. Handed to `write` in pieces that end at a line end once they hold 64 KiB, and the
// rest (with the closing line) last, with `last` set.
void data_section(std::string_view wire, const std::function<void(std::string_view piece, bool last)>& write);
// Whether the text holds a byte of 0x80 or more.
bool has_eight_bit(std::string_view text);
// QUIT; the answer and any error are ignored; the connection is closed.
void quit(Connection& c) noexcept;
// The whole sign-in: open, authenticate, quit.
void check_login(const Settings& s);

}  // namespace smtp
