#include "util/base64.h"

#include "util/error.h"

namespace util {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

bool is_skipped(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

template <typename Out>
void decode_into(std::string_view text, Out& out) {
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned char group[4];
  int n = 0;
  auto flush = [&](int count) {
    // A short tail of 2 or 3 characters is read as if padded to four with "=".
    int pads = 4 - count;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      int v = i < count ? value_of(group[i]) : 0;
      if (i < count && group[i] == '=') ++pads;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<typename Out::value_type>((bits >> 16) & 0xff));
    if (pads >= 2) return;
    out.push_back(static_cast<typename Out::value_type>((bits >> 8) & 0xff));
    if (pads == 1) return;
    out.push_back(static_cast<typename Out::value_type>(bits & 0xff));
  };
  for (unsigned char c : text) {
    if (is_skipped(c)) continue;
    if (value_of(c) < 0) throw util::Error("bad base64");
    group[n++] = c;
    if (n == 4) {
      flush(4);
      n = 0;
    }
  }
  if (n == 1) throw util::Error("bad base64");
  if (n > 1) flush(n);
}
}  // namespace

std::string b64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::vector<std::uint8_t> b64_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  decode_into(text, out);
  return out;
}

std::string b64_decode_string(std::string_view text) {
  std::string out;
  decode_into(text, out);
  return out;
}

int b64_symbol(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {

template <typename Out>
Out decode_strict(std::string_view text) {
  const auto value = b64_symbol;
  const std::size_t len = text.size();
  std::size_t data = len;  // symbols before the padding
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      data = i;
      for (std::size_t k = i; k < len; ++k) {
        if (text[k] != '=') {
          throw util::Error("Invalid symbol 61, offset " + std::to_string(i) + ".");
        }
      }
      break;
    }
    if (value(c) < 0) {
      throw util::Error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
    }
  }
  const std::size_t pad = len - data;
  if (data % 4 == 1) throw util::Error("Invalid input length: " + std::to_string(len));
  if (len % 4 != 0 || pad > 2 || (pad > 0 && data % 4 == 0) || (data % 4 != 0 && pad != 4 - data % 4)) {
    throw util::Error("Invalid padding");
  }
  if (data % 4 != 0) {
    const std::size_t last = data - 1;
    const int v = value(static_cast<unsigned char>(text[last]));
    const int unused_mask = data % 4 == 2 ? 0x0f : 0x03;
    if (v & unused_mask) {
      throw util::Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                        std::to_string(last) + ".");
    }
  }
  Out out;
  out.reserve(data * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> b64_decode_strict(std::string_view text) { return decode_strict<std::vector<std::uint8_t>>(text); }
std::string b64_decode_strict_string(std::string_view text) { return decode_strict<std::string>(text); }

}  // namespace util
