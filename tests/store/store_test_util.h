// Shared helpers of the store suites: a unique temporary directory per test, a fixed test
// key, and a manual clock.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/test_clock.h"
#include "util/clock.h"
#include "support/temp_dir.h"

namespace store_test {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + 1);
  return k;
}

using test_support::TempDir;

}  // namespace store_test
