/*
 * Pulls typed values straight out of JSON text by moving one cursor, i_, forward, so a record can
 * be filled without first building a tree of the whole text. Callers ask for the shape they
 * expect; the method looks at the next byte, consumes the value and leaves the cursor just past
 * it, or throws util::Error with the position where reading stopped. Arrays and objects hand each
 * element or member to a callback, which must consume exactly one value before control returns.
 * The depth counter is shared by all nested calls, so enter and leave have to stay paired. Finish
 * comes last, once the outermost value has been read.
 */
#include "util/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/error.h"
#include "util/json.h"
#include "util/utf8.h"

namespace util::json {

namespace {

// Takes an int because peek answers -1 at the end of the text, which then simply counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void TextReader::fail_at(std::size_t index, const std::string& message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  throw util::Error(message + " at line " + std::to_string(line) + " column " + std::to_string(index - line_start));
}

// For a byte that was looked at but not consumed: adding one makes the position include it. At the
// end of the text there is no such byte, so the index is held to the text's size.
void TextReader::fail_peek(const std::string& message) const { fail_at(std::min(s_.size(), i_ + 1), message); }

void TextReader::ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
}

void TextReader::enter() {
  // The 128th open container still passes and the 129th fails. Since any() recurses once per
  // level, this also bounds its use of the stack.
  if (++depth_ > kMaxDepth) fail_peek("recursion limit exceeded");
}

// The caller has already consumed the first letter, so "null" arrives here as "ull". What follows
// the word is not looked at; the surrounding reader meets it next.
void TextReader::ident(std::string_view rest) {
  for (char want : rest) {
    if (i_ >= s_.size()) fail("EOF while parsing a value");
    char c = s_[i_++];
    if (c != want) fail("expected ident");
  }
}

// The cursor must stand on the opening quote, which is skipped unchecked; on return it is past the
// closing one.
std::string TextReader::parse_string() {
  ++i_;  // the opening quote
  std::string out;
  for (;;) {
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '"') return out;
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i_ >= s_.size()) fail("EOF while parsing a string");
    char e = s_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) fail("EOF while parsing a string");
            int h = hex_value(static_cast<unsigned char>(s_[i_++]));
            if (h < 0) fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            if (i_ >= s_.size()) fail("EOF while parsing a string");
            fail("unexpected end of hex escape");
          }
          i_ += 2;
          std::uint32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        util::append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
  }
}

// Checks the JSON grammar by hand before converting, because strtod alone would also take forms
// JSON forbids, such as hexadecimal or "inf". The result's kind follows the spelling: 5 is U64, -5
// is I64, and 5.0 or 5e0 is F64.
TextReader::Number TextReader::parse_number() {
  std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++i_;
  }
  if (peek() == '0') {
    ++i_;
    // A leading zero must stand alone: 0 and 0.5 pass, 01 does not.
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++i_;
  } else {
    fail_peek("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    ++i_;
    if (!is_digit(peek())) fail_peek("invalid number");
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!is_digit(peek())) fail_peek("invalid number");
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  std::string_view text = s_.substr(start, i_ - start);
  Number n{Number::F64};
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      // An integer too large for 64 bits is no error here: it drops through to the double
      // conversion, so 18446744073709551616 comes out as F64.
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        n.kind = Number::I64;
        n.i = v;
        return n;
      }
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        n.kind = Number::U64;
        n.u = v;
        return n;
      }
    }
  }
  // strtod needs a terminating NUL, which a view into the middle of the text does not have.
  std::string copy(text);
  n.f = std::strtod(copy.c_str(), nullptr);
  // 1e400 overflows to infinity and is refused, while 1e-400 merely underflows and is kept.
  if (!std::isfinite(n.f)) fail("number out of range");
  return n;
}

std::string TextReader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::U64:
      return describe(Json(n.u));
    case Number::I64:
      return describe(Json(n.i));
    default: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, n.f);
      std::string t(buf, r.ptr);
      // The shortest form of 1.0 is "1", which would read like an integer in the message, so ".0"
      // is added; 1e+20 already shows what it is.
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      return "floating point `" + t + "`";
    }
  }
}

// Does not return; callers such as boolean() end on this call without a return value. A scalar is
// consumed whole before it is described, so a malformed one reports its syntax error instead of a
// type error. An array or object is only named, with its contents left unread.
void TextReader::invalid_type(const char* expected) {
  std::string what;
  int c = peek();
  switch (c) {
    case 'n':
      ++i_;
      ident("ull");
      what = describe(Json(nullptr));
      break;
    case 't':
      ++i_;
      ident("rue");
      what = describe(Json(true));
      break;
    case 'f':
      ++i_;
      ident("alse");
      what = describe(Json(false));
      break;
    case '"':
      what = describe(Json(parse_string()));
      break;
    case '[':
      what = describe(Json::array());
      break;
    case '{':
      what = describe(Json::object());
      break;
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        what = describe_number(parse_number());
        break;
      }
      fail_peek("expected value");
  }
  fail(invalid_type_text(what, expected));
}

// True leaves the cursor on the first byte of the next element; false leaves it on the closing
// bracket for seq_end to consume. The caller starts with first set to true, and it is cleared here
// so that later elements need a comma.
bool TextReader::seq_next(bool& first) {
  ws();
  int c = peek();
  if (c == ']') return false;
  if (c == -1) fail_peek("EOF while parsing a list");
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    ++i_;
    ws();
    c = peek();
  }
  first = false;
  if (c == ']') fail_peek("trailing comma");
  if (c == -1) fail_peek("EOF while parsing a value");
  return true;
}

void TextReader::seq_end() {
  ws();
  int c = peek();
  if (c == ']') {
    ++i_;
    return;
  }
  // Reached when a caller stops before the array does, as a record with two fields does when given
  // three values.
  if (c == ',') {
    ++i_;
    ws();
    if (peek() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == -1) fail_peek("EOF while parsing a list");
  fail_peek("expected `,` or `]`");
}

// The caller has consumed the opening brace. key_read runs before the colon is checked, so it can
// refuse a key before its value is touched; value then starts right after the colon and must
// consume the whole value, or the next round fails on what remains.
void TextReader::members(const std::function<void(const std::string&)>& key_read,
                         const std::function<void(const std::string&)>& value) {
  enter();
  bool first = true;
  for (;;) {
    ws();
    int c = peek();
    if (c == '}') break;
    if (c == -1) fail_peek("EOF while parsing an object");
    if (!first) {
      if (c != ',') fail_peek("expected `,` or `}`");
      ++i_;
      ws();
      c = peek();
      if (c == '}') fail_peek("trailing comma");
    }
    first = false;
    if (c == -1) fail_peek("EOF while parsing a value");
    if (c != '"') fail_peek("key must be a string");
    std::string key = parse_string();
    key_read(key);
    ws();
    if (peek() == -1) fail_peek("EOF while parsing an object");
    if (peek() != ':') fail_peek("expected `:`");
    ++i_;
    value(key);
  }
  ++i_;  // "}"
  leave();
}

void TextReader::record(const char* name, std::span<const Field> fields,
                        const std::function<void(std::size_t)>& read_field) {
  ws();
  int c = peek();
  if (c == '{') {
    ++i_;
    std::vector<bool> seen(fields.size(), false);
    std::size_t idx = 0;
    members(
        [&](const std::string& key) {
          // fields.size() stands for a key that is not listed. The value callback, which runs next
          // for the same member, picks up idx from here.
          idx = fields.size();
          for (std::size_t k = 0; k < fields.size(); ++k)
            if (key == fields[k].key) idx = k;
          // Only listed keys are checked for repeats; an unlisted key may come twice, and both
          // values are skipped.
          if (idx < fields.size() && seen[idx]) {
            ws();
            fail(duplicate_field_text(key));
          }
        },
        [&](const std::string&) {
          if (idx < fields.size()) {
            seen[idx] = true;
            read_field(idx);
          } else {
            skip();
          }
        });
    // Reports the first missing field in table order. For other absent fields read_field is not
    // called, so the caller's starting value stays.
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (!seen[k] && fields[k].presence == Presence::Required)
        fail(missing_field_text(fields[k].key));
    return;
  }
  if (c == '[') {
    ++i_;
    enter();
    bool first = true;
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (seq_next(first)) {
        // Fields are matched by position alone, so reordering the table changes what an array
        // means.
        read_field(k);
      } else if (fields[k].presence != Presence::Default) {
        // An array is stricter than an object: only Default fields may be left off its end.
        // Consuming the bracket first lets a syntax error there win. With two of three values the
        // message says length 2, the position of the first field lacking one.
        seq_end();
        fail(record_length_text(name, k, fields.size()));
      }
    }
    seq_end();
    leave();
    return;
  }
  invalid_type((std::string("struct ") + name).c_str());
}

std::string TextReader::string() {
  ws();
  if (peek() != '"') invalid_type("a string");
  return parse_string();
}

std::optional<std::string> TextReader::opt_string() {
  ws();
  // An n commits to null, so "nope" fails as a bad word, not as a wrong type.
  if (peek() == 'n') {
    ++i_;
    ident("ull");
    return std::nullopt;
  }
  return string();
}

bool TextReader::boolean() {
  ws();
  if (peek() == 't') {
    ++i_;
    ident("rue");
    return true;
  }
  if (peek() == 'f') {
    ++i_;
    ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

std::int64_t TextReader::i64() {
  ws();
  int c = peek();
  if (c != '-' && !is_digit(c)) invalid_type("i64");
  Number n = parse_number();
  if (n.kind == Number::I64) return n.i;
  if (n.kind == Number::U64) {
    // 9223372036854775807 passes and one more is an invalid value. An integer outside the 64-bit
    // range arrives as F64 and so is reported below as an invalid type.
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(invalid_value_text(describe_number(n), "i64"));
    return static_cast<std::int64_t>(n.u);
  }
  fail(invalid_type_text(describe_number(n), "i64"));
}

void TextReader::sequence(const std::function<void()>& element) {
  ws();
  if (peek() != '[') invalid_type("a sequence");
  ++i_;
  enter();
  bool first = true;
  while (seq_next(first)) element();
  seq_end();
  leave();
}

nlohmann::ordered_json TextReader::any() {
  ws();
  int c = peek();
  switch (c) {
    case 'n':
      ++i_;
      ident("ull");
      return nullptr;
    case 't':
      ++i_;
      ident("rue");
      return true;
    case 'f':
      ++i_;
      ident("alse");
      return false;
    case '"':
      return parse_string();
    case '[': {
      ++i_;
      enter();
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      bool first = true;
      while (seq_next(first)) arr.push_back(any());
      seq_end();
      leave();
      return arr;
    }
    case '{': {
      ++i_;
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      // A repeated key is accepted and the later value replaces the earlier one: {"a":1,"a":2}
      // gives 2.
      members([](const std::string&) {}, [&](const std::string& key) { obj[key] = any(); });
      return obj;
    }
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        Number n = parse_number();
        if (n.kind == Number::U64) return n.u;
        if (n.kind == Number::I64) return n.i;
        return n.f;
      }
      fail_peek("expected value");
  }
}

// The value is built and dropped, so ignored members still have to be well-formed and still count
// towards the nesting limit.
void TextReader::skip() { (void)any(); }

// Without this call, text after the value goes unnoticed: for "1 2", i64() returns 1 and only this
// check refuses the 2.
void TextReader::finish() {
  ws();
  if (i_ < s_.size()) fail_peek("trailing characters");
}

}  // namespace util::json
