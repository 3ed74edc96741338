#include "util/json.h"

#include <cstring>
#include <set>

#include "util/utf8.h"

namespace util::json {

namespace {
constexpr std::size_t kQuotedChars = 64;
}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string: {
      // A peer's string can be any size: the text quotes its first kQuotedChars characters
      // and marks the cut, so an error never carries (or copies) the whole value.
      const auto& s = v.get_ref<const std::string&>();
      std::size_t chars = 0;
      std::size_t cut = s.size();
      for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == kQuotedChars) {
          cut = i;
          break;
        }
      }
      if (cut == s.size()) return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
      std::string quoted = Json(s.substr(0, cut)).dump(-1, ' ', false, Json::error_handler_t::replace);
      quoted.insert(quoted.size() - 1, "\u2026");
      return "string " + quoted;
    }
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string missing_field_text(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string record_length_text(std::string_view record, std::size_t at, std::size_t fields) {
  return "invalid length " + std::to_string(at) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

void type_error(const Json& v, const char* expected) { throw Error(invalid_type_text(describe(v), expected)); }

void value_error(const Json& v, const char* expected) { throw Error(invalid_value_text(describe(v), expected)); }

void record_type_error(const Json& v, std::string_view record) {
  throw Error(invalid_type_text(describe(v), "struct " + std::string(record)));
}

std::size_t Object::position(const char* key) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (std::strcmp(fields_[i], key) == 0) return i;
  }
  // A record read a key it does not list: its field table and its reader disagree.
  throw Error("record " + std::string(record_) + " reads the undeclared field `" + key + "`");
}

void Object::short_sequence(const char* key) const {
  throw Error(record_length_text(record_, position(key), fields_.size()));
}

void check_sequence_end(const Json& array, std::size_t fields) {
  if (array.size() > fields) {
    throw Error("invalid length " + std::to_string(array.size()) + ", expected fewer elements in array");
  }
}

const char* int_name(bool is_signed, int bits) {
  switch (bits) {
    case 8:
      return is_signed ? "i8" : "u8";
    case 16:
      return is_signed ? "i16" : "u16";
    case 32:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

namespace {

std::string parse_failure_text(const Json::exception& e) {
  // The parser's own message names the library's exception id, the line and column, and
  // quotes the token it stopped in ("; last read: '...'", "number overflow parsing '...'").
  // Bodies come from peers and a token may be a session id or a secret, so only the fixed
  // words are kept: "parse error: syntax error while parsing value - invalid literal".
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out;
  if (what.starts_with("parse error")) {
    // "parse error at line L, column C: {reason}"; the position is fixed words and digits.
    auto colon = what.find(": ");
    out = "parse error";
    if (colon != std::string_view::npos) {
      std::string_view reason = what.substr(colon + 2);
      reason = reason.substr(0, reason.find("; last read: '"));
      out += ": ";
      out += reason;
    }
  } else {
    out = std::string(what.substr(0, what.find(" parsing '")));  // "number overflow"
  }
  return out;
}

// Deeper nesting is refused before parsing: copying, comparing or writing out a value
// recurses once per level, and a peer's answer nested a hundred thousand levels deep would
// overflow the stack of whoever touches it next. The record reader over text allows as many.
// One pass over the bytes (strings skipped), so the parse itself stays the library's fast
// one: its callback form scans a container's members again at the end of each object.

void check_depth(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // To the closing quote: the next one after an even run of backslashes (the run stops
      // at the opening quote at the latest). An unclosed string is the parser's to refuse.
      for (;;) {
        const void* q = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
        if (!q) return;
        i = std::size_t(static_cast<const char*>(q) - text.data());
        std::size_t run = 0;
        while (text[i - 1 - run] == '\\') ++run;
        if (run % 2 == 0) break;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) throw Error("recursion limit exceeded");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

Json parse(std::string_view text) {
  check_depth(text);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {  // parse_error, and out_of_range for a number like 1e400
    throw Error(parse_failure_text(e));
  }
}

namespace {

// The library's plain tree builder, told of each object's keys on the way: one frame per
// open object or array; an object's frame holds the keys seen so far and the current one,
// which names the member the next nested value belongs to. (The library's callback form
// would do as well, but it scans the members of the container around each object again
// at that object's end, and a message listing 20,000 records took seconds.)
class RepeatNoter : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  RepeatNoter(Json& root, std::vector<Repeat>& repeats) : Base(root, /*allow_exceptions=*/true), repeats_(repeats) {}

  bool start_object(std::size_t n) {
    open_.push_back({true, {}, {}});
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    open_.push_back({false, {}, {}});
    return Base::start_array(n);
  }
  bool end_object() {
    if (!open_.empty()) open_.pop_back();
    return Base::end_object();
  }
  bool end_array() {
    if (!open_.empty()) open_.pop_back();
    return Base::end_array();
  }
  bool key(Json::string_t& k) {
    if (!open_.empty() && open_.back().object) {
      Frame& top = open_.back();
      top.current = k;
      if (!top.keys.insert(top.current).second) {
        Repeat r{{}, top.current};
        for (std::size_t i = 0; i + 1 < open_.size(); ++i)
          if (open_[i].object) r.path.push_back(open_[i].current);
        repeats_.push_back(std::move(r));
      }
    }
    return Base::key(k);
  }

 private:
  struct Frame {
    bool object;
    std::set<std::string, std::less<>> keys;
    std::string current;
  };
  std::vector<Frame> open_;
  std::vector<Repeat>& repeats_;
};

}  // namespace

// The page's messages keep any nesting (they are not a peer's).
Json parse_noting_repeats(std::string_view text, std::vector<Repeat>& repeats) {
  Json root;
  RepeatNoter noter(root, repeats);
  try {
    Json::sax_parse(text.begin(), text.end(), &noter);
  } catch (const Json::exception& e) {
    throw Error(parse_failure_text(e));
  }
  return root;
}

Json parse_unique(std::string_view text) {
  check_depth(text);
  std::vector<Repeat> repeats;
  Json v = parse_noting_repeats(text, repeats);
  if (!repeats.empty()) throw Error(duplicate_field_text(repeats.front().key));
  return v;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    char32_t cp;
    if (const std::size_t len = decode_utf8_at(s, i, cp)) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    // Skip the maximal invalid prefix: the lead byte and any continuation bytes that fit.
    const std::size_t len = utf8_lead_length(p[i]);
    std::size_t skip = 1;
    if (len != 0) {
      while (skip < len && i + skip < n && (p[i + skip] & 0xC0) == 0x80) ++skip;
      if (skip == len) skip = 1;  // complete but invalid value: replace byte by byte
    }
    i += skip;
  }
  return out;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace util::json
