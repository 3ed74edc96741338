#include "app/secret_clipboard.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "util/clock.h"
#include "util/secret_buffer.h"
#include "util/wipe_on_exit.h"

namespace app {
namespace {
std::atomic<std::uint64_t> g_generation{0};
std::function<void()> g_done_hook;
// The latest secret copied whose clear is still to come, and its generation.
std::mutex g_pending_mu;
std::string g_pending;
std::uint64_t g_pending_generation = 0;

void set_pending(std::string text, std::uint64_t generation) {
  std::lock_guard lock(g_pending_mu);
  util::wipe_string(g_pending);
  g_pending = std::move(text);
  g_pending_generation = generation;
}

void drop_pending(std::uint64_t generation) {
  std::lock_guard lock(g_pending_mu);
  if (g_pending_generation != generation) return;
  util::wipe_string(g_pending);
  g_pending.clear();
}
}

void set_secret_clipboard_done_hook(std::function<void()> hook) { g_done_hook = std::move(hook); }


void secret_clipboard_copy(ipc::AppHandle& app, std::string text, std::uint64_t seconds) {
  std::uint64_t mine = ++g_generation;
  try {
    app.clipboard_set_text(text);
  } catch (...) {
    util::wipe_string(text);  // a refused copy leaves no readable text behind either
    set_pending({}, mine);
    throw;
  }
  set_pending(text, mine);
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
    drop_pending(mine);
    if (g_done_hook) g_done_hook();
  }).detach();
}

void secret_clipboard_forget(ipc::AppHandle& app) {
  std::string text;
  {
    std::lock_guard lock(g_pending_mu);
    if (g_pending.empty()) return;
    text = std::move(g_pending);
    g_pending.clear();
    // Its clearer no longer acts.
    g_generation.fetch_add(1);
  }
  util::WipeOnExit wipe_text{text};
  try {
    auto now = app.clipboard_text();
    util::WipeOnExit wipe_now{now};
    if (now && *now == text) app.clipboard_clear();
  } catch (...) {
    // A failed read or clear leaves the clipboard as it is.
  }
}

}  // namespace app
