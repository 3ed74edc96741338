/*
 * Turns an instant into one of two text forms, epoch seconds or UTC date and time; the now_
 * functions apply them to the current time of util::clock().
 */
#include "store/clock.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "util/clock.h"

namespace store {

std::string epoch_text(std::chrono::system_clock::time_point t) {
  // Flooring matters just before 1970: half a second earlier gives -1 and so the empty text, where
  // truncation would give 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (secs < 0) return std::string();
  return std::to_string(secs);
}

std::string iso_text(std::chrono::system_clock::time_point t) {
  auto ns_total = std::chrono::floor<std::chrono::nanoseconds>(t).time_since_epoch().count();
  // Plain division rounds towards zero, so negative totals are shifted first: -1 ns gives -1
  // second and 999999999 ns, which keeps the fraction from being negative.
  std::int64_t secs = ns_total >= 0 ? ns_total / 1000000000 : (ns_total - 999999999) / 1000000000;
  std::int64_t ns = ns_total - secs * 1000000000;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // For example 250000 ns is no whole number of milliseconds but is one of microseconds, giving
  // ".000250".
  if (ns != 0) {
    char frac[32];
    if (ns % 1000000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1000000));
    } else if (ns % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    }
    out += frac;
  }
  out += "+00:00";
  return out;
}

std::string now_epoch() { return epoch_text(util::clock().now()); }
std::string now_iso() { return iso_text(util::clock().now()); }

}  // namespace store
