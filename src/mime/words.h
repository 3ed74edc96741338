// RFC 2047 encoded words in the headers of received mail (subjects and display names),
// for the IMAP header fetch and the POP3 download alike.
#pragma once

#include <string>
#include <string_view>

namespace mime {

// RFC 2047 encoded words decoded; the bytes are read as UTF-8 (invalid sequences become
// U+FFFD) and text without "=?" comes back unchanged.
std::string decode_word(std::string_view bytes);

}  // namespace mime
