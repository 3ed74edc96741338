// The drive's place in the application: the shared state that holds the attached drive
// (at most one at a time) and the hooks the application shell calls on its way out.
//
// The attach itself, the backend over the store and the drive commands build on this;
// until a drive is attached every hook here has nothing to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace util { class Events; }

namespace drive {

namespace core { class DriveCore; }

// The attached drive: what a detach needs to take it down again.
struct Attached {
  std::string label;
  std::filesystem::path mount_point;
  // The running FUSE session; unmounted and joined by the detach (type-erased so that
  // this header needs no FUSE headers).
  std::shared_ptr<void> session;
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

// Detaches every drive on the quit path: logs "drive detach forced=true background=false"
// and, when a drive is attached, takes it out of the state, commits its pending writes,
// stops it and unmounts it on a thread of its own, then tells every window
// ("quorvelle://drive-state" with false). Never fails.
void detach_all(DriveState& state, util::Events& events);

}  // namespace drive
