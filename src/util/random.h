// The one seam for randomness: every random byte of the native side (keys excepted, which
// the OpenPGP library draws itself) comes from `random_bytes`, backed by getrandom(2).
// Tests may install a deterministic source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace util {

void random_bytes(void* out, std::size_t n);

using RandomSource = std::function<void(void*, std::size_t)>;
// Installs a source (an empty function restores getrandom). Not for production code.
void set_random_source(RandomSource source);

// 16 random bytes as 32 lower-case hex digits: operation ids, external account ids.
std::string random_hex_id();
// A random version-4 UUID in its lower-case 8-4-4-4-12 form.
std::string random_uuid_v4();

// Lower-case hex of bytes.
std::string to_hex(const void* data, std::size_t n);
inline std::string to_hex(const std::string& s) { return to_hex(s.data(), s.size()); }

}  // namespace util
