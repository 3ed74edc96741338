// A test clock whose wall time only moves when the test says so; monotonic time stays real
// (the network tests' time limits use it).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace net_test {

class WallClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() override {
    std::lock_guard l(m_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(d)); }
  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard l(m_);
    wall_ += d;
  }
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    wall_ = t;
  }

 private:
  std::mutex m_;
  // 2030-01-01T00:00:00Z
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1893456000);
};

struct WallClockScope {
  std::shared_ptr<WallClock> clock = std::make_shared<WallClock>();
  WallClockScope() { util::set_clock(clock); }
  ~WallClockScope() { util::set_clock(nullptr); }
};

}  // namespace net_test
