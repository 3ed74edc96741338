// JSON at the command boundary, over nlohmann::ordered_json.
//
// `read<T>(value)` converts a JSON value to T or throws util::Error with the reader's
// message, worded the same everywhere:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `-1`, expected u64
//   missing field `name`
// Supported T: std::string, bool, the fixed-width integers, double, std::optional<U>
// (null or absent gives no value), std::vector<U>, nlohmann::ordered_json itself, and record types
// that provide `static T from_json(const util::json::Object&)`.
//
// Records write their fields with `Object::get<U>("camelKey")`, which prefixes nothing; the
// dispatcher adds "invalid args `k` for command `c`: " around the reason.
//
// A record may also name itself and list its fields in declaration order:
//   static constexpr const char* json_name = "StructureFolder";
//   static constexpr std::array<const char*, 3> json_fields{"id", "name", "parentId"};
// A named record given as anything but an object answers
//   invalid type: string "x", expected struct StructureFolder
// and one that lists its fields is read from a JSON array of its values in that order too:
// element i stands for field i. A short array fails at the first required field it lacks
// ("invalid length 2, expected struct StructureFolder with 3 elements", the number being
// that field's position); a field read with a default (`get_or`, or only when `find` has
// it) may be left off the end; a longer array fails with
// "invalid length 4, expected fewer elements in array" once its fields have been read.
// Records without `json_name` keep the plain map reader ("expected a map").
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"

namespace util::json {

using Json = nlohmann::ordered_json;

// The deepest nesting a peer's text may have, for the value parser and the record reader
// alike: deeper, copying or writing out a value would recurse past what a stack holds.
inline constexpr int kMaxDepth = 128;

// Describes a JSON value the way the reader's messages do: `string "x"`, `integer `5``...
std::string describe(const Json& v);

// The readers' wording, one place for the tree reader here and the text reader
// (util/json_reader.h), which adds where reading stopped.
// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value_text(std::string_view found, std::string_view expected);
// "missing field `{key}`"
std::string missing_field_text(std::string_view key);
// "duplicate field `{key}`"
std::string duplicate_field_text(std::string_view key);
// "invalid length {at}, expected struct {record} with {fields} elements" ("element" for one)
std::string record_length_text(std::string_view record, std::size_t at, std::size_t fields);

[[noreturn]] void type_error(const Json& v, const char* expected);
[[noreturn]] void value_error(const Json& v, const char* expected);

template <typename T>
struct Reader;

template <typename T>
T read(const Json& v) {
  return Reader<T>::read(v);
}

// Read access to the members of a JSON object, or to the values of a record given as an
// array in field order (then a key stands for its position among `fields`).
class Object {
 public:
  explicit Object(const Json& v) : v_(v) {
    if (!v.is_object()) type_error(v, "a map");
  }
  Object(const Json& array, std::string_view record, std::span<const char* const> fields)
      : v_(array), record_(record), fields_(fields), sequence_(true) {}

  const Json* find(const char* key) const {
    if (sequence_) {
      const std::size_t at = position(key);
      return at < v_.size() ? &v_[at] : nullptr;
    }
    auto it = v_.find(key);
    return it == v_.end() ? nullptr : &*it;
  }
  // Required member (an std::optional<U> member may be absent from an object; an array must
  // reach every field read this way).
  template <typename T>
  T get(const char* key) const {
    const Json* m = find(key);
    if (!m) {
      if (sequence_) short_sequence(key);
      if constexpr (is_optional<T>::value) {
        return std::nullopt;
      } else {
        throw Error(missing_field_text(key));
      }
    }
    return read<T>(*m);
  }
  // Member with a default when absent or null.
  template <typename T>
  T get_or(const char* key, T fallback) const {
    const Json* m = find(key);
    if (!m || m->is_null()) return fallback;
    return read<T>(*m);
  }
  const Json& json() const { return v_; }

 private:
  template <typename U>
  struct is_optional : std::false_type {};
  template <typename U>
  struct is_optional<std::optional<U>> : std::true_type {};
  std::size_t position(const char* key) const;
  [[noreturn]] void short_sequence(const char* key) const;

  const Json& v_;
  std::string_view record_;
  std::span<const char* const> fields_;
  bool sequence_ = false;
};

template <>
struct Reader<Json> {
  static Json read(const Json& v) { return v; }
};

template <>
struct Reader<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) type_error(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct Reader<bool> {
  static bool read(const Json& v) {
    if (!v.is_boolean()) type_error(v, "a boolean");
    return v.get<bool>();
  }
};

template <>
struct Reader<double> {
  static double read(const Json& v) {
    if (!v.is_number()) type_error(v, "f64");
    return v.get<double>();
  }
};

const char* int_name(bool is_signed, int bits);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static T read(const Json& v) {
    const char* name = int_name(std::is_signed_v<T>, int(sizeof(T) * 8));
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) value_error(v, name);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0) value_error(v, name);
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          value_error(v, name);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          value_error(v, name);
      }
      return static_cast<T>(i);
    }
    type_error(v, name);
  }
};

template <typename U>
struct Reader<std::optional<U>> {
  static std::optional<U> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Reader<U>::read(v);
  }
};

template <typename U>
struct Reader<std::vector<U>> {
  static std::vector<U> read(const Json& v) {
    if (!v.is_array()) type_error(v, "a sequence");
    std::vector<U> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Reader<U>::read(e));
    return out;
  }
};

template <typename T>
concept JsonRecord = requires(const Object& o) {
  { T::from_json(o) } -> std::same_as<T>;
};

// A record that names itself for the reader's messages.
template <typename T>
concept NamedJsonRecord = JsonRecord<T> && requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
};

// A named record that can also be given as an array of its values in field order.
template <typename T>
concept SequenceJsonRecord = NamedJsonRecord<T> && requires {
  { std::span<const char* const>(T::json_fields) };
};

// "invalid type: <found>, expected struct <name>".
[[noreturn]] void record_type_error(const Json& v, std::string_view record);
// Fails when the array holds more values than the record has fields.
void check_sequence_end(const Json& array, std::size_t fields);

template <JsonRecord T>
struct Reader<T> {
  static T read(const Json& v) {
    if constexpr (NamedJsonRecord<T>) {
      if (v.is_object()) return T::from_json(Object(v));
      if constexpr (SequenceJsonRecord<T>) {
        if (v.is_array()) {
          const std::span<const char* const> fields(T::json_fields);
          T out = T::from_json(Object(v, T::json_name, fields));
          check_sequence_end(v, fields.size());
          return out;
        }
      }
      record_type_error(v, T::json_name);
    } else {
      return T::from_json(Object(v));
    }
  }
};

// Parses text as JSON; throws util::Error with the parser's message for any text that is
// no JSON the reader keeps (a number too large for a double such as 1e400 included). The
// message is the parser's fixed words only ("parse error: syntax error while parsing value
// - invalid literal", "number overflow"): nothing of the text, no line or column. Nesting
// past 128 levels fails with "recursion limit exceeded". An object with a key given twice
// keeps one of the values.
Json parse(std::string_view text);

// Parses text as JSON and refuses a key given twice in one object, at any depth:
// "duplicate field `k`" for the first repeat in document order (the same key in two
// different objects is fine). Text that is no JSON, or nested too deep, fails as `parse` does first.
Json parse_unique(std::string_view text);

// A key given twice in one object: the member keys leading to that object from the root
// (array positions left out) and the repeated key.
struct Repeat {
  std::vector<std::string> path;
  std::string key;
};
// Parses like `parse` (one value kept per repeated key, no limit on nesting: the page's
// messages) and appends every repeat to `repeats` in document order, for callers that
// refuse only the parts they read.
Json parse_noting_repeats(std::string_view text, std::vector<Repeat>& repeats);

// Replaces invalid UTF-8 sequences with U+FFFD, so any bytes can become a JSON string.
std::string lossy_utf8(std::string_view bytes);

// Serialises for the page: invalid UTF-8 in strings is replaced, never an exception.
std::string dump(const Json& v);

}  // namespace util::json
