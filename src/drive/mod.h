// The drive's life in the application: the shared state that holds the attached drive (at
// most one at a time), attaching and mounting it, the threads that keep it going (the
// ticker, the rebuilds after a sync, the sleep watcher) and every way it ends: detach,
// app lock, removal, idleness, ejection.
//
// Locks: no function here holds two of `DriveState`, the resume label, the background
// detach handle and `StoreState` at once; each is taken, read or changed and released
// before the next. The attach is serialised by a mutex of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/core.h"
#include "drive/fuse_linux.h"

namespace crypto { class CryptoState; }
namespace net { class HttpClient; }
namespace spool { class SpoolState; }
namespace store { class StoreState; }
namespace util { class Events; }

namespace drive {

namespace backend { class Host; }

// The attached drive: what a detach needs to take it down again.
struct Attached {
  std::string label;
  std::filesystem::path mount_point;
  // The running FUSE session; unmounted and joined by the detach. Its request thread
  // ending on its own means the file system was unmounted from outside.
  std::unique_ptr<fuse_linux::Session> session;
  std::shared_ptr<core::DriveCore> core;
  // Id of the listener for "quorvelle://files-synced" (0: none), and how to remove it.
  std::uint64_t synced_listener = 0;
  std::function<void(std::uint64_t)> unlisten;
};

// Registered first among the shared state objects; empty at start.
class DriveState {
 public:
  std::mutex mutex;
  std::optional<Attached> attached;  // guarded by `mutex`
};

// Events the pages send that native code hears. Either member may be empty (no page to
// hear, as in headless runs): nothing is then listened to.
struct PageEvents {
  std::function<std::uint64_t(std::string event, std::function<void()> handler)> listen;
  std::function<void(std::uint64_t id)> unlisten;
};

// What the drive's life needs of the application: the shared states, the events to the
// windows and the page's events. A value: cloned into every thread that outlives a call.
// Every pointer names an object that lives as long as the process; a null `events` drops
// every event, a null store reads as a closed one.
struct App {
  DriveState* drive = nullptr;
  store::StoreState* store = nullptr;
  spool::SpoolState* spool = nullptr;
  crypto::CryptoState* crypto = nullptr;
  net::HttpClient* http = nullptr;
  util::Events* events = nullptr;
  PageEvents page;

  // The backend's host over the same states.
  std::shared_ptr<backend::Host> host() const;
  util::Events& sink() const;
};

inline constexpr const char* kUnlockFirst = "Unlock Quorvelle first.";
inline constexpr const char* kDefaultFolder = "Desktop drive";

// ---- Attach ----

// Attaches the drive for `label` and answers its mount point as text (bytes that are not
// UTF-8 replaced). While a drive is attached it answers that drive's mount point. Throws
// util::Error with the text the page shows; a failed attach leaves no mount, no event and
// no folder it made.
std::string attach(const App& app, const std::string& label);

// The mount point for `label`: the home folder joined with the product name, or with
// "{product} ({label})" for a label cleaned of NUL and "/" and trimmed. Throws "unknown
// path" without a home folder.
std::filesystem::path mountpoint_for(const std::string& label);
// Creates a missing mount directory (one level); refuses one with entries.
void prepare_mountpoint(const std::filesystem::path& path);
// Clears a dead mount left at `label`'s mount point by a process that is gone, and its
// folder; anything else is left alone. Never fails.
void cleanup_stale(const std::string& label);
// Picks the top-level "Desktop drive" folder (made on the service when missing) when the
// stored selection names no folder that exists. Never fails.
void ensure_default_folder(const App& app);
void emit_state(const App& app, bool attached);

// ---- Detach ----

// The detach itself, body of every detach path. Logs "drive detach forced={} background={}",
// waits for an earlier background detach, and when a drive is attached takes it out of the
// state; when forced, notes its open files (kv "drive_notice"); commits every written file
// at once, shuts its model and stops listening for the page's syncs. The unmount always
// runs on a thread of its own that nobody waits for. Without `background` the caller then
// tells every window ("quorvelle://drive-state" with false); with it a background thread
// starts the unmount and sends the event, and the next detach or attach waits for that
// thread. With no drive attached nothing happens after the log line. Never fails.
void detach_in(const App& app, bool forced, bool background);

// Blocks until the last background detach, if any, has sent its event.
void wait_detached();

// Detaches every drive (sign-out, wipe, set-aside, quit, sleep): forgets the label kept
// for resuming, then detaches forced and not in the background.
void detach_all(const App& app);

// The app lock's hook, called before the key session is dropped: remembers the attached
// drive's label for resuming after unlock (an earlier label stays when none is attached)
// and detaches in the background, returning without waiting for the unmount.
void lock(const App& app);

// The label the last app lock detached, taken (and so forgotten) by the resume.
std::optional<std::string> take_resume_label();

// Detaches (not forced) when the attached drive's request thread has ended: the file
// system was unmounted from outside the program.
void detach_if_ejected(const App& app);
// Detaches (not forced) when `core` has been idle for "drive_idle_hours" hours, a drive is
// attached and no file of it is open; unset, unreadable or 0 hours: never.
void detach_if_idle(const App& app, core::DriveCore& core);

// ---- Removal ----

// Why the drive is removed. The user's own removal refuses while files are not yet in the
// service; the account wipe's reasons skip that check and are otherwise treated alike.
enum class RemoveReason { User = 0, Forced = 1, Revoked = 2 };

inline constexpr const char* kStaysTail = "not in Quorvelle yet, so the drive stays on this computer.";

// Drive files that still matter on this computer: the paths of files with queued changes
// and of files open now (sorted by bytes, no repeats), and the number of file ids with
// queued file operations.
struct Unsent {
  std::vector<std::string> files;
  std::uint64_t pending = 0;
  // Open files of `files` whose changes are not queued: the removal counts every file
  // once, as `pending` + this.
  std::uint64_t open_not_queued = 0;
};

// "store not open" or a store or path lookup failure's text.
Unsent unsent(const App& app);

// With `RemoveReason::User` first refuses with "{n} file is|files are not in Quorvelle yet,
// so the drive stays on this computer."; then forgets the resume label, detaches (not
// forced) and, when a drive was attached, stores "drive_left" (empty text; errors ignored)
// and sends "quorvelle://drive-state" false once more. Throws util::Error with the text.
void remove(const App& app, RemoveReason reason);

}  // namespace drive
