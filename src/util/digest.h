// Digests of text the native side hands on, where only whether two texts are the same
// matters (a list answer the page already holds).
#pragma once

#include <string>
#include <string_view>

namespace util {

// The SHA-256 digest of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

}  // namespace util
