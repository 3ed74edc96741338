#include "ipc/message.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/digest.h"
#include "util/error.h"
#include "util/json.h"
#include "util/secret_buffer.h"
#include "util/utf8.h"

namespace ipc {
namespace {

// The bytes that one ASCII byte takes inside a JSON string: 1 as it is, 2 for the short
// escapes, 6 for \u00xx (the other control characters); 0 for the bytes from 0x80 on.
constexpr std::array<std::uint8_t, 256> kWidth = [] {
  std::array<std::uint8_t, 256> w{};
  for (int c = 0x20; c < 0x80; ++c) w[c] = 1;
  for (int c = 0; c < 0x20; ++c) w[c] = 6;
  for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'}) w[c] = 2;
  return w;
}();

// The length of the sequence that `lead` begins in valid UTF-8.
std::size_t sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2; }

char* put_unit(char* out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  std::memcpy(out, e, 6);
  return out + 6;
}

// Writes the JSON text of the `n` bytes of valid UTF-8 at `p`, quotes included, at `out`,
// which has room for the length counted before.
void write_string(char* out, const unsigned char* p, std::size_t n) {
  *out++ = '"';
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (kWidth[c] == 1) {
      std::size_t end = i + 1;
      while (end < n && kWidth[p[end]] == 1) ++end;
      std::memcpy(out, p + i, end - i);
      out += end - i;
      i = end;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t len = sequence_length(c);
      std::uint32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3f);
      if (cp < 0x10000) {
        out = put_unit(out, cp);
      } else {
        cp -= 0x10000;
        out = put_unit(out, 0xd800 + (cp >> 10));
        out = put_unit(out, 0xdc00 + (cp & 0x3ff));
      }
      i += len;
      continue;
    }
    char short_escape = 0;
    switch (c) {
      case '"': short_escape = '"'; break;
      case '\\': short_escape = '\\'; break;
      case '\b': short_escape = 'b'; break;
      case '\t': short_escape = 't'; break;
      case '\n': short_escape = 'n'; break;
      case '\f': short_escape = 'f'; break;
      case '\r': short_escape = 'r'; break;
      default: break;
    }
    if (short_escape) {
      *out++ = '\\';
      *out++ = short_escape;
    } else {
      out = put_unit(out, c);
    }
    ++i;
  }
  *out = '"';
}

}  // namespace

std::optional<Message> read_message(std::string_view text) {
  std::vector<util::json::Repeat> found;
  nlohmann::ordered_json msg;
  try {
    msg = util::json::parse_noting_repeats(text, found);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return std::nullopt;
  Message m;
  for (const auto& r : found) {
    if (r.path.empty()) {
      if (r.key == "cmd" || r.key == "args") return std::nullopt;
    } else if (r.path[0] == "args") {
      // An argument given twice is refused under its own key, a repeat deeper inside under
      // the argument that holds it; the first one in the text stands for the argument.
      const std::string& arg = r.path.size() == 1 ? r.key : r.path[1];
      m.repeats.emplace(arg, r.key);
    }
  }
  m.cmd = msg["cmd"].get<std::string>();
  if (auto tag = msg.find("tag"); tag != msg.end() && tag->is_string()) m.tag = tag->get<std::string>();
  m.args = std::make_shared<const nlohmann::ordered_json>(msg.contains("args") ? std::move(msg["args"])
                                                                       : nlohmann::ordered_json::object());
  return m;
}

std::string tag_answer(std::string envelope, std::string_view held) {
  static constexpr std::string_view kOk = "{\"ok\":";
  if (!envelope.starts_with(kOk) || !envelope.ends_with('}')) return envelope;
  std::string digest = util::sha256_hex(envelope);
  if (digest == held) return "{\"same\":\"" + digest + "\"}";
  envelope.pop_back();
  envelope.append(",\"tag\":\"").append(digest).append("\"}");
  return envelope;
}

std::optional<std::string> ascii_json(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [](std::string& out, std::uint32_t unit) {
    char e[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf], kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
    out.append(e, 6);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) return std::string(text);
  std::string out;
  out.reserve(n + n / 4);
  out.append(text.data(), i);
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      std::size_t run = i + 1;
      while (run < n && p[run] < 0x80) ++run;
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    // One UTF-8 sequence: its length, the first byte's payload and the smallest code point
    // of that length (shorter forms are refused, as are surrogates and values past U+10FFFF).
    std::size_t len;
    std::uint32_t cp, least;
    if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f, least = 0x80;
    else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f, least = 0x800;
    else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07, least = 0x10000;
    else return std::nullopt;
    if (n - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    if (cp < 0x10000) {
      escape(out, cp);
    } else {
      cp -= 0x10000;
      escape(out, 0xd800 + (cp >> 10));
      escape(out, 0xdc00 + (cp & 0x3ff));
    }
    i += len;
  }
  return out;
}

std::string ascii_json_string(std::string_view s, std::size_t room) {
  if (!util::valid_utf8(s)) {
    // The dump's own replacement; its text is valid UTF-8, which `ascii_json` always takes.
    // The copies on the way are wiped: the string may be a decrypted message.
    nlohmann::ordered_json value = std::string(s);
    std::string dumped = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    util::wipe_string(value.get_ref<std::string&>());
    std::string out = *ascii_json(dumped);
    util::wipe_string(dumped);
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t size = 2;
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      size += kWidth[c];
      ++i;
    } else {
      const std::size_t len = sequence_length(c);
      size += len == 4 ? 12 : 6;  // a surrogate pair beyond U+FFFF
      i += len;
    }
  }
  std::string out;
  out.reserve(size + room);
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    write_string(o, p, n);
    return size;
  });
  return out;
}

}  // namespace ipc
