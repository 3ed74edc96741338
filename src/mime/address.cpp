#include "mime/address.h"

#include <string_view>

namespace mime {

nlohmann::ordered_json addrs_json(const std::vector<Addr>& addrs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : addrs) {
    out.push_back({{"email", a.email}, {"name", a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr)}});
  }
  return out;
}

namespace {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF), the form the JSON writer copies unchanged.
bool well_formed_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

// Appends `s` as a JSON string exactly as the compact dump without ASCII escaping writes it
// (invalid UTF-8 replaced by U+FFFD): written here directly, since a header fetch writes
// thousands of rows and building a JSON tree for each was a good part of its time.
void append_json_string(std::string& out, std::string_view s) {
  if (!well_formed_utf8(s)) {
    // The replacement of invalid sequences is the dump's own.
    out += nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_addr(std::string& out, std::string_view email, const std::optional<std::string>& name) {
  out += "{\"email\":";
  append_json_string(out, email);
  out += ",\"name\":";
  if (name) {
    append_json_string(out, *name);
  } else {
    out += "null";
  }
  out.push_back('}');
}

void append_addrs(std::string& out, const std::vector<Addr>& addrs) {
  out.push_back('[');
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i) out.push_back(',');
    append_addr(out, addrs[i].email, addrs[i].name);
  }
  out.push_back(']');
}

}  // namespace

std::string headers_json(const std::string& from_email, const std::optional<std::string>& from_name,
                         const std::vector<Addr>& to, const std::vector<Addr>& cc, const std::string& subject) {
  // Written in alphabetical key order, the order the rows use.
  std::string out;
  out.reserve(64 + from_email.size() + subject.size() + (to.size() + cc.size()) * 48);
  out += "{\"cc\":";
  append_addrs(out, cc);
  out += ",\"from\":[";
  append_addr(out, from_email, from_name);
  out += "],\"subject\":";
  append_json_string(out, subject);
  out += ",\"to\":";
  append_addrs(out, to);
  out.push_back('}');
  return out;
}

}  // namespace mime
