// The record reader over JSON text: decodes straight into records while it parses.
//
// nlohmann::ordered_json keeps the last of two equal keys and forgets where a value stood, so the
// change feed and the queued payloads are read from their text instead of from a parsed
// tree (util/json.h reads records from a tree at the command boundary). Its messages use
// the wording of util/json.h and always end with " at line {L} column {C}", the place
// where reading stopped (1-based line; the column counts bytes of that line, so a value
// read to its end points at its last byte):
//
//   missing field `nextSeq` at line 1 column 42
//   duplicate field `id` at line 1 column 12
//   invalid type: floating point `7.5`, expected i64 at line 1 column 14
//   invalid type: null, expected a boolean at line 3 column 20
//   invalid type: string "x", expected struct DeltaMessage at line 1 column 18
//   invalid length 3, expected struct DeltaResponse with 4 elements at line 1 column 9
//   trailing characters at line 1 column 30
//   EOF while parsing a value at line 1 column 0
//
// A record is read with `TextReader::record`, given its name and its fields in table order.
// It accepts the object form (keys matched exactly, unknown keys skipped whatever their
// value, a repeated key refused) and the array form (values by position; the array may
// end early only where every remaining field has a default; a longer array is refused).
// Nesting is limited to 128 levels ("recursion limit exceeded"), so no input can exhaust
// the stack.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util::json {

// How a record treats an absent field.
enum class Presence {
  Required,  // absent: "missing field"; array form: must be there
  Optional,  // absent or null reads as none; array form: must be there (null allowed)
  Default,   // absent takes the default; array form: may be left out at the end
};

struct Field {
  const char* key;
  Presence presence;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // Reads a record: `read_field(i)` is called with the index of each field present, and
  // must read exactly one value with the accessors below. Fields not seen keep whatever
  // the caller initialised them to (defaults and nones); missing required ones fail.
  void record(const char* name, std::span<const Field> fields, const std::function<void(std::size_t)>& read_field);

  std::string string();                       // a JSON string
  std::optional<std::string> opt_string();    // null or a string
  bool boolean();
  std::int64_t i64();
  // An array whose elements `element()` reads one by one.
  void sequence(const std::function<void()>& element);
  // Any value, kept as nlohmann::ordered_json (objects keep the last of equal keys).
  nlohmann::ordered_json any();
  // Any value, checked and dropped.
  void skip();

  // After the document: only whitespace may follow ("trailing characters").
  void finish();

 private:
  [[noreturn]] void fail_at(std::size_t index, const std::string& message) const;
  [[noreturn]] void fail(const std::string& message) const { fail_at(i_, message); }       // consumed so far
  [[noreturn]] void fail_peek(const std::string& message) const;                           // incl. next byte
  [[noreturn]] void invalid_type(const char* expected);  // describes the value ahead
  void ws();
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void ident(std::string_view rest);
  std::string parse_string();  // the opening quote is next
  struct Number {
    enum Kind { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_number();
  std::string describe_number(const Number& n) const;
  void enter();
  void leave() { --depth_; }
  // Walks the elements of an array whose "[" was consumed: true when one is ahead.
  bool seq_next(bool& first);
  void seq_end();
  // Walks the members of an object whose "{" was consumed, through its "}": `key_read`
  // right after each key, `value` after its ":" (it must read exactly one value).
  void members(const std::function<void(const std::string&)>& key_read,
               const std::function<void(const std::string&)>& value);

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// Reads a whole document with `fn` (which reads one value), then `finish()`.
template <typename Fn>
decltype(auto) read_document(std::string_view text, Fn&& fn) {
  TextReader r(text);
  if constexpr (std::is_void_v<std::invoke_result_t<Fn, TextReader&>>) {
    fn(r);
    r.finish();
  } else {
    auto v = fn(r);
    r.finish();
    return v;
  }
}

}  // namespace util::json
