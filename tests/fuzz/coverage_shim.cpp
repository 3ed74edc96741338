// Coverage feedback for libFuzzer from GCC's instrumentation.
//
// GCC calls __sanitizer_cov_trace_pc() at the start of every basic block of the code built
// with -fsanitize-coverage=trace-pc (our libraries in build/fuzz). The libFuzzer runtime of
// Debian's clang no longer takes that hook itself (its copy is made weak at configure
// time), so it is served here: the caller's address is hashed into one table of 8-bit
// counters that the engine reads as inline counters, with a matching table of stand-in
// PCs. Distinct blocks may share a counter; that only costs a little guidance. trace-cmp
// goes to the engine's own comparison hooks, apart from the floating-point ones GCC adds.
//
// Built without coverage instrumentation itself; never part of a shipped program.
#include <cstddef>
#include <cstdint>

namespace {

constexpr unsigned kBits = 17;
constexpr std::size_t kSlots = std::size_t{1} << kBits;
alignas(64) std::uint8_t g_counters[kSlots];
std::uintptr_t g_pcs[kSlots * 2];  // {pc, flags} per counter

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  ++g_counters[(pc * 0x9E3779B97F4A7C15ull) >> (64 - kBits)];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"

namespace {

// Before main(): the engine counts the modules it was given when it starts.
__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kSlots; ++i) g_pcs[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
  __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kSlots);
}

}  // namespace
