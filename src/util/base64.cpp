#include "util/base64.h"

#include <array>
#include <cstdint>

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

// Each character's value: 0-63 for the alphabet, 64 for "=", 0x80 for the skipped blanks,
// 0xFF for anything else.
constexpr std::array<std::uint8_t, 256> kDecodeTable = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['='] = 64;
  for (unsigned char c : {0x09, 0x0A, 0x0C, 0x0D, 0x20}) t[c] = 0x80;
  return t;
}();

template <typename Out>
void decode_into(std::string_view text, Out& out) {
  // Room for the most the text can give, cut to what it gave at the end.
  out.resize(text.size() / 4 * 3 + 3);
  auto* const begin = reinterpret_cast<unsigned char*>(out.data());
  unsigned char* o = begin;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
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
    *o++ = static_cast<unsigned char>((bits >> 16) & 0xff);
    if (pads >= 2) return;
    *o++ = static_cast<unsigned char>((bits >> 8) & 0xff);
    if (pads == 1) return;
    *o++ = static_cast<unsigned char>(bits & 0xff);
  };
  while (p < end) {
    // Four symbols in a row at a group's start (the common case) go in one step; blanks,
    // padding and bad characters take the careful way below.
    if (n == 0 && end - p >= 4) {
      const std::uint32_t a = kDecodeTable[p[0]], b = kDecodeTable[p[1]], c = kDecodeTable[p[2]], d = kDecodeTable[p[3]];
      if ((a | b | c | d) < 64) {
        const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        o[0] = static_cast<unsigned char>(bits >> 16), o[1] = static_cast<unsigned char>(bits >> 8),
        o[2] = static_cast<unsigned char>(bits);
        o += 3, p += 4;
        continue;
      }
    }
    const unsigned char c = *p++;
    const std::uint8_t v = kDecodeTable[c];
    if (v == 0x80) continue;
    if (v == 0xFF) throw util::Error("bad base64");
    group[n++] = c;
    if (n == 4) {
      flush(4);
      n = 0;
    }
  }
  if (n == 1) throw util::Error("bad base64");
  if (n > 1) flush(n);
  out.resize(static_cast<std::size_t>(o - begin));
}
}  // namespace

std::string b64_encode(std::span<const std::uint8_t> in) {
  std::string out;
  const std::size_t size = (in.size() + 2) / 3 * 4;
  // Every character of the room is written below, so it is not filled first.
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3, o += 4) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      o[0] = kAlphabet[(v >> 18) & 63], o[1] = kAlphabet[(v >> 12) & 63], o[2] = kAlphabet[(v >> 6) & 63],
      o[3] = kAlphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
      o[0] = kAlphabet[(v >> 18) & 63], o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return size;
  });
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

std::size_t b64_lines_size(std::size_t n) {
  const std::size_t chars = (n + 2) / 3 * 4;
  return chars + (chars == 0 ? 0 : (chars - 1) / 76 * 2);
}

namespace {
// Three bytes as four base64 characters.
inline void line_quad(char* o, const std::uint8_t* in) {
  const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
  o[0] = kAlphabet[(v >> 18) & 63], o[1] = kAlphabet[(v >> 12) & 63], o[2] = kAlphabet[(v >> 6) & 63],
  o[3] = kAlphabet[v & 63];
}
}  // namespace

void append_b64_lines(std::string& out, std::span<const std::uint8_t> bytes) {
  // Written in place into room made once: a large attachment is encoded straight into the
  // message, never through a flat copy and a second wrapped one. The room is not filled
  // first (every byte of it is written below), and whole lines of 57 bytes go in one loop.
  const std::size_t start = out.size();
  const std::size_t total = start + b64_lines_size(bytes.size());
  out.resize_and_overwrite(total, [&](char* data, std::size_t) {
    char* o = data + start;
    const std::uint8_t* in = bytes.data();
    std::size_t left = bytes.size();
    bool first = true;
    while (left >= 57) {
      if (!first) *o++ = '\r', *o++ = '\n';
      first = false;
      for (int k = 0; k < 19; ++k) line_quad(o + 4 * k, in + 3 * k);
      o += 76, in += 57, left -= 57;
    }
    if (left > 0) {
      if (!first) *o++ = '\r', *o++ = '\n';
      for (; left >= 3; o += 4, in += 3, left -= 3) line_quad(o, in);
      if (left > 0) {
        const std::uint8_t last[3] = {in[0], left == 2 ? in[1] : std::uint8_t{0}, 0};
        line_quad(o, last);
        if (left == 1) o[2] = '=';
        o[3] = '=';
        o += 4;
      }
    }
    return total;
  });
}

}  // namespace util
