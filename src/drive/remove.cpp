/*
 * Takes the attached drive out of the shared state, unmounts it on the calling thread, runs the
 * caller's hook with its exceptions dropped, then sends the event.
 */
#include "drive/remove.h"

#include "applog/applog.h"
#include "util/events.h"

namespace drive {

void remove(DriveState& state, util::Events& events, RemoveReason /*reason*/, const std::function<void()>& mark_left) {
  applog::log("drive detach forced=false background=false");
  std::optional<Attached> taken = take_attached(state);
  if (!taken) return;
  if (taken->session) taken->session->unmount();
  if (mark_left) {
    try {
      mark_left();
    } catch (...) {
    }
  }
  events.emit_all("quorvelle://drive-state", false);
}

}  // namespace drive
