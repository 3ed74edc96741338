#include "app/secret_clipboard.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "util/clock.h"
#include "util/secret_buffer.h"
#include "util/wipe_on_exit.h"

namespace app {
namespace {
std::atomic<std::uint64_t> g_generation{0};
std::function<void()> g_done_hook;
}

void set_secret_clipboard_done_hook(std::function<void()> hook) { g_done_hook = std::move(hook); }


void secret_clipboard_copy(ipc::AppHandle& app, std::string text, std::uint64_t seconds) {
  std::uint64_t mine = ++g_generation;
  try {
    app.clipboard_set_text(text);
  } catch (...) {
    util::wipe_string(text);  // a refused copy leaves no readable text behind either
    throw;
  }
  if (seconds == 0) seconds = 1;
  std::thread([&app, text = std::move(text), seconds, mine]() mutable {
    // Sleep in slices so a huge delay never overflows the duration type.
    std::uint64_t left = seconds;
    while (left > 0) {
      std::uint64_t step = std::min<std::uint64_t>(left, 86400);
      util::clock().sleep_for(std::chrono::milliseconds(step * 1000));
      left -= step;
      if (g_generation.load() != mine) break;
    }
    if (g_generation.load() == mine) {
      try {
        auto now = app.clipboard_text();
        util::WipeOnExit wipe_now{now};  // the clipboard's copy of the secret, read back
        if (now && *now == text) app.clipboard_clear();
      } catch (...) {
        // A failed read or clear leaves the clipboard as it is.
      }
    }
    util::wipe_string(text);
    if (g_done_hook) g_done_hook();
  }).detach();
}

}  // namespace app
