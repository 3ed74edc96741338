// The drive's place in the application: the shared state that holds the attached drive
// (at most one at a time) and the hooks the application shell calls on its way out.
//
// Attaching (the store-backed backend, the mount point, the ticker and the commands) builds
// on this; until a drive is attached every hook here has nothing to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drive/core.h"
#include "drive/fuse_linux.h"

namespace util { class Events; }

namespace drive {

// The attached drive: what a detach needs to take it down again.
struct Attached {
  std::string label;
  std::filesystem::path mount_point;
  // The running FUSE session; unmounted and joined by the detach. Its request thread
  // ending on its own means the file system was unmounted from outside.
  std::unique_ptr<fuse_linux::Session> session;
  std::shared_ptr<core::DriveCore> core;
  // Id of the listener for "quorvelle://files-synced", removed by the detach.
  std::uint64_t synced_listener = 0;
};

// Registered first among the shared state objects; empty at start.
class DriveState {
 public:
  std::mutex mutex;
  std::optional<Attached> attached;  // guarded by `mutex`
};

// Takes the attached drive out of `state` (none when nothing is attached), with its pending
// changes committed and its core shut; unmounting is the caller's.
std::optional<Attached> take_attached(DriveState& state);

// The detach itself, body of every detach path. Logs "drive detach forced={} background={}",
// waits for an earlier background detach, and when a drive is attached takes it out of the
// state, commits its closed written files at once and shuts its model. The unmount always
// runs on a thread of its own that nobody waits for. Without `background` the caller then
// tells every window ("quorvelle://drive-state" with false); with it a background thread
// starts the unmount and sends the event, and the next detach waits for that thread.
// With no drive attached nothing happens after the log line. Never fails.
void detach_in(DriveState& state, util::Events& events, bool forced, bool background);

// Blocks until the last background detach, if any, has finished.
void wait_detached();

// Detaches every drive (sign-out, wipe, set-aside, quit): forgets the label kept for
// resuming, then detaches forced and not in the background.
void detach_all(DriveState& state, util::Events& events);

// The app lock's hook, called before the key session is dropped: remembers the attached
// drive's label for resuming after unlock (an earlier label stays when none is attached)
// and detaches in the background, returning without waiting for the unmount.
void lock(DriveState& state, util::Events& events);

// The label the last app lock detached, taken (and so forgotten) by the resume.
std::optional<std::string> take_resume_label();

}  // namespace drive
