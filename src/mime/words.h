// RFC 2047 encoded words in the headers of received mail (subjects and display names),
// for the IMAP header fetch and the POP3 download alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mime {

// A header value with its RFC 2047 encoded words decoded. The bytes are read as UTF-8
// (invalid sequences become U+FFFD) and unfolded first. Text is never dropped: a word that
// does not decode (malformed, an unknown charset) stays as written; the blanks between two
// encoded words go, all other text stays as it stands.
std::string decode_word(std::string_view bytes);

// Where the text holds something shaped like an encoded word ("=?", a charset, "?", one
// letter, "?", text without blanks or "?", "?="), whether it decodes or not: [begin, end).
std::vector<std::pair<std::size_t, std::size_t>> encoded_word_ranges(std::string_view text);

}  // namespace mime
