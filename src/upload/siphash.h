// SipHash with a configurable number of compression and finalisation rounds (the
// reference algorithm of Aumasson and Bernstein), 64-bit output.
#pragma once

#include <cstdint>
#include <string_view>

namespace upload {

// SipHash-c-d of `data` under the 128-bit key (k0, k1), the key's halves read as
// little-endian 64-bit numbers.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1, std::string_view data);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash(1, 3, k0, k1, data);
}

}  // namespace upload
