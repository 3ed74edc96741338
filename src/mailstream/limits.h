// Time limits of mail-server steps.
//
// A step runs under `timed_for(label, limit, fn)`: every blocking network call the step
// makes on this thread (name lookup, TCP connect, TLS handshake, reads, writes) waits at most
// until the step's deadline. When the deadline passes first, the call throws, the step
// unwinds (the caller then drops its connection) and the result is the error
// "{label} timed out after {n}s". Steps nest; the earliest deadline wins and names itself.
//
// The limits are real time. Tests shorten them with `set_time_scale` (the messages keep the
// nominal seconds) instead of waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mailstream {

inline constexpr std::chrono::seconds kStepLimit{20};
// Data transfers (a message body, a POP3 step).
inline constexpr std::chrono::seconds kDataLimit{120};

// Multiplies every limit (1.0 in the shipped app). Test seam; process-wide.
void set_time_scale(double scale);
double time_scale();

// Thrown by the network calls when the innermost deadline has passed; caught by the
// `timed_for` that owns that deadline. Deliberately not a std::exception, so that context
// wrappers pass it through untouched.
struct DeadlinePassed {
  std::uint64_t scope;
};

// The earliest deadline of the steps running on this thread, if any.
std::optional<std::chrono::steady_clock::time_point> current_deadline();
// Throws DeadlinePassed when the current deadline has passed.
void check_deadline();
// Milliseconds until the current deadline for poll(2): -1 without one, 0 when passed.
int poll_timeout_ms();

class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::seconds limit);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
};

util::Error timed_out(std::string_view label, std::chrono::seconds limit);

template <typename Fn>
decltype(auto) timed_for(std::string_view label, std::chrono::seconds limit, Fn&& fn) {
  DeadlineScope scope(limit);
  try {
    return std::forward<Fn>(fn)();
  } catch (const DeadlinePassed& d) {
    if (d.scope != scope.id()) throw;
    throw timed_out(label, limit);
  }
}

template <typename Fn>
decltype(auto) timed(std::string_view label, Fn&& fn) {
  return timed_for(label, kStepLimit, std::forward<Fn>(fn));
}

}  // namespace mailstream
