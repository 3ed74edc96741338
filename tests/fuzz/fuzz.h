// Shared pieces of the fuzz targets. A target feeds one input to a parser of outside input
// and lets only util::Error (the parser's refusal) pass: any other exception, a sanitizer
// report or a broken property ends the run with the input kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "util/error.h"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const std::uint8_t> bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Runs `fn`; a util::Error is a refusal and counts as handled. True when `fn` returned.
template <typename Fn>
bool refused_or(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const util::Error&) {
    return false;
  }
}

// A property of the parser that must hold for every input.
#define QV_FUZZ_CHECK(cond)                                                        \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

}  // namespace fuzz
