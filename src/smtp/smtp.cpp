/*
 * Speaks the client side of SMTP over one mail stream, from connecting to closing. A Connection
 * goes through the functions in a fixed order: open fills its stream, reader and extension list,
 * authenticate picks a login method from that list, transmit sends a message, and quit ends the
 * session. Commands are written one at a time and each waits for its whole reply, so nothing is
 * pipelined. Network work runs inside step for the time limit, and open, authenticate and transmit
 * also run inside classified, which settles the error prefix.
 */
#include "smtp/smtp.h"
#include "util/json.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "mailstream/limits.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/secret_buffer.h"
#include "util/strings.h"

namespace smtp {
namespace {

template <typename Fn>
decltype(auto) step(std::string_view label, Fn&& fn) {
  return mailstream::timed_for(label, kStepLimit, std::forward<Fn>(fn));
}

// A refusal by the server: 5xx is permanent, anything else may pass with a retry.
[[noreturn]] void refused(const Reply& r) {
  // A 550 reads "permanent: 550 ..." and a 421 "send failed: 421 ...". An unexpected 2xx or 3xx
  // reply also takes the second form.
  const char* prefix = r.code >= 500 && r.code < 600 ? "permanent: " : "send failed: ";
  throw util::Error(util::ErrorKind::Refused, prefix + r.text());
}

Reply command(Connection& c, std::string_view line) {
  std::string out(line);
  out += "\r\n";
  c.stream->write_all(out);
  // The line may carry a password, so this copy is wiped before the wait for the reply. The
  // caller's own string is left for the caller to wipe.
  util::wipe_string(out);
  return read_reply(c.reader);
}

// want_class is the first digit of the code: 2 accepts both 250 and 251, 3 accepts 334 and 354.
Reply expect(Connection& c, std::string_view line, int want_class) {
  Reply r = command(c, line);
  if (r.code / 100 != want_class) refused(r);
  return r;
}

void ehlo(Connection& c) {
  Reply r = expect(c, "EHLO localhost", 2);
  // The first reply line is the server's greeting, not an extension. assign replaces the old list,
  // so a second EHLO after the TLS upgrade leaves nothing learned in plaintext.
  c.extensions.assign(r.lines.size() > 1 ? r.lines.begin() + 1 : r.lines.end(), r.lines.end());
}

bool offers(const Connection& c, std::string_view keyword, std::string_view param = {}) {
  for (const auto& ext : c.extensions) {
    const auto words = util::split(util::to_lower_ascii(ext), ' ');
    // The keyword must be the whole first word, and a parameter may be any later word: "AUTH PLAIN
    // LOGIN" answers yes for AUTH with LOGIN. A line without the parameter does not end the
    // search.
    if (words.empty() || words[0] != util::to_lower_ascii(keyword)) continue;
    if (param.empty()) return true;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i] == util::to_lower_ascii(param)) return true;
  }
  return false;
}

std::string b64(std::string_view s) { return util::b64_encode(s); }

// Any failure that is not already a refusal (which reads "permanent: " or "send failed: ")
// is a sending failure.
template <typename Fn>
decltype(auto) classified(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (const util::Error& e) {
    if (e.kind() == util::ErrorKind::Refused) throw;
    throw util::Error("send failed: " + e.outer());
  }
}

}  // namespace

std::string Reply::text() const {
  std::string out = std::to_string(code);
  for (const auto& l : lines) {
    out += ' ';
    out += l;
  }
  return util::trim(out);
}

Reply read_reply(mailstream::LineReader& r) {
  Reply reply;
  for (int n = 0;; ++n) {
    std::string line = util::json::lossy_utf8(r.read_line());
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A valid line is three digits, then nothing, a blank or a dash. An empty line is reported as
    // a closed connection.
    if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) || !std::isdigit(static_cast<unsigned char>(line[2])) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      throw util::Error("bad SMTP reply: " + (line.empty() ? std::string("connection closed") : line));
    const int code = std::stoi(line.substr(0, 3));
    // All lines of one reply must repeat the same code: "250-" followed by "550 " is malformed.
    if (n > 0 && code != reply.code) throw util::Error("bad SMTP reply: " + line);
    // Bounds what an endless reply can collect: 1000 lines are accepted, the next one throws.
    if (n >= 1000) throw util::Error("bad SMTP reply: too many lines");
    reply.code = code;
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

Connection open(const Settings& s) {
  mailstream::TlsSetup setup;
  if (s.trusted && !s.trusted->empty()) {
    const unsigned char* p = s.trusted->data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s.trusted->size()));
    // d2i_X509 moves p past what it parsed, so any bytes left after the certificate also make it
    // unusable. These checks stand outside classified, so their messages get no "send failed: "
    // prefix.
    if (!cert || p != s.trusted->data() + s.trusted->size()) {
      X509_free(cert);
      throw util::Error("stored certificate for this account is unusable: not a DER X.509 certificate");
    }
    X509_free(cert);
  }
  if (s.security != "tls" && s.security != "starttls" && s.security != "none")
    throw util::Error("unknown SMTP security mode: " + s.security);
  return classified([&] {
    setup = mailstream::tls_config_for(s.trusted);
    auto stream = std::make_unique<mailstream::Stream>(step("connect", [&] {
      if (s.security == "tls") return mailstream::connect_tls_with(s.host, s.port, setup);
      return mailstream::Stream::connect_tcp(s.host, s.port);
    }));
    auto reader = mailstream::LineReader::over(*stream);
    // The stream lives on the heap, so moving the Connection does not change the address the
    // reader was made over.
    Connection c{std::move(stream), std::move(reader), {}};
    step("greeting", [&] {
      Reply greeting = read_reply(c.reader);
      if (greeting.code != 220) refused(greeting);
      ehlo(c);
    });
    if (s.security == "starttls") {
      step("STARTTLS", [&] {
        if (!offers(c, "STARTTLS"))
          throw util::Error(util::ErrorKind::Refused, "send failed: the server does not offer STARTTLS");
        expect(c, "STARTTLS", 2);
      });
      // Plaintext the server sent after its answer is not part of the protected session.
      c.stream->discard_pending();
      // The old reader may have read ahead. A fresh one starts empty, so plaintext from before the
      // handshake cannot pass as the answer to the second EHLO.
      c.reader = mailstream::LineReader::over(*c.stream);
      const auto name = mailstream::server_name_for(s.host, setup.pinned);
      step("STARTTLS", [&] { util::with_context("STARTTLS handshake", [&] { c.stream->start_tls(setup, name); }); });
      step("greeting", [&] { ehlo(c); });
    }
    return c;
  });
}

void authenticate(Connection& c, const std::string& user, const std::string& password) {
  classified([&] {
    step("login", [&] {
      if (offers(c, "AUTH", "PLAIN")) {
        // PLAIN is an empty identity, NUL, user, NUL, password: "ab" and "cd" give six bytes. The
        // explicit length 1 is needed because a plain "\0" literal would convert to an empty view.
        util::SecretBuffer raw;
        raw.append(std::string_view("\0", 1));
        raw.append(user);
        raw.append(std::string_view("\0", 1));
        raw.append(password);
        std::string line = "AUTH PLAIN " + b64(raw.view());
        Reply r = command(c, line);
        // Wiped before the code is checked, because refused throws.
        util::wipe_string(line);
        if (r.code != 235) refused(r);
        return;
      }
      if (offers(c, "AUTH", "LOGIN")) {
        // LOGIN takes two prompts, each a 3xx reply: one before the user name, one before the
        // password.
        expect(c, "AUTH LOGIN", 3);
        expect(c, b64(user), 3);
        std::string pass = b64(password);
        Reply r = command(c, pass);
        util::wipe_string(pass);
        if (r.code != 235) refused(r);
        return;
      }
      throw util::Error(util::ErrorKind::Refused,
                        "send failed: the server offers neither PLAIN nor LOGIN authentication");
    });
  });
}

void transmit(Connection& c, const std::string& from, const std::vector<std::string>& recipients,
              std::string_view wire) {
  classified([&] {
    const bool eight_bit = has_eight_bit(wire);
    std::string mail = "MAIL FROM:<" + from + ">";
    if (eight_bit && offers(c, "8BITMIME")) mail += " BODY=8BITMIME";
    step("MAIL FROM", [&] { expect(c, mail, 2); });
    // One refused recipient throws before DATA, so the message goes to all recipients or to none.
    for (const auto& r : recipients) step("RCPT TO", [&] { expect(c, "RCPT TO:<" + r + ">", 2); });
    step("DATA", [&] { expect(c, "DATA", 3); });
    // Dot-stuffed in pieces of about 64 KiB, each piece under its own limit; the last one
    // waits for the server's answer.
    data_section(wire, [&](std::string_view piece, bool last) {
      step("DATA", [&] {
        c.stream->write_all(piece);
        if (!last) return;
        Reply r = read_reply(c.reader);
        if (r.code / 100 != 2) refused(r);
      });
    });
  });
}

void data_section(std::string_view wire, const std::function<void(std::string_view piece, bool last)>& write) {
  // Copied a line at a time (a line end found by one search), not byte by byte.
  constexpr std::size_t kPiece = 65536;
  std::string piece;
  piece.reserve(std::min(wire.size(), kPiece + 1024) + 8);
  for (std::size_t i = 0; i < wire.size();) {
    if (wire[i] == '.') piece += '.';
    const std::size_t nl = wire.find('\n', i);
    const std::size_t end = nl == std::string_view::npos ? wire.size() : nl + 1;
    piece.append(wire.data() + i, end - i);
    i = end;
    // An unended last line is never flushed here, so its missing CRLF can still be added below.
    // For "a\r\n.b" the output is "a\r\n..b\r\n.\r\n".
    if (nl != std::string_view::npos && piece.size() >= kPiece) {
      write(piece, false);
      piece.clear();
    }
  }
  if (!wire.empty() && wire.back() != '\n') piece += "\r\n";
  piece += ".\r\n";
  write(piece, true);
}

bool has_eight_bit(std::string_view text) {
  // Eight bytes at a time: a message of tens of MiB is mostly 7-bit base64.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (w & kHigh) return true;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

void quit(Connection& c) noexcept {
  try {
    step("QUIT", [&] { command(c, "QUIT"); });
  } catch (...) {
  }
  // Runs even when QUIT failed.
  c.stream->shutdown();
}

void check_login(const Settings& s) {
  Connection c = open(s);
  authenticate(c, s.user, s.password);
  quit(c);
}

}  // namespace smtp
