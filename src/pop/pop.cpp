/*
 * Speaks the client side of POP3: each command goes out as one line, and its answer comes back
 * through the line reader as a status line, followed for UIDL and RETR by a block ending in a lone
 * dot. Connecting, greeting and login are done in that order, and the stream and its reader then
 * travel together as one connection. A download lists the unique ids, retrieves the messages one
 * by one and says QUIT. An answer has to be read to its end before the next command, or its
 * leftover lines would be taken for that command's status.
 */
#include "pop/pop.h"
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/error.h"
#include "util/secret_buffer.h"
#include "util/strings.h"

namespace pop {

void write_line(mailstream::Stream& s, std::string_view line) {
  std::string out(line);
  out += "\r\n";
  s.write_all(out);
  s.flush();
  util::wipe_string(out);
}

void read_status(Reader& r) {
  // At the end of the stream the line is empty, so a server that hangs up is reported as a POP3
  // error with no text after it.
  const std::string line = r.read_line();
  if (line.starts_with("+OK")) return;
  throw util::Error("POP3 error: " + util::trim(util::json::lossy_utf8(line)));
}

void command(mailstream::Stream& s, Reader& r, std::string_view line) {
  write_line(s, line);
  read_status(r);
}

namespace {

// The next line of a multi-line response without its line end, dot-unstuffed; nullopt at
// the terminating "." (`ended` set) or at the end of the stream.
std::optional<std::string> next_multiline(Reader& r, std::size_t max_line, std::string_view too_long, bool& ended) {
  std::string line = r.read_line(max_line, too_long);
  // Line ends are still attached here: a blank message line arrives as CR LF, and only the end of
  // the stream gives an empty string.
  if (line.empty()) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line == ".") {
    ended = true;
    return std::nullopt;
  }
  // Runs after the terminator test, so a content line sent as ".." becomes "." and stays content;
  // "..a" becomes ".a".
  if (line.starts_with(".")) line.erase(0, 1);
  return line;
}

}  // namespace

std::vector<std::string> read_multiline(Reader& r) {
  std::vector<std::string> out;
  bool ended = false;
  while (auto line = next_multiline(r, Reader::kMaxLine, "server line too long", ended)) out.push_back(util::json::lossy_utf8(*line));
  return out;
}

std::string read_multiline_bytes_capped(Reader& r, std::size_t cap, bool* ended) {
  std::string out;
  bool end = false;
  const std::string over = "RETR response exceeds " + std::to_string(cap) + " bytes";
  // A message line may be as long as what is left of the cap allows (with a stuffing dot,
  // and room for the terminating line): the reader refuses a longer one with the cap's own
  // message, so a long line is neither refused for its length alone nor buffered past the cap.
  while (auto line = next_multiline(r, std::max<std::size_t>(cap - out.size() + 1, 1024), over, end)) {
    // The 2 is the CR LF added below. With a cap of 10 and 4 bytes held, a 4-byte line just fits
    // (4 + 4 + 2) and a 5-byte line fails.
    if (out.size() + line->size() + 2 > cap) throw util::Error(over);
    out += *line;
    out += "\r\n";
  }
  if (ended) *ended = end;
  return out;
}

std::optional<UidlEntry> parse_uidl_line(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  // Stops after two pieces, so anything after the unique id is ignored.
  while (i < line.size() && pieces.size() < 2) {
    while (i < line.size() && ws(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view num = pieces[0];
  // std::from_chars takes no plus sign, so one is removed first: "+7 x" gives number 7.
  if (num.starts_with("+")) num.remove_prefix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The whole piece must be a number that fits 32 bits: "12x" stops early at the x, and 4294967296
  // is out of range.
  if (num.empty() || ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return UidlEntry{n, std::string(pieces[1])};
}

Connection open_session(const Settings& s) {
  // A line break inside either value would end the command early and send the rest as a command of
  // its own.
  auto has_break = [](const std::string& v) { return v.find_first_of("\r\n") != std::string::npos; };
  if (has_break(s.user)) throw util::Error("username must not contain CR or LF");
  if (has_break(s.password)) throw util::Error("password must not contain CR or LF");
  mailstream::Stream stream = timed("connect", [&] {
    if (s.security == "starttls") return mailstream::connect_starttls(s.host, s.port, s.trusted, /*imap=*/false);
    return mailstream::connect_stream(s.host, s.port, s.security, s.trusted);
  });
  // The stream must reach its final heap address before the reader is built over it, since the
  // reader keeps referring to that object.
  auto owned = std::make_unique<mailstream::Stream>(std::move(stream));
  Reader reader = Reader::over(*owned);
  Connection c{std::move(owned), std::move(reader)};
  // After the TLS upgrade a POP3 server sends no new greeting, so waiting for one here would stall
  // the login.
  if (s.security != "starttls")
    util::with_context("greeting", [&] { timed("greeting", [&] { read_status(c.reader); }); });
  timed("login", [&] { command(*c.stream, c.reader, "USER " + s.user); });
  std::string pass = "PASS " + s.password;
  // The assembled command holds the password, so it is wiped whether the login succeeds or throws.
  try {
    timed("login", [&] { command(*c.stream, c.reader, pass); });
  } catch (...) {
    util::wipe_string(pass);
    throw;
  }
  util::wipe_string(pass);
  return c;
}

void quit(Connection& c) noexcept {
  try {
    timed("QUIT", [&] { write_line(*c.stream, "QUIT"); });
  } catch (...) {
  }
  // Outside the try block, so the connection is closed even when QUIT could not be written.
  c.stream->shutdown();
}

void test_login(const Settings& s) {
  Connection c = open_session(s);
  quit(c);
}

std::vector<PopMessage> fetch(const Settings& s, const std::function<bool(std::string_view uid)>& keep) {
  Connection c = open_session(s);
  std::vector<UidlEntry> entries;
  timed("UIDL", [&] {
    command(*c.stream, c.reader, "UIDL");
    for (const auto& line : read_multiline(c.reader))
      if (auto e = parse_uidl_line(line)) entries.push_back(std::move(*e));
  });
  std::vector<PopMessage> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    timed("RETR", [&] {
      command(*c.stream, c.reader, "RETR " + std::to_string(e.number));
      bool ended = false;
      std::string raw = read_multiline_bytes_capped(c.reader, kRetrieveCap, &ended);
      if (!ended) throw util::Error("connection closed during RETR");
      // Asked only once the whole message has been read: an unwanted one must still be drained to
      // keep the session in step. Without a callback every message is kept.
      const bool kept = !keep || keep(e.uid);
      // Swapping with a temporary frees the buffer at once, whereas clear() may leave its capacity
      // allocated.
      if (!kept) std::string().swap(raw);
      out.push_back(PopMessage{std::move(e.uid), std::move(raw), kept});
    });
  }
  quit(c);
  return out;
}

}  // namespace pop
