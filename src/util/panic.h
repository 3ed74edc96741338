// Panics: programming errors the process does not survive (a broken invariant, an
// exception that escaped a thread, a fatal signal). Each is reported once through the
// installed reporter (the application log installs one) and the process then aborts.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace util {

struct PanicInfo {
  std::string thread;    // the thread's name, or "?"
  std::string location;  // "file:line", or "?" when unknown
  std::string message;   // the payload text, or "(non-string panic payload)"
};

using PanicReporter = std::function<void(const PanicInfo&)>;
// Installs the reporter; returns the previous one, which the new one may chain to.
PanicReporter set_panic_reporter(PanicReporter reporter);

// Reports and aborts.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Installs std::set_terminate and fatal-signal handlers that report through the reporter.
void install_panic_handlers();

// Names the calling thread (also for the debugger, cut to 15 bytes there).
void set_thread_name(std::string_view name);
// The name given by set_thread_name; "main" on the process's first thread; else "?".
std::string thread_name();

// A text backtrace of the calling thread, one frame per line.
std::string backtrace_text();

}  // namespace util
