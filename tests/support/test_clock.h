// The tests' clocks, installed through util's one time seam so that nothing sleeps for real.
// ManualClock moves only when the test (or a sleep) says so; GatedClock keeps real time but
// holds every sleeper until the test releases it. Scope installs one for its own life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace test_clock {

// Whether monotonic time is the test's (moves with advance) or the real one (for code whose
// time limits must still run out, such as the network's).
enum class Steady { Manual, Real };

class ManualClock final : public util::Clock {
 public:
  explicit ManualClock(std::int64_t unix_seconds = 1700000000, Steady steady = Steady::Manual)
      : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds))), steady_mode_(steady) {}

  std::chrono::system_clock::time_point now() override {
    std::lock_guard l(m_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() override {
    if (steady_mode_ == Steady::Real) return std::chrono::steady_clock::now();
    std::lock_guard l(m_);
    return steady_;
  }
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }
  // Sets wall time only; monotonic time never goes back.
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard l(m_);
    wall_ = t;
  }

 private:
  std::mutex m_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  Steady steady_mode_;
};

// Real time, but sleep_for blocks until the test releases that sleeper.
class GatedClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock l(mu_);
    std::size_t me = sleeps_.size();
    sleeps_.push_back({d, false});
    cv_.notify_all();
    cv_.wait(l, [&] { return sleeps_[me].released; });
  }
  // Waits until `n` sleeps have begun; answers their durations.
  std::vector<std::chrono::milliseconds> wait_sleepers(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return sleeps_.size() >= n; });
    std::vector<std::chrono::milliseconds> out;
    for (auto& s : sleeps_) out.push_back(s.d);
    return out;
  }
  void release(std::size_t i) {
    std::lock_guard l(mu_);
    sleeps_.at(i).released = true;
    cv_.notify_all();
  }

 private:
  struct Sleep {
    std::chrono::milliseconds d;
    bool released;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sleep> sleeps_;
};

// Installs a fresh clock for the life of the object and puts the previous one back.
template <typename C = ManualClock>
class Scope {
 public:
  template <typename... A>
  explicit Scope(A&&... a) : clock(std::make_shared<C>(std::forward<A>(a)...)) {
    previous_ = util::set_clock(clock);
  }
  ~Scope() { util::set_clock(previous_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::shared_ptr<C> clock;

 private:
  std::shared_ptr<util::Clock> previous_;
};

}  // namespace test_clock
