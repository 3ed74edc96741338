// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

std::string to_lower_ascii(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string trim(std::string_view s);
// Whether every LF in the text follows a CR: CRLF line ends only (a lone CR may stand), so
// that making its line ends CRLF would change nothing.
bool is_canonical_crlf(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// The first `n` Unicode scalar values of UTF-8 text (invalid bytes count one each).
std::string utf8_prefix(std::string_view s, std::size_t n);
// Replaces each "{}" in turn with the next argument.
std::string format(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace util
