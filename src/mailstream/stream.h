// The byte stream to an external mail server: a TCP connection, plain or carrying a TLS
// client session (OpenSSL). Every blocking call honours the deadline of the step that runs
// it (limits.h). Not thread-safe: one operation owns its stream; dropping it closes the
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mailstream/tls.h"

struct ssl_st;

namespace mailstream {

class Stream {
 public:
  // Opens a TCP connection; failures read "connect {host}:{port}" over the system error.
  static Stream connect_tcp(const std::string& host, std::uint16_t port);
  // A stream over an already connected socket (takes ownership).
  static Stream from_fd(int fd);

  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  // Runs the TLS client handshake over the (plain) connection. A failure throws with the
  // verifier's refusal or OpenSSL's error as its message (callers add "TLS handshake").
  void start_tls(const TlsSetup& setup, const ServerName& name);

  // Reads what is available (at least one byte); 0 at the end of the stream.
  std::size_t read_some(std::span<std::uint8_t> out);
  void write_all(std::span<const std::uint8_t> data);
  void write_all(std::string_view text) {
    write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Writes are unbuffered; kept for the stream interface.
  void flush() {}
  // Sends close_notify (TLS) and shuts the socket down for writing; never throws.
  void shutdown() noexcept;

  // Plaintext only: drops whatever the server has already sent and is waiting unread.
  void discard_pending();
  // Plaintext only: one byte per read call, so nothing past the line feed is consumed.
  std::size_t read_byte_plain(std::uint8_t& byte);

 private:
  explicit Stream(int fd) : fd_(fd) {}
  void close() noexcept;
  void wait(short events);
  // When `err` (an SSL_get_error answer) asks for the socket to be readable or writable,
  // waits for that and answers true: the TLS call is then made again.
  bool wait_for_tls(int err);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<TlsConfig> config_;
};

// One plaintext line, read a byte at a time so that nothing beyond the line feed is taken
// from the socket. Stops after the line feed (kept) or at the end of the stream (possibly
// empty). Invalid UTF-8 becomes U+FFFD. Lines longer than 64 KiB fail ("line too long").
std::string read_line_raw(Stream& s);


}  // namespace mailstream
