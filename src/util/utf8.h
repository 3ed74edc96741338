// Whether bytes are valid UTF-8, by the rules `util::json::lossy_utf8` replaces by (no
// overlong forms, no surrogates, nothing past U+10FFFF): true exactly when it would give
// the bytes back unchanged. ASCII runs are checked 32 bytes at a time.
#pragma once

#include <string_view>

namespace util {

bool valid_utf8(std::string_view bytes);

}  // namespace util
