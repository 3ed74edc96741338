#include "ipc/message.h"

#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace ipc {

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
  m.args = std::make_shared<const nlohmann::ordered_json>(msg.contains("args") ? std::move(msg["args"])
                                                                       : nlohmann::ordered_json::object());
  return m;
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

}  // namespace ipc
