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

// Detaches every drive on the quit path. Logs "drive detach forced=true background=false";
// when a drive is attached, takes it out of the state, commits its closed written files at
// once, shuts its model, starts the unmount on a thread of its own without waiting for it,
// and tells every window ("quorvelle://drive-state" with false). With no drive attached
// nothing more happens. Never fails.
void detach_all(DriveState& state, util::Events& events);

}  // namespace drive
