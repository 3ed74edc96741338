// Writing JSON text directly, for answers too large to build as a JSON tree first (the
// message list of a folder). The text is ASCII only: it is exactly nlohmann's compact dump
// with non-ASCII characters escaped and invalid UTF-8 replaced
// (`dump(-1, ' ', true, error_handler_t::replace)`). Same JSON value as the answers dumped
// without escaping, but a text that is all ASCII crosses into the web view as a string of
// one byte per character, where a single other character doubles every character's size
// and so the crossing's time. The escapes: \b \t \n \f \r \" \\ and \u in lower-case hex for
// the other control characters, DEL and every non-ASCII character (a surrogate pair above
// U+FFFF), and \ufffd for each invalid UTF-8 sequence just as the dump replaces it.
#pragma once

#include <string>
#include <string_view>

namespace store::json_text {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

inline void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void append_null(std::string& out) { out.append("null"); }

}  // namespace store::json_text
