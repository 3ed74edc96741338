// UTF-8 by one set of rules: no overlong forms, no surrogates, nothing past U+10FFFF.
// `decode_utf8_at` reads one sequence and `append_utf8` writes one; `valid_utf8` and
// `util::json::lossy_utf8` (which replaces what does not pass) are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The length a first byte announces: 1 for ASCII, 2 to 4 for a lead byte, 0 for a byte
// that cannot begin a sequence (a continuation byte, 0xF8 and above).
constexpr std::size_t utf8_lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

// The length (1 to 4) of the valid sequence beginning at bytes[i], its code point in `cp`;
// 0 when none begins there (cut short, a byte that is not a continuation, an overlong
// form, a surrogate or a value past U+10FFFF). `i` is below bytes.size().
inline std::size_t decode_utf8_at(std::string_view bytes, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + i;
  const std::size_t len = utf8_lead_length(p[0]);
  if (len == 1) {
    cp = p[0];
    return 1;
  }
  if (len == 0 || len > bytes.size() - i) return 0;
  std::uint32_t v = p[0] & (0x7F >> len);
  for (std::size_t j = 1; j < len; ++j) {
    if ((p[j] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[j] & 0x3F);
  }
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kLeast[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return len;
}

// Whether bytes are valid UTF-8: true exactly when `lossy_utf8` would give them back
// unchanged. ASCII runs are checked 32 bytes at a time.
bool valid_utf8(std::string_view bytes);

// One code point (at most U+10FFFF) appended to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace util
