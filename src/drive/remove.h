// Removing the drive from this computer when the account's local data goes away.
#pragma once

#include <functional>

#include "drive/mod.h"

namespace util { class Events; }

namespace drive {

// Why the drive is removed. The user's own removal first refuses while files are not yet
// uploaded (the drive commands do that check); the forced reasons skip it and are
// otherwise treated alike.
enum class RemoveReason { User = 0, Forced = 1, Revoked = 2 };

// Detaches the drive (not forced, waiting for the unmount) and, only when one was
// attached, calls `mark_left` (which records "drive_left" in the store when it is open;
// its errors are the caller's to ignore) and tells every window ("quorvelle://drive-state"
// with false). Throws util::Error on failure.
void remove(DriveState& state, util::Events& events, RemoveReason reason, const std::function<void()>& mark_left);

}  // namespace drive
