// The IMAP client core over a mail-server stream.
//
// `Client` speaks the protocol: it tags commands ("A0001", "A0002", ...), sends arguments
// as quoted strings or synchronising literals, reads complete responses (untagged,
// continuation, tagged) through the byte-buffer parser of response.h and hands them back
// per command. `connect` opens the connection by security mode and reads the greeting;
// `do_login` logs in and gives the `Session`, on which mailbox commands are sent.
//
// Blocking; one operation owns its client on one thread. Every step runs under a time
// limit (`timed`, 20 s; data transfers 120 s); after a failed step the connection is in an
// unknown state and the caller drops it. Passwords are sent from wiped buffers and never
// appear in an error text: failures describe the server's answer or the transport, never
// the command that was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapsync/response.h"
#include "mailstream/connect.h"
#include "mailstream/limits.h"
#include "mailstream/stream.h"
#include "util/secret_buffer.h"

namespace imapsync {

using ImapStream = mailstream::Stream;
using mailstream::connect_starttls;
using mailstream::connect_starttls_with;
using mailstream::connect_stream;
using mailstream::connect_tls_with;
using mailstream::read_line_raw;
using mailstream::server_name_for;
using mailstream::timed;
using mailstream::timed_for;
using mailstream::tls_config_for;
using mailstream::TrustedCert;

// One command's arguments after the command word: atoms as given, strings quoted when they
// can be and sent as literals otherwise. Secret arguments live in a wiped buffer.
class Command {
 public:
  explicit Command(std::string_view word);
  Command& atom(std::string_view a);
  Command& string(std::string_view s);
  // Always a synchronising literal ("{n}", then the bytes once the server says "+").
  Command& literal(std::string_view bytes);
  // Pieces of the wire form: text, and literal bytes that wait for the server's "+".
  struct Piece {
    bool literal = false;
    util::SecretBuffer bytes;
  };
  std::vector<Piece>& pieces() { return pieces_; }

 private:
  util::SecretBuffer& text();
  std::vector<Piece> pieces_;
};

struct Reply {
  Response done;                   // the tagged completion
  std::vector<Response> untagged;  // untagged responses that came before it
  bool ok() const { return done.status == "OK"; }
  // "NO [AUTHENTICATIONFAILED] Authentication failed." as the server wrote it.
  const std::string& description() const { return done.line; }
};

// The mailbox's UIDVALIDITY from the "[UIDVALIDITY n]" code of an untagged OK of a SELECT
// or EXAMINE reply; none when the server sent none (or no number).
std::optional<std::uint32_t> uid_validity(const Reply& reply);

class Client {
 public:
  explicit Client(ImapStream stream) : stream_(std::move(stream)) {}
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  // The next complete response; nullopt when the server closed the connection first. One
  // response holds at most `limits().response` bytes (response.h); a literal of 64 KiB or
  // more is read straight into its own string, so that its bytes are held once while the
  // response is read and parsed, never in the line buffer as well. A complete response
  // that does not parse throws and is gone: the next call reads the one after it.
  std::optional<Response> read_response();
  // Sends the command with a new tag and reads to its tagged completion. Transport
  // failures and a connection closed early throw; NO and BAD come back in the reply.
  Reply run(Command& cmd);
  Reply run(Command&& cmd) { return run(cmd); }
  // The same, handing each untagged data response to `each` as it arrives instead of
  // keeping it in the reply (long answers such as a folder's headers); status responses
  // stay in the reply.
  Reply run(Command& cmd, const std::function<void(Response&)>& each);
  // Sends a command without literals under a new tag and answers the tag; the caller
  // reads the responses itself (to stop at the one it needs).
  std::string send(Command& cmd);

  std::vector<std::string> capability();
  // LOGOUT under the step limit; every failure is ignored and the connection is closed.
  void logout() noexcept;

  ImapStream& stream() { return stream_; }

 private:
  void fill();
  std::string next_tag();

  ImapStream stream_;
  std::vector<std::uint8_t> buf_;
  Framer framer_{kOutOfBandLiteral};
  static constexpr std::size_t kOutOfBandLiteral = 64 * 1024;
  std::uint32_t tag_ = 0;
};

// A logged-in client: mailbox commands go here.
class Session : public Client {
 public:
  explicit Session(Client&& c) : Client(std::move(c)) {}
};

// Opens the connection and reads the greeting (not in mode "starttls", whose greeting came
// before the upgrade): limits "connect" and "greeting", 20 s each.
Client connect(const std::string& host, std::uint16_t port, const std::string& security, const TrustedCert& trusted);
// LOGIN with both arguments under the "login" limit; every failure reads "login failed: {}".
Session do_login(Client client, const std::string& user, const std::string& password);

}  // namespace imapsync
