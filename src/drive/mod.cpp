#include "drive/mod.h"

#include <thread>

#include "applog/applog.h"
#include "util/clock.h"
#include "util/events.h"

namespace drive {

void detach_all(DriveState& state, util::Events& events) {
  applog::log("drive detach forced=true background=false");
  std::optional<Attached> taken;
  {
    std::lock_guard lock(state.mutex);
    taken = std::move(state.attached);
    state.attached.reset();
  }
  if (!taken) return;
  if (taken->core) {
    taken->core->commit_due(util::clock().steady_now(), true);
    taken->core->shut();
  }
  if (taken->session) {
    // The unmount waits for the kernel to let go of the mount; nothing waits for it.
    std::thread([session = std::move(taken->session)]() mutable { session->unmount(); }).detach();
  }
  events.emit_all("quorvelle://drive-state", false);
}

}  // namespace drive
