// A clock that only moves when the test says so; installed for the whole test process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace drive_test {

class ManualClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard l(m_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    std::lock_guard l(m_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }

 private:
  std::mutex m_;
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1700000000);
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
};

// Installs a fresh manual clock for the life of a test.
struct ClockScope {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ClockScope() { util::set_clock(clock); }
  ~ClockScope() { util::set_clock(nullptr); }
};

}  // namespace drive_test
