/*
 * Stateless text helpers that work on bytes, without locale. Each takes string views and hands
 * back a fresh string, a list or a yes/no, so no result depends on the input staying alive.
 */
#include "util/strings.h"

#include <cstdint>
#include <cstring>

namespace util {

// Bytes of 0x80 and above pass untouched, so UTF-8 text stays valid.
std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// substr clamps to the text's end, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  // The length test must come first, or the subtraction would wrap.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Read eight bytes at a time, looking closer only at words that hold a LF: a message's
// lines are short, and a search for each LF in turn costs a call per line.
bool is_canonical_crlf(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n == 0) return true;
  // Handled apart so that the loops can start at 1 and look back at p[i - 1].
  if (p[0] == '\n') return false;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::size_t i = 1;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // XOR makes each LF byte zero; the next line's test is nonzero exactly when some byte is zero.
    const std::uint64_t x = w ^ (kOnes * '\n');
    if (((x - kOnes) & ~x & kHigh) == 0) continue;  // no LF among these eight
    // For k == i the look back reaches the word before, where the CR of a split pair lies.
    for (std::size_t k = i; k < i + 8; ++k)
      if (p[k] == '\n' && p[k - 1] != '\r') return false;
  }
  for (; i < n; ++i)
    if (p[i] == '\n' && p[i - 1] != '\r') return false;
  return true;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A lead byte counts once together with the continuation bytes that really follow it, so a cut-off
// sequence is one too.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
    i += j;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string format(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto it = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Once the arguments run out, further "{}" are copied as they stand.
    if (i + 1 < pattern.size() && pattern[i] == '{' && pattern[i + 1] == '}' && it != args.end()) {
      out += *it++;
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace util
