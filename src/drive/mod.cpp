#include "drive/mod.h"

#include "applog/applog.h"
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
  // Attaching is not built yet, so nothing can be attached here; once it is, the detach
  // commits, shuts the core and unmounts before this event goes out.
  events.emit_all("quorvelle://drive-state", false);
}

}  // namespace drive
