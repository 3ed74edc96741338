// Writing JSON text directly, for answers too large to build as a JSON tree first (the
// message list of a folder). The bytes are exactly those of nlohmann's compact dump with
// invalid UTF-8 replaced (`dump(-1, ' ', false, error_handler_t::replace)`), the form in
// which every answer reaches the page: the same escapes (\b \t \n \f \r \" \\ and \u00xx in
// lower-case hex for the other control characters), other characters as they are, and each
// invalid UTF-8 sequence as U+FFFD just as that dump replaces it.
#pragma once

#include <string>
#include <string_view>

namespace store::json_text {

// Appends `s` as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

inline void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void append_null(std::string& out) { out.append("null"); }

}  // namespace store::json_text
