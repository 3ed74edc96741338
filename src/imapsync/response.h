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

// Incremental framing over a growing buffer: call `next` with the whole buffer each time
// more bytes arrived; it remembers how far it got.
class Framer {
 public:
  // The length of the first complete response in `buf`, or nullopt when more bytes are
  // needed. Fails on an oversized line or literal.
  std::optional<std::size_t> next(std::span<const std::uint8_t> buf);
  void reset() { *this = Framer(); }

 private:
  std::size_t pos_ = 0;          // scanned up to here
  std::size_t line_start_ = 0;   // where the current line began
  std::size_t literal_left_ = 0; // literal bytes still to skip
};

std::optional<std::size_t> frame(std::span<const std::uint8_t> buf);
Response parse_response(std::span<const std::uint8_t> bytes);
inline Response parse_response(std::string_view s) {
  return parse_response(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// An argument as a quoted string: in double quotes, each backslash and double quote escaped.
std::string quoted(std::string_view s);
// Whether `s` can travel as a quoted string (7-bit, no NUL, CR or LF); else it needs a literal.
bool quotable(std::string_view s);

}  // namespace imapsync
