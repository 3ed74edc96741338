// The one seam for time. Production code reads wall time, monotonic time and sleeps
// through these functions; tests install a manual clock (`ManualClock` in tests/) so that
// nothing ever sleeps for real. Thread-safe: the installed clock is swapped atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace util {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The process clock (real time unless a test installed another).
Clock& clock();
// Installs `c` (nullptr restores the real clock). Returns the previous one.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);

// Wall time in Unix seconds.
std::int64_t now_unix();
// Wall time in Unix milliseconds.
std::int64_t now_unix_ms();
// RFC 3339 UTC with seconds, e.g. 2025-03-07T09:05:01Z.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
// UTC with milliseconds, e.g. 2025-03-07T09:05:01.042Z (truncated, not rounded).
std::string format_rfc3339_ms(std::chrono::system_clock::time_point t);

}  // namespace util
