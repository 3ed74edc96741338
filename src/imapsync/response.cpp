/*
 * Works in two passes over the same bytes. Framer walks line by line and skips literals by their
 * announced length, without looking at tokens; Parser then descends recursively through one
 * finished response and builds the values. Each pass reads the literal header with its own code,
 * so the accepted forms and the ten-digit bound have to stay the same in both. The two share one
 * process-wide set of limits, read without a lock.
 */
#include "imapsync/response.h"
#include "util/json.h"

#include <cctype>
#include <charconv>
#include <cstring>

#include "mailstream/stream.h"
#include "util/error.h"

namespace imapsync {
namespace {

// The casts to unsigned char matter: toupper is undefined for negative values, which bytes from
// 0x80 up would be where char is signed.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ScopedLimits swaps this object in place, so a swap must not overlap with framing or parsing on
// another thread.
Limits& current_limits() {
  static Limits l;
  return l;
}

// The literal size announced at the end of a line (before CR LF): "{n}", "{n+}", "~{n}".
std::optional<std::size_t> literal_at_end(std::span<const std::uint8_t> line) {
  const std::size_t max = limits().literal;
  std::size_t end = line.size();
  if (end == 0 || line[end - 1] != '}') return std::nullopt;
  // Walks backwards from the brace. For "x {12+}", i starts at 6, steps over the plus to 5, then
  // over the digits to 3, where the byte before is the opening brace; n becomes 12.
  std::size_t i = end - 1;
  if (i > 0 && line[i - 1] == '+') --i;
  std::size_t digits_end = i;
  while (i > 0 && std::isdigit(line[i - 1])) --i;
  // No digits or no opening brace means the line merely ends in a brace, which is ordinary text
  // and no error.
  if (i == digits_end || i == 0 || line[i - 1] != '{') return std::nullopt;
  std::size_t n = 0;
  for (std::size_t k = i; k < digits_end; ++k) {
    // Stopping once n has passed the bound keeps the multiplication from overflowing on a long run
    // of digits.
    if (n > max) break;
    n = n * 10 + (line[k] - '0');
  }
  if (n > max || digits_end - i > 10) throw util::Error(util::ErrorKind::TooLarge, "literal too large");
  return n;
}

// Used for one response and then dropped. pos_ is the cursor that all methods share; a failure
// throws and leaves the cursor and counters where they were.
class Parser {
 public:
  explicit Parser(std::span<const std::uint8_t> b, std::vector<OutOfBand>* literals = nullptr)
      : b_(b), literals_(literals) {}

  Response response() {
    Response r;
    const std::size_t first_end = line_end(0);
    // Has to come before the first b_[0]; line_end above copes with an empty buffer.
    if (b_.empty()) fail("empty response");
    if (b_[0] == '+') {
      r.kind = Response::Kind::Continuation;
      pos_ = 1;
      if (peek() == ' ') ++pos_;
      r.text = rest_of_line();
      r.line = r.text;
      return r;
    }
    if (b_[0] == '*') {
      r.kind = Response::Kind::Untagged;
      pos_ = 1;
      expect(' ');
    } else {
      r.kind = Response::Kind::Tagged;
      while (pos_ < b_.size() && b_[pos_] != ' ' && b_[pos_] != '\r' && b_[pos_] != '\n') {
        const unsigned char c = b_[pos_];
        if (c < 0x21 || c > 0x7e || c == '(' || c == ')' || c == '{' || c == '"' || c == '%' || c == '*' || c == '+')
          fail("bad tag");
        ++pos_;
      }
      r.tag.assign(reinterpret_cast<const char*>(b_.data()), pos_);
      if (r.tag.empty()) fail("bad tag");
      expect(' ');
    }
    const std::size_t after_tag = pos_;
    r.line = util::json::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(b_.data()) + after_tag, first_end - after_tag));
    // Reads the leading word ahead to tell status from data. "* OK [UIDNEXT 5] ready" gives status
    // OK, code UIDNEXT and 5, text "ready"; "* 3 EXISTS" has no leading letters and goes on to the
    // data branch.
    const std::size_t word_start = pos_;
    while (pos_ < b_.size() && std::isalpha(b_[pos_])) ++pos_;
    const std::string word(reinterpret_cast<const char*>(b_.data()) + word_start, pos_ - word_start);
    const std::string w = upper(word);
    const bool status = w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
    const bool word_ends = pos_ >= b_.size() || b_[pos_] == ' ' || b_[pos_] == '\r' || b_[pos_] == '\n';
    if (status && word_ends) {
      if (r.kind == Response::Kind::Tagged && w != "OK" && w != "NO" && w != "BAD") fail("bad tagged status");
      r.status = w;
      if (peek() == ' ') ++pos_;
      if (peek() == '[') {
        ++pos_;
        r.code = values(/*in_code=*/true);
        expect(']');
        if (peek() == ' ') ++pos_;
      }
      r.text = rest_of_line();
      return r;
    }
    if (r.kind == Response::Kind::Tagged) fail("bad tagged status");
    // Goes back so that the word just read becomes the first data token.
    pos_ = word_start;
    r.data = values(/*in_code=*/false);
    // Also catches a stray closing parenthesis: values() stops in front of it, and here it counts
    // as trailing bytes.
    end_of_line();
    return r;
  }

 private:
  [[noreturn]] void fail(const std::string& what) { throw util::Error(util::ErrorKind::Unparsable, "unparsable response: " + what); }
  int peek() const { return pos_ < b_.size() ? b_[pos_] : -1; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }
  std::size_t line_end(std::size_t from) const {
    std::size_t i = from;
    while (i < b_.size() && b_[i] != '\r' && b_[i] != '\n') ++i;
    return i;
  }
  std::string rest_of_line() {
    const std::size_t end = line_end(pos_);
    std::string out = util::json::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(b_.data()) + pos_, end - pos_));
    pos_ = end;
    end_of_line();
    return out;
  }
  // CR and LF are each optional, so a line without its ending parses too, but anything after it is
  // refused: one call takes exactly one response.
  void end_of_line() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
    if (pos_ != b_.size()) fail("trailing bytes");
  }
  bool at_line_end() const { return pos_ >= b_.size() || b_[pos_] == '\r' || b_[pos_] == '\n'; }

  // Stops in front of a closing parenthesis or, in a code, a closing bracket, and leaves it for
  // the caller to check and consume. Spaces between tokens are optional, so "a(b)" gives an atom
  // and a list.
  std::vector<Value> values(bool in_code) {
    std::vector<Value> out;
    for (;;) {
      while (peek() == ' ') ++pos_;
      if (at_line_end()) return out;
      const int c = peek();
      if (c == ')' || (in_code && c == ']')) return out;
      out.push_back(value(in_code));
      // The count belongs to the parser, so tokens in nested lists add to the same total.
      if (++count_ > 1000000) fail("too many tokens");
    }
  }

  Value value(bool in_code) {
    Value v;
    const int c = peek();
    if (c == '(') {
      // Each list level costs two nested calls, so this bounds the stack a response can use.
      if (++depth_ > 100) fail("lists nested too deep");
      ++pos_;
      v.kind = Value::Kind::List;
      v.items = values(in_code);
      expect(')');
      --depth_;
      return v;
    }
    if (c == '"') {
      ++pos_;
      v.kind = Value::Kind::String;
      for (;;) {
        const int d = peek();
        if (d < 0 || d == '\r' || d == '\n') fail("unterminated string");
        ++pos_;
        if (d == '"') break;
        // Whatever follows a backslash is taken as it is, except a line end.
        if (d == '\\') {
          const int e = peek();
          if (e < 0 || e == '\r' || e == '\n') fail("unterminated string");
          ++pos_;
          v.text += static_cast<char>(e);
          continue;
        }
        v.text += static_cast<char>(d);
      }
      return v;
    }
    if (c == '{' || (c == '~' && pos_ + 1 < b_.size() && b_[pos_ + 1] == '{')) {
      if (c == '~') ++pos_;
      ++pos_;
      std::size_t n = 0;
      std::size_t digits = 0;
      while (peek() >= '0' && peek() <= '9') {
        // Ten digits fit a 64-bit size, so n can't wrap before it is compared below.
        if (++digits > 10) throw util::Error(util::ErrorKind::TooLarge, "literal too large");
        n = n * 10 + static_cast<std::size_t>(peek() - '0');
        ++pos_;
      }
      if (digits == 0) fail("bad literal");
      if (peek() == '+') ++pos_;
      expect('}');
      if (peek() == '\r') ++pos_;
      expect('\n');
      v.kind = Value::Kind::String;
      // The bytes are not in the buffer, so pos_ stays put. In "* 1 FETCH (BODY[] {5}" CR LF ")",
      // pos_ is 23 after the LF; an entry with at 23 supplies the five bytes and parsing resumes
      // at the parenthesis, also at 23.
      if (literals_ && next_literal_ < literals_->size() && (*literals_)[next_literal_].at == pos_) {
        auto& taken = (*literals_)[next_literal_++];
        if (taken.bytes.size() != n) fail("literal past the end");
        v.text = std::move(taken.bytes);
        return v;
      }
      if (n > limits().literal || n > b_.size() - pos_) fail("literal past the end");
      v.text.assign(reinterpret_cast<const char*>(b_.data()) + pos_, n);
      pos_ += n;
      return v;
    }
    // An atom; a bracketed section inside it (BODY[HEADER.FIELDS (FROM)]) belongs to it.
    const std::size_t start = pos_;
    while (!at_line_end()) {
      const int d = peek();
      if (d == ' ' || d == '(' || d == ')' || d == '"') break;
      if (d == ']' && in_code) break;
      // Spaces and parentheses inside the brackets don't end the atom. The inner loop stops on the
      // matching bracket, and the increment below steps over it. In a code, an opening bracket is
      // a plain character.
      if (d == '[' && !in_code) {
        int nest = 0;
        while (!at_line_end()) {
          if (b_[pos_] == '[') ++nest;
          if (b_[pos_] == ']' && --nest == 0) break;
          ++pos_;
        }
        if (peek() != ']') fail("unterminated section");
      }
      ++pos_;
    }
    if (pos_ == start) fail("unexpected character");
    v.text.assign(reinterpret_cast<const char*>(b_.data()) + start, pos_ - start);
    // Only a bare atom turns into NIL; a quoted "NIL" has returned above as a string.
    if (ieq(v.text, "NIL")) {
      v.kind = Value::Kind::Nil;
      v.text.clear();
    }
    return v;
  }

  std::span<const std::uint8_t> b_;
  std::vector<OutOfBand>* literals_ = nullptr;
  // Advances only on a match, so the entries must be in buffer order.
  std::size_t next_literal_ = 0;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

const Limits& limits() { return current_limits(); }
// Saves the limits before replacing them; nested scopes must therefore end in reverse order.
ScopedLimits::ScopedLimits(const Limits& l) : saved_(current_limits()) { current_limits() = l; }
ScopedLimits::~ScopedLimits() { current_limits() = saved_; }

bool Value::is_atom(std::string_view word) const { return kind == Kind::Atom && ieq(text, word); }

// The whole text must be digits that fit 32 bits: "12a" and "4294967296" give no value, nor does a
// quoted "12".
std::optional<std::uint32_t> Value::number() const {
  if (kind != Kind::Atom || text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// Offsets count from the start of buf. After a length is returned they begin again at 0, so the
// next call needs a buffer that starts with the following response. For "* 1 X {3}" CR LF "abc" CR
// LF, the first line ends at 11, the literal at 14 and the response at 16.
std::optional<std::size_t> Framer::next(std::span<const std::uint8_t> buf) {
  const Limits& lim = limits();
  while (pos_ < buf.size()) {
    if (literal_left_ > 0) {
      // Repeats this answer until the caller calls take_literal, however much the buffer grows.
      if (literal_left_ >= out_of_band_from_) return std::nullopt;
      const std::size_t take = std::min(literal_left_, buf.size() - pos_);
      pos_ += take;
      literal_left_ -= take;
      line_start_ = pos_;
      continue;
    }
    // Looks no further than one byte past the line bound. With a bound of 10 and 4 bytes already
    // scanned, it searches 7 more; without an LF among them the line is at 11 and refused.
    const std::size_t scan = std::min(buf.size() - pos_, lim.line - std::min(lim.line, pos_ - line_start_) + 1);
    const std::uint8_t* nl = static_cast<const std::uint8_t*>(memchr(buf.data() + pos_, '\n', scan));
    if (!nl) {
      pos_ += scan;
      if (pos_ - line_start_ > lim.line) throw util::Error(util::ErrorKind::TooLarge, "response line too long");
      if (pos_ + out_of_band_ > lim.response) throw util::Error(util::ErrorKind::TooLarge, "response too large");
      if (pos_ < buf.size()) continue;
      return std::nullopt;
    }
    const std::size_t lf = static_cast<std::size_t>(nl - buf.data());
    if (lf - line_start_ > lim.line) throw util::Error(util::ErrorKind::TooLarge, "response line too long");
    std::size_t content_end = lf;
    if (content_end > line_start_ && buf[content_end - 1] == '\r') --content_end;
    pos_ = lf + 1;
    // Also keeps the subtraction in the literal check below from wrapping.
    if (pos_ + out_of_band_ > lim.response) throw util::Error(util::ErrorKind::TooLarge, "response too large");
    auto literal = literal_at_end(buf.subspan(line_start_, content_end - line_start_));
    if (literal) {
      // The whole literal counts against the response before any of it is read.
      if (*literal > lim.response - (pos_ + out_of_band_)) throw util::Error(util::ErrorKind::TooLarge, "response too large");
      literal_left_ = *literal;
      line_start_ = pos_;
      if (literal_left_ > 0 && literal_left_ >= out_of_band_from_) return std::nullopt;
      continue;
    }
    const std::size_t total = pos_;
    reset();
    return total;
  }
  return std::nullopt;
}

std::optional<std::size_t> frame(std::span<const std::uint8_t> buf) {
  Framer f;
  return f.next(buf);
}

Response parse_response(std::span<const std::uint8_t> bytes) { return Parser(bytes).response(); }

Response parse_response(std::span<const std::uint8_t> bytes, std::vector<OutOfBand>& literals) {
  return Parser(bytes, &literals).response();
}

// Escapes only; CR, LF and NUL pass unchanged, so ask quotable first.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An empty string passes. The unsigned loop variable is needed for the 0x80 comparison to work
// where char is signed.
bool quotable(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  return true;
}

}  // namespace imapsync
