// Base64 at the command boundary: the standard RFC 4648 alphabet with "=" padding and no
// line breaks. The decoder skips ASCII white space (TAB, LF, FF, CR, space) anywhere and
// treats padding group by group, so padded pieces written back to back decode as the
// concatenation of their bytes. A short last group of 2 or 3 characters decodes as
// unpadded base64; a lone last character is refused. The only failure is "bad base64".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string b64_encode(std::span<const std::uint8_t> bytes);
inline std::string b64_encode(std::string_view bytes) {
  return b64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Throws util::Error("bad base64").
std::vector<std::uint8_t> b64_decode(std::string_view text);
// The same, into a std::string of bytes.
std::string b64_decode_string(std::string_view text);

// Strict standard base64 (payloads that must arrive exactly as written): the alphabet above,
// canonical "=" padding, no white space. Throws util::Error with the decoder's message:
// "Invalid symbol {byte}, offset {i}.", "Invalid last symbol {byte}, offset {i}.",
// "Invalid input length: {n}" or "Invalid padding".
std::vector<std::uint8_t> b64_decode_strict(std::string_view text);
std::string b64_decode_strict_string(std::string_view text);

// Standard base64 in lines of 76 characters joined by CRLF, no line break after the last
// (MIME bodies, OpenPGP armour), appended to `out`; and the length it takes.
void append_b64_lines(std::string& out, std::span<const std::uint8_t> bytes);
std::size_t b64_lines_size(std::size_t bytes);

// The value of one symbol of the standard alphabet, or -1 for any other byte ("=" included).
int b64_symbol(unsigned char c);

}  // namespace util
