// IPC round trip page -> native -> page for a trivial synchronous command, measured in
// the real app under Xvfb: the test page times 2,000 calls of handoff_take with
// performance.now() and reports the mean (total over calls), the median and the 99th
// percentile. WebKit coarsens performance.now() to whole milliseconds or so, so the mean is
// the precise figure. Target: median < 1 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;

static void BM_IpcRoundTrip(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("qv-ipc-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path report = dir / "report.jsonl";
  for (auto _ : state) {
    fs::remove(report);
    std::string cmd = "timeout 120 xvfb-run -a env XDG_DATA_HOME='" + (dir / "data").string() + "' XDG_CACHE_HOME='" +
                      (dir / "cache").string() + "' GDK_BACKEND=x11 " + QV_E2E_APP + " --page-dir '" + QV_E2E_PAGE +
                      "' --report '" + report.string() + "' --scenario bench >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the app did not run");
  }
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_object() && j.value("step", "") == "bench") {
      state.counters["calls"] = j["n"].get<double>();
      state.counters["mean_ms"] = j["mean"].get<double>();
      state.counters["median_ms"] = j["median"].get<double>();
      state.counters["p99_ms"] = j["p99"].get<double>();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_IpcRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
