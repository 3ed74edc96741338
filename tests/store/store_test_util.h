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

#include "util/clock.h"

namespace store_test {

inline std::array<std::uint8_t, 32> test_key(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + 1);
  return k;
}

// A fresh directory under the system temp dir, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qv-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ManualClock final : public util::Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point now() override { return now_; }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::time_point{}; }
  void sleep_for(std::chrono::milliseconds d) override { now_ += d; }
  void set(std::chrono::system_clock::time_point t) { now_ = t; }
  void advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  std::chrono::system_clock::time_point now_;
};

// Installs a manual clock for the life of the object.
class ClockGuard {
 public:
  explicit ClockGuard(std::int64_t unix_seconds)
      : clock_(std::make_shared<ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)))) {
    previous_ = util::set_clock(clock_);
  }
  ~ClockGuard() { util::set_clock(previous_); }
  ManualClock& clock() { return *clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<util::Clock> previous_;
};

}  // namespace store_test
