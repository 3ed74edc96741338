#include "mime/words.h"

#include <gmime/gmime.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "mime/gmime.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/strings.h"

namespace mime {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Base64 with or without its "=" padding; none for any other character, for padding
// anywhere but the end, or for a length that leaves a lone sextet.
std::optional<std::string> base64(std::string_view t) {
  std::size_t n = t.size();
  while (n > 0 && t[n - 1] == '=') --n;
  if (t.size() - n > 2 || n % 4 == 1 || (t.size() != n && t.size() % 4 != 0)) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = util::b64_symbol(static_cast<unsigned char>(t[i]));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The "Q" encoding: "_" is a blank, "=XX" one byte; none for a broken "=".
std::optional<std::string> quoted(std::string_view t) {
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      out += ' ';
    } else if (t[i] != '=') {
      out += t[i];
    } else {
      if (i + 2 >= t.size()) return std::nullopt;
      const int hi = hex_value(t[i + 1]), lo = hex_value(t[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
  }
  return out;
}

// One encoded word "=?charset?B|Q?text?=" starting at `at`, with its content decoded to
// the charset's bytes; none when the text there is not one or its content does not decode.
struct Word {
  std::size_t end = 0;  // one past "?="
  std::string charset;  // lower case, without an RFC 2231 language
  std::string bytes;
};

// The end (one past "?=") of an encoded word's shape starting at `at`; none otherwise.
std::optional<std::size_t> shape_at(std::string_view s, std::size_t at) {
  if (s.compare(at, 2, "=?") != 0) return std::nullopt;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const std::size_t q3 = s.find('?', q1 + 3);
  if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
  for (std::size_t i = at + 2; i < q3; ++i)
    if (static_cast<unsigned char>(s[i]) <= 0x20 || static_cast<unsigned char>(s[i]) > 0x7E) return std::nullopt;
  return q3 + 2;
}

std::optional<Word> word_at(std::string_view s, std::size_t at) {
  if (!shape_at(s, at)) return std::nullopt;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const std::size_t q3 = s.find('?', q1 + 3);
  if (q3 == std::string_view::npos || q3 + 1 >= s.size() || s[q3 + 1] != '=') return std::nullopt;
  std::string_view charset = s.substr(at + 2, q1 - at - 2);
  const std::string_view text = s.substr(q1 + 3, q3 - q1 - 3);
  for (char c : charset)
    if (is_blank(c) || static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  if (const auto star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  if (charset.empty()) return std::nullopt;
  const char enc = s[q1 + 1];
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b') bytes = base64(text);
  else if (enc == 'Q' || enc == 'q') bytes = quoted(text);
  if (!bytes) return std::nullopt;
  return Word{q3 + 2, util::to_lower_ascii(charset), std::move(*bytes)};
}

// The charset's converter to UTF-8 (GMime's names for the aliases mail uses); none when
// the charset is not known here.
GIConv open_converter(const std::string& charset) {
  init();
  return g_iconv_open("UTF-8", g_mime_charset_iconv_name(charset.c_str()));
}
const GIConv kNoConverter = reinterpret_cast<GIConv>(-1);  // g_iconv_open's failure

bool is_utf8(const std::string& charset) { return charset == "utf-8" || charset == "utf8" || charset == "us-ascii"; }

bool known_charset(const std::string& charset) {
  if (is_utf8(charset)) return true;
  GIConv cd = open_converter(charset);
  if (cd == kNoConverter) return false;
  g_iconv_close(cd);
  return true;
}

// The charset's bytes as UTF-8; sequences invalid in that charset become U+FFFD.
std::string to_utf8(const std::string& charset, const std::string& bytes) {
  if (is_utf8(charset)) return util::json::lossy_utf8(bytes);
  GIConv cd = open_converter(charset);
  if (cd == kNoConverter) return util::json::lossy_utf8(bytes);
  std::string out;
  std::string in(bytes);
  char* src = in.data();
  gsize left = in.size();
  char buf[256];
  auto drain = [&](char* dst) { out.append(buf, static_cast<std::size_t>(dst - buf)); };
  while (left > 0) {
    char* dst = buf;
    gsize room = sizeof buf;
    const gsize r = g_iconv(cd, &src, &left, &dst, &room);
    const int err = errno;
    drain(dst);
    if (r == static_cast<gsize>(-1) && err != E2BIG) {
      // An invalid or cut-off sequence: one replacement character, then the next byte.
      out += "\xEF\xBF\xBD";
      ++src;
      --left;
    }
  }
  char* dst = buf;
  gsize room = sizeof buf;
  g_iconv(cd, nullptr, nullptr, &dst, &room);
  drain(dst);
  g_iconv_close(cd);
  return util::json::lossy_utf8(out);
}

}  // namespace

std::string decode_word(std::string_view bytes) {
  // Raw 8-bit text is read as UTF-8; a folded header is unfolded first (RFC 5322: the line
  // break goes, the blank after it stays).
  std::string text;
  for (char c : util::json::lossy_utf8(bytes))
    if (c != '\r' && c != '\n') text += c;
  if (text.find("=?") == std::string::npos) return text;

  // A word that does not decode (malformed, unknown charset) is plain text and stays as
  // written (RFC 2047 section 6.3). Adjacent words in one charset are converted together,
  // so a character split between two words survives; the blanks between two encoded words
  // are dropped (section 6.2), all other text is kept as it stands.
  std::string out;
  std::string pending;  // bytes of adjacent encoded words in one charset, not yet converted
  std::string charset;
  auto flush = [&] {
    if (!charset.empty()) out += to_utf8(charset, pending);
    pending.clear();
    charset.clear();
  };
  auto decodable_at = [&](std::size_t at) -> std::optional<Word> {
    auto w = word_at(text, at);
    if (!w || !known_charset(w->charset)) return std::nullopt;
    return w;
  };
  bool after_word = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && is_blank(text[j])) ++j;
    if (j > i) {
      if (!(after_word && decodable_at(j))) {
        flush();
        out.append(text, i, j - i);
        after_word = false;
      }
      i = j;
      continue;
    }
    if (auto w = decodable_at(i)) {
      if (w->charset != charset) flush();
      charset = w->charset;
      pending += w->bytes;
      after_word = true;
      i = w->end;
      continue;
    }
    flush();
    after_word = false;
    out += text[i++];
  }
  flush();
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> encoded_word_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t i = text.find("=?"); i != std::string_view::npos; i = text.find("=?", i)) {
    if (auto end = shape_at(text, i)) {
      out.emplace_back(i, *end);
      i = *end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace mime
