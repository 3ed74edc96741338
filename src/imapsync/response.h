// IMAP responses as the server sends them (RFC 3501 section 7), parsed from bytes.
//
// A response is one line, or a line whose end announces a literal ("{n}" CR LF, then n
// bytes) followed by more of the line, until a line end without a literal. `frame` finds
// where a complete response ends in a buffer; `parse_response` turns one complete response
// into a `Response`. Both work on plain byte buffers and never read a socket, so they can
// be driven by any input (the client, tests, fuzzers); malformed input fails with
// util::Error, never with a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imapsync {

// One token of a response: an atom (also numbers, flags such as \Seen and data item names
// such as BODY[HEADER]<0>), a string (quoted or literal, its bytes unescaped), NIL or a
// parenthesised list.
struct Value {
  enum class Kind { Atom, String, Nil, List };
  Kind kind = Kind::Atom;
  std::string text;
  std::vector<Value> items;

  bool is_atom(std::string_view word) const;  // case-insensitive
  // Atom or string text; empty for NIL and lists.
  const std::string& str() const { return text; }
  std::optional<std::uint32_t> number() const;
};

struct Response {
  enum class Kind { Untagged, Tagged, Continuation };
  Kind kind = Kind::Untagged;
  std::string tag;     // tagged responses
  std::string status;  // "OK", "NO", "BAD", "BYE", "PREAUTH" (upper case); empty for data
  std::vector<Value> code;  // the bracketed response code of a status response
  std::string text;    // the human-readable rest of a status or continuation line
  std::vector<Value> data;  // the tokens of an untagged data response ("3" "EXISTS", ...)
  std::string line;    // the first line after the tag or "*", without CR LF, as UTF-8 text

  bool is_status() const { return !status.empty(); }
};

// Largest literal accepted (a whole message).
inline constexpr std::size_t kMaxLiteral = 629145600;
// Longest line (without literals) accepted.
inline constexpr std::size_t kMaxLine = 1 << 20;
// Most bytes one response may hold, lines and literals together: one message-sized
// literal and a line's worth of everything else. A server that spreads more over several
// literals of one response is refused as well.
inline constexpr std::size_t kMaxResponse = kMaxLiteral + kMaxLine;

// The bounds in force. Tests scale them down (`ScopedLimits`) so that cases at and past a
// bound stay small; the shipped program never changes them.
struct Limits {
  std::size_t literal = kMaxLiteral;
  std::size_t line = kMaxLine;
  std::size_t response = kMaxResponse;
};
const Limits& limits();
class ScopedLimits {
 public:
  explicit ScopedLimits(const Limits& l);
  ~ScopedLimits();
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;

 private:
  Limits saved_;
};

// Incremental framing over a growing buffer: call `next` with the whole buffer each time
// more bytes arrived; it remembers how far it got. Fails with "literal too large" for a
// literal past the literal bound, "response too large" when a response would pass the
// response bound, "response line too long" for a line past the line bound.
class Framer {
 public:
  Framer() = default;
  // `next` returns (nullopt) as soon as a literal of at least `out_of_band_from` bytes is
  // announced, so that the caller may take its bytes out of the buffer itself
  // (`take_literal`) instead of growing the buffer by them.
  explicit Framer(std::size_t out_of_band_from) : out_of_band_from_(out_of_band_from) {}
  // The length of the first complete response in `buf`, or nullopt when more bytes are
  // needed.
  std::optional<std::size_t> next(std::span<const std::uint8_t> buf);
  // Literal bytes announced and not yet seen; they begin at `literal_at()` of the buffer.
  std::size_t literal_left() const { return literal_left_; }
  std::size_t literal_at() const { return pos_; }
  // The caller took the announced literal out of band: the buffer now ends at
  // `literal_at()` and framing goes on after the literal.
  void take_literal() {
    out_of_band_ += literal_left_;
    literal_left_ = 0;
    line_start_ = pos_;
  }
  void reset() { *this = Framer(out_of_band_from_); }

 private:
  std::size_t out_of_band_from_ = static_cast<std::size_t>(-1);
  std::size_t pos_ = 0;          // scanned up to here
  std::size_t line_start_ = 0;   // where the current line began
  std::size_t literal_left_ = 0; // literal bytes still to skip
  std::size_t out_of_band_ = 0;  // bytes of this response taken out of the buffer
};

std::optional<std::size_t> frame(std::span<const std::uint8_t> buf);
Response parse_response(std::span<const std::uint8_t> bytes);
// A literal of the response taken out of the buffer: its bytes, and the offset in the
// buffer where they would have stood (right after the "{n}" CR LF that announced them).
struct OutOfBand {
  std::size_t at = 0;
  std::string bytes;
};
// The same, with literals that the reader took out of band (in buffer order); their bytes
// are moved into the values, never copied.
Response parse_response(std::span<const std::uint8_t> bytes, std::vector<OutOfBand>& literals);
inline Response parse_response(std::string_view s) {
  return parse_response(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// An argument as a quoted string: in double quotes, each backslash and double quote escaped.
std::string quoted(std::string_view s);
// Whether `s` can travel as a quoted string (7-bit, no NUL, CR or LF); else it needs a literal.
bool quotable(std::string_view s);

}  // namespace imapsync
