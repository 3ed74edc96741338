// Time per byte over a ladder of sizes, and a flag where it grows.
//
// A case records the time of each iteration per input byte at each size it runs at;
// `print_ladder` then prints one line per case with those figures, smallest size first,
// and "GROWS" where the per-byte time at any larger size is over twice that at the
// smallest (work that is linear in the input keeps it flat), with the time of 25 MiB over
// that of 1 MiB where both ran (goal: within 30x). Each case has a second line, "(cpu)",
// from the process's CPU time (all its threads), which a busy shared machine disturbs less
// than the wall time of the first.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <time.h>

namespace bench_ladder {

inline std::map<std::string, std::map<std::uint64_t, double>>& table() {
  static std::map<std::string, std::map<std::uint64_t, double>> t;
  return t;
}

inline double process_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Times the loop body of a benchmark; `done` records nanoseconds per byte for the case.
// What runs between `pause` and `resume` (checking an output against the expected one) is
// left out, as benchmark::State::PauseTiming leaves it out of the library's figures.
struct Clock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double cpu_start = process_cpu_ns();
  std::chrono::steady_clock::time_point paused_at{};
  double cpu_paused_at = 0, left_out_ns = 0, cpu_left_out_ns = 0;
  void pause() {
    paused_at = std::chrono::steady_clock::now();
    cpu_paused_at = process_cpu_ns();
  }
  void resume() {
    left_out_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - paused_at).count();
    cpu_left_out_ns += process_cpu_ns() - cpu_paused_at;
  }
  void done(const std::string& name, std::uint64_t size, std::uint64_t bytes, std::int64_t iterations) const {
    if (iterations <= 0 || bytes == 0) return;
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() - left_out_ns;
    const double per = static_cast<double>(iterations) * static_cast<double>(bytes);
    table()[name][size] = ns / per;
    table()[name + " (cpu)"][size] = (process_cpu_ns() - cpu_start - cpu_left_out_ns) / per;
  }
};

inline void print_ladder() {
  std::printf("\ntime per byte over the size ladder (ns/byte; the most per byte over the smallest size's, GROWS over 2x;"
              " time of 25 MiB over 1 MiB, goal <= 30x)\n");
  for (const auto& [name, sizes] : table()) {
    std::printf("%-28s", name.c_str());
    double most = 0;
    for (const auto& [size, ns] : sizes) {
      std::printf("  %4llu MiB %7.3f", static_cast<unsigned long long>(size >> 20), ns);
      most = std::max(most, ns);
    }
    if (sizes.size() > 1) {
      const double growth = most / sizes.begin()->second;
      std::printf("   x%.2f %s", growth, growth > 2.0 ? "GROWS" : "flat");
    }
    const auto one = sizes.find(std::uint64_t{1} << 20), big = sizes.find(std::uint64_t{25} << 20);
    if (one != sizes.end() && big != sizes.end()) {
      const double times = big->second * 25 / one->second;
      std::printf("   25/1 MiB x%.1f %s", times, times <= 30 ? "met" : "NOT MET");
    }
    std::printf("\n");
  }
}

}  // namespace bench_ladder

// A benchmark main that prints the ladder after the run.
#define BENCH_LADDER_MAIN()                                     \
  int main(int argc, char** argv) {                             \
    ::benchmark::Initialize(&argc, argv);                       \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                      \
    ::benchmark::Shutdown();                                    \
    bench_ladder::print_ladder();                               \
    return 0;                                                   \
  }
