// The POP3 line protocol (RFC 1939) over the mail-server stream.
//
// `Reader` buffers a byte source (the stream, or a plain buffer in tests and fuzzers) and
// yields lines; the status, multi-line and listing functions below work on it. A session is
// opened by `open_session`: the user name and password are checked for CR and LF before
// anything is sent, then the connection ("connect"), the greeting ("greeting", not in mode
// "starttls") and USER/PASS ("login") each run under the 120 s POP3 step limit. The server
// mailbox is never changed. Error texts carry the server's answers, never what was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mailstream/connect.h"
#include "mailstream/limits.h"
#include "mailstream/line_reader.h"
#include "mailstream/stream.h"

namespace pop {

inline constexpr std::chrono::seconds kStepLimit = mailstream::kDataLimit;
// Largest message retrieved, counted as re-assembled bytes (every line with CR LF).
inline constexpr std::size_t kRetrieveCap = 629145600;

template <typename Fn>
decltype(auto) timed(std::string_view label, Fn&& fn) {
  return mailstream::timed_for(label, kStepLimit, std::forward<Fn>(fn));
}

using Reader = mailstream::LineReader;

// Writes the line and CR LF.
void write_line(mailstream::Stream& s, std::string_view line);
// Accepts a line beginning "+OK"; otherwise "POP3 error: {}" with the trimmed line.
void read_status(Reader& r);
void command(mailstream::Stream& s, Reader& r, std::string_view line);
// A multi-line response after its status line: dot-unstuffed lines up to the lone ".";
// the end of the stream ends it without error.
std::vector<std::string> read_multiline(Reader& r);
// The same as bytes, every line followed by CR LF; past `cap` fails with
// "RETR response exceeds {cap} bytes". Lines may be as long as the cap allows. `ended`, when
// given, tells whether the terminating "." was read (false: the stream ended first).
std::string read_multiline_bytes_capped(Reader& r, std::size_t cap, bool* ended = nullptr);
inline std::string read_multiline_bytes(Reader& r) { return read_multiline_bytes_capped(r, kRetrieveCap); }

struct UidlEntry {
  std::uint32_t number;
  std::string uid;
};
// "1 abc" -> {1, "abc"}; a line with fewer than two pieces or a bad number gives nothing.
std::optional<UidlEntry> parse_uidl_line(std::string_view line);

struct Settings {
  std::string host;
  std::uint16_t port = 0;
  std::string security;
  mailstream::TrustedCert trusted;
  std::string user;
  std::string password;
};

// The stream lives on the heap so that the reader's hold on it survives moves.
struct Connection {
  std::unique_ptr<mailstream::Stream> stream;
  Reader reader;
};

Connection open_session(const Settings& s);
// Writes QUIT without waiting for the answer; errors ignored; the connection is closed.
void quit(Connection& c) noexcept;
// The connection test: open the session, then QUIT.
void test_login(const Settings& s);

// One retrieved message: the server's unique id and the re-assembled bytes (CR LF after
// every line). `kept` is false when the caller did not want the bytes (`raw` is empty).
struct PopMessage {
  std::string uid;
  std::string raw;
  bool kept = true;
};

// The network phase of a download: opens the session, lists with UIDL ("UIDL" step),
// retrieves every listed message in the server's order with RETR ("RETR" step, one per
// message) and says QUIT. Nothing is deleted or marked on the server. Any failure ends the
// run with nothing returned; a message cut short by the end of the stream is such a
// failure ("connection closed during RETR"), so a partial message is never taken for a
// whole one. `keep`, when given, tells by unique id which messages' bytes to hold: the
// others are still retrieved but dropped as they arrive, so that a mailbox already stored
// does not have to fit in memory.
std::vector<PopMessage> fetch(const Settings& s, const std::function<bool(std::string_view uid)>& keep = {});

}  // namespace pop
