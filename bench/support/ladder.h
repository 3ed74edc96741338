// Time per byte over a ladder of sizes, and a flag where it grows.
//
// A case records the time of each iteration per input byte at each size it runs at;
// `print_ladder` then prints one line per case with those figures, smallest size first,
// and "GROWS" where the per-byte time at any larger size is over twice that at the
// smallest (work that is linear in the input keeps it flat), with the time of 25 MiB over
// that of 1 MiB where both ran (goal: within 30x). Each case has a second line, "(cpu)",
// from the process's CPU time (all its threads), which a busy shared machine disturbs less
// than the wall time of the first.
//
// `turns` mode (`<bench> turns [--turns N] [--only NAME]`): the cases registered with
// `BENCH_LADDER_TURNS` run at 1 MiB and at 25 MiB in alternation, the order swapped every
// other turn, so that both sizes meet the same moment of a shared machine (whose memory
// speed drifts by more than the goal's margin over a run). In a turn each size runs once
// untimed, then over the same bytes timed (50 runs of 1 MiB, 2 of 25 MiB); the turn's
// ratio is the 25 MiB run's time over the 1 MiB run's, times 25. The median of the turns'
// ratios is the figure against the goal, printed with their range.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// ---- turns mode ----

// One case of the turns mode: `prepare(size)` makes the input of that size and checks the
// case's output once, outside any time, and returns one run over that input.
struct TurnCase {
  std::string name;
  std::function<std::function<void()>(std::uint64_t size)> prepare;
};

inline std::vector<TurnCase>& turn_cases() {
  static std::vector<TurnCase> cases;
  return cases;
}

struct TurnRegistration {
  TurnRegistration(std::string name, std::function<std::function<void()>(std::uint64_t)> prepare) {
    turn_cases().push_back({std::move(name), std::move(prepare)});
  }
};

struct TurnTime {
  double wall_ns = 0, cpu_ns = 0;
};

// Runs `run` once untimed, then `times` times timed; the time of one run.
inline TurnTime time_runs(const std::function<void()>& run, int times) {
  run();
  const auto start = std::chrono::steady_clock::now();
  const double cpu = process_cpu_ns();
  for (int i = 0; i < times; ++i) run();
  const double wall = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {wall / times, (process_cpu_ns() - cpu) / times};
}

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double load_average() {
  double load = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

// `turns [--turns N] [--only NAME]`: every registered case (or the one named), N turns
// (9 by default). Returns the process's exit status: 1 when a case's goal is not met on
// the median, 2 on a bad argument.
inline int run_turns(int argc, char** argv) {
  int rounds = 9;
  std::string only;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--turns") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: turns [--turns N] [--only NAME]\n");
      return 2;
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "--turns must be at least 1\n");
    return 2;
  }
  constexpr std::uint64_t kSmall = std::uint64_t{1} << 20, kLarge = std::uint64_t{25} << 20;
  constexpr int kSmallRuns = 50, kLargeRuns = 2;  // the same bytes at both sizes
  bool all_met = true, any = false;
  std::printf("1 MiB and 25 MiB in turns (%d turns, order swapped every other turn); ratio = 25 MiB time / 1 MiB"
              " time, goal <= 30x on the median\n",
              rounds);
  for (const TurnCase& c : turn_cases()) {
    if (!only.empty() && c.name != only) continue;
    any = true;
    const auto small = c.prepare(kSmall);
    const auto large = c.prepare(kLarge);
    std::vector<double> ratios, cpu_ratios, small_ms, large_ms;
    const double load_before = load_average();
    for (int t = 0; t < rounds; ++t) {
      TurnTime s, l;
      if (t % 2 == 0) {
        s = time_runs(small, kSmallRuns);
        l = time_runs(large, kLargeRuns);
      } else {
        l = time_runs(large, kLargeRuns);
        s = time_runs(small, kSmallRuns);
      }
      ratios.push_back(l.wall_ns / s.wall_ns);
      cpu_ratios.push_back(l.cpu_ns / s.cpu_ns);
      small_ms.push_back(s.wall_ns / 1e6);
      large_ms.push_back(l.wall_ns / 1e6);
    }
    const double median = median_of(ratios);
    const bool met = median <= 30;
    all_met = all_met && met;
    std::printf("%-22s 1 MiB %7.3f ms [%.3f-%.3f]  25 MiB %8.2f ms [%.2f-%.2f]  25/1 MiB x%.1f [%.1f-%.1f] %s"
                "  cpu x%.1f  load %.1f-%.1f\n",
                c.name.c_str(), median_of(small_ms), *std::min_element(small_ms.begin(), small_ms.end()),
                *std::max_element(small_ms.begin(), small_ms.end()), median_of(large_ms),
                *std::min_element(large_ms.begin(), large_ms.end()),
                *std::max_element(large_ms.begin(), large_ms.end()), median,
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                met ? "met" : "NOT MET", median_of(cpu_ratios), load_before, load_average());
    std::fflush(stdout);
  }
  if (!any) {
    std::fprintf(stderr, "no turns case named %s\n", only.c_str());
    return 2;
  }
  return all_met ? 0 : 1;
}

}  // namespace bench_ladder

#define BENCH_LADDER_CAT2(a, b) a##b
#define BENCH_LADDER_CAT(a, b) BENCH_LADDER_CAT2(a, b)
// Registers a case of the turns mode: `prepare` as in `TurnCase`.
#define BENCH_LADDER_TURNS(name, prepare) \
  static const ::bench_ladder::TurnRegistration BENCH_LADDER_CAT(qv_turn_case_, __LINE__)(name, prepare)

// A benchmark main that prints the ladder after the run; `turns` as its first argument
// runs the turns mode instead.
#define BENCH_LADDER_MAIN()                                     \
  int main(int argc, char** argv) {                             \
    if (argc > 1 && std::strcmp(argv[1], "turns") == 0)         \
      return bench_ladder::run_turns(argc - 2, argv + 2);       \
    ::benchmark::Initialize(&argc, argv);                       \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                      \
    ::benchmark::Shutdown();                                    \
    bench_ladder::print_ladder();                               \
    return 0;                                                   \
  }
