/*
 * Turns a broken invariant, an uncaught exception or a fatal signal into one report, then ends the
 * process. panic, on_terminate and on_signal each fill a PanicInfo and pass it to report, which
 * calls the installed reporter or, without one, writes a line to stderr. The reporter and the
 * once-only flag are shared by the threads, while the name is kept per thread. The terminate and
 * signal routes work only after install_panic_handlers has run; panic needs no setup.
 */
#include "util/panic.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "util/error.h"

namespace util {
namespace {

std::mutex g_mu;
PanicReporter& reporter() {
  static PanicReporter r;
  return r;
}
thread_local std::string t_name;
std::atomic<bool> g_reporting{false};

void report(const PanicInfo& info) {
  // A panic inside the reporter (or two threads at once) must not recurse.
  bool expected = false;
  // The flag is never set back, so a later call, from another thread or from inside the reporter,
  // returns here without a second report.
  if (!g_reporting.compare_exchange_strong(expected, true)) return;
  PanicReporter r;
  {
    // Trying instead of waiting keeps a panic from hanging on a held lock; r then stays empty and
    // the line goes to stderr.
    std::unique_lock lk(g_mu, std::try_to_lock);
    if (lk.owns_lock()) r = reporter();
  }
  if (r) {
    r(info);
  } else {
    std::string line = "PANIC thread=" + info.thread + " at " + info.location + ": " + info.message + "\n";
    (void)!::write(2, line.data(), line.size());
  }
}

void on_terminate() {
  PanicInfo info{thread_name(), "?", "(non-string panic payload)"};
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const Error& e) {
      info.location = std::string(e.where().file_name()) + ":" + std::to_string(e.where().line());
      info.message = e.chain();
    } catch (const std::exception& e) {
      info.message = e.what();
    } catch (...) {
    }
  } else {
    info.message = "terminate called without an active exception";
  }
  report(info);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void on_signal(int sig) {
  PanicInfo info{thread_name(), "?", std::string("fatal signal ") + strsignal(sig)};
  report(info);
  ::signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one arrives on return and ends the
  // process by its default action.
  raise(sig);
}

}  // namespace

PanicReporter set_panic_reporter(PanicReporter r) {
  std::lock_guard lk(g_mu);
  auto previous = std::move(reporter());
  reporter() = std::move(r);
  return previous;
}

void panic(std::string_view message, std::source_location where) {
  report({thread_name(), std::string(where.file_name()) + ":" + std::to_string(where.line()), std::string(message)});
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void install_panic_handlers() {
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

void set_thread_name(std::string_view name) {
  t_name = std::string(name);
  std::string cut = t_name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  if (!t_name.empty()) return t_name;
  // On Linux only the initial thread has a thread id equal to the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return "?";
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += names ? names[i] : "?";
    out += "\n";
  }
  // The names share one allocation, so a single free releases them; it also accepts the null of a
  // failed lookup.
  std::free(names);
  return out;
}

}  // namespace util
