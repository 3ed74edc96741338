/*
 * Keeps one process-wide clock in a shared_ptr changed under a mutex and publishes its raw pointer
 * in an atomic, so readers take no lock once that pointer is set. The Unix time helpers read
 * through clock(), so an installed clock changes their results, while the formatters only turn a
 * given time into text.
 */
#include "util/clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

namespace util {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

std::mutex g_mu;
std::shared_ptr<Clock>& installed() {
  static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}
// Raw pointer for lock-free reads; the shared_ptr above keeps it alive until replaced.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& clock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  if (c) return *c;
  std::lock_guard lk(g_mu);
  c = installed().get();
  g_current.store(c, std::memory_order_release);
  return *c;
}

// The caller receives the old clock's ownership. It must keep it while another thread may still
// use a reference obtained from clock(), since that reference does not extend the lifetime.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lk(g_mu);
  if (!c) c = std::make_shared<RealClock>();
  auto previous = installed();
  installed() = std::move(c);
  g_current.store(installed().get(), std::memory_order_release);
  return previous;
}

std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().now().time_since_epoch()).count();
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
}

namespace {
std::string format_utc(std::chrono::system_clock::time_point t, bool with_ms) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Integer division truncates toward zero, so times before 1970 are shifted to round down: -1 ms
  // gives secs = -1 and millis = 999, which keeps millis within 0-999.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  if (with_ms) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}
}  // namespace

std::string format_rfc3339(std::chrono::system_clock::time_point t) { return format_utc(t, false); }
std::string format_rfc3339_ms(std::chrono::system_clock::time_point t) { return format_utc(t, true); }

}  // namespace util
