// The drive benchmarks' result printing: the usual console table, then each drive run's
// throughput as a ratio to the same run on tmpfs.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace drive_bench {

// Keeps each run's throughput so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
      if (r.counters.count("x_tmpfs")) paired_[r.run_name.function_name] = r.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Throughput of NAME/ARG (registered with MinTime(2.0) and UseRealTime) when it ran.
  std::optional<double> rate_of(const std::string& name, int arg) const {
    return rate_named(name + "/" + std::to_string(arg) + "/min_time:2.000/real_time");
  }
  // Throughput of the run with this full name when it ran.
  std::optional<double> rate_named(const std::string& full_name) const {
    auto it = rate_.find(full_name);
    if (it == rate_.end()) return std::nullopt;
    return it->second;
  }

  // Prints "LABEL: drive/tmpfs = R" when both runs of NAME ran.
  void print_ratio(const std::string& name, int tmpfs_arg, int drive_arg, const std::string& label) const {
    auto t = rate_of(name, tmpfs_arg);
    auto d = rate_of(name, drive_arg);
    if (t && *t > 0 && d) std::printf("%s: drive/tmpfs = %.2f\n", label.c_str(), *d / *t);
  }

  // Prints "LABEL: drive/tmpfs = R (lowest L, highest H over N rounds)" for a benchmark
  // that pairs its rounds with tmpfs itself (counters x_tmpfs, x_min, x_max).
  void print_paired(const std::string& function, const std::string& label) const {
    auto it = paired_.find(function);
    if (it == paired_.end()) return;
    auto v = [&](const char* k) {
      auto c = it->second.find(k);
      return c == it->second.end() ? 0.0 : c->second.value;
    };
    std::printf(
        "%s: drive/tmpfs = %.2f median (lowest %.2f, highest %.2f); drive %.0f ms (open %.0f, reads %.0f), tmpfs %.0f ms\n",
        label.c_str(), v("x_tmpfs"), v("x_min"), v("x_max"), v("drive_ms"), v("open_ms"), v("reads_ms"), v("tmpfs_ms"));
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, benchmark::UserCounters> paired_;
};

// The benchmark programs' main: runs the registered benchmarks, then PRINT_RATIOS.
inline int run_and_print(int argc, char** argv, const std::function<void(const RatioReporter&)>& print_ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace drive_bench
