#include "drive/mod.h"

#include <thread>

#include "applog/applog.h"
#include "drive/guarded_backend.h"
#include "util/clock.h"
#include "util/events.h"

namespace drive {

namespace {

// Process-wide records of the drive's life. Never destroyed: a background detach thread
// may still be held when the process exits.
struct Records {
  std::mutex resume_mutex;
  std::optional<std::string> resume;  // label of the drive the last app lock detached
  std::mutex detaching_mutex;
  std::optional<std::thread> detaching;  // the last background detach
};

Records& records() {
  static Records* r = new Records();
  return *r;
}

void set_resume(std::optional<std::string> label) {
  std::lock_guard lock(records().resume_mutex);
  records().resume = std::move(label);
}

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

void wait_detached() {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(records().detaching_mutex);
    t.swap(records().detaching);
  }
  if (t && t->joinable()) t->join();
}

std::optional<Attached> take_attached(DriveState& state) {
  std::optional<Attached> taken;
  {
    std::lock_guard lock(state.mutex);
    taken = std::move(state.attached);
    state.attached.reset();
  }
  if (taken && taken->core) {
    taken->core->commit_due(util::clock().steady_now(), true);
    taken->core->shut();
  }
  return taken;
}

void detach_in(DriveState& state, util::Events& events, bool forced, bool background) {
  applog::log(std::string("drive detach forced=") + word(forced) + " background=" + word(background));
  wait_detached();
  std::optional<Attached> taken = take_attached(state);
  if (!taken) return;
  // The unmount waits for the kernel to let go of the mount; nothing waits for it.
  auto unmount = [session = std::move(taken->session)]() mutable {
    if (!session) return;
    std::thread([s = std::move(session)]() mutable {
      try {
        s->unmount();
        s.reset();
      } catch (...) {
        core::note_current_exception("unmount");
      }
    }).detach();
  };
  if (!background) {
    unmount();
    events.emit_all("quorvelle://drive-state", false);
    return;
  }
  std::thread b([unmount = std::move(unmount), &events]() mutable {
    try {
      unmount();
      events.emit_all("quorvelle://drive-state", false);
    } catch (...) {
      core::note_current_exception("background detach");
    }
  });
  std::optional<std::thread> earlier;
  {
    std::lock_guard lock(records().detaching_mutex);
    earlier.swap(records().detaching);
    records().detaching.emplace(std::move(b));
  }
  if (earlier && earlier->joinable()) earlier->detach();  // let go without waiting
}

void detach_all(DriveState& state, util::Events& events) {
  set_resume(std::nullopt);
  detach_in(state, events, /*forced=*/true, /*background=*/false);
}

void lock(DriveState& state, util::Events& events) {
  std::optional<std::string> label;
  {
    std::lock_guard lock(state.mutex);
    if (state.attached) label = state.attached->label;
  }
  detach_in(state, events, /*forced=*/false, /*background=*/true);
  if (label) set_resume(std::move(label));
}

std::optional<std::string> take_resume_label() {
  std::lock_guard lock(records().resume_mutex);
  std::optional<std::string> out;
  out.swap(records().resume);
  return out;
}

}  // namespace drive
