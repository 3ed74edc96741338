/*
 * Attaches the drive at a folder in the user's home and takes it down again on request, app lock,
 * sleep, ejection, idleness or removal. attach builds a core over the store backend, mounts it,
 * starts a ticker thread and puts the record in DriveState. The ways out meet in detach_in, which
 * takes that record under the drive mutex, commits and shuts the core, and leaves the unmount to a
 * separate thread. The process-wide Records tie the two together: attach joins the last background
 * detach and waits for an unmount of its own folder before it mounts.
 */
#include "drive/mod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <set>
#include <system_error>
#include <thread>

#include "applog/applog.h"
#include "crypto/state.h"
#include "drive/bookkeeping.h"
#include "drive/guarded_backend.h"
#include "drive/host.h"
#include "drive/sleep_watch.h"
#include "drive/store_backend.h"
#include "store/kv.h"
#include "store/outbox.h"
#include "store/state.h"
#include "util/clock.h"
#include "util/events.h"
#include "util/json.h"
#include "util/paths.h"

namespace drive {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Process-wide records of the drive's life. Never destroyed: a background detach thread
// may still be held when the process exits.
struct Records {
  std::mutex attach;  // held by an attach from the unlock check to its answer
  std::mutex resume_mutex;
  std::optional<std::string> resume;  // label of the drive the last app lock detached
  std::mutex detaching_mutex;
  std::optional<std::thread> detaching;  // the last background detach
  // Mount points whose unmount thread is still at work (it removes the folder last).
  std::mutex unmount_mutex;
  std::condition_variable unmount_done;
  // A multiset, because two unmounts of one folder can overlap: the path counts as free only when
  // the last of them has taken out its own entry.
  std::multiset<std::string> unmounting;
};

// How long an attach waits for an unmount of its own mount point still at work.
constexpr std::chrono::seconds kUnmountWait{10};

Records& records() {
  static Records* r = new Records();
  return *r;
}

void set_resume(std::optional<std::string> label) {
  std::lock_guard lock(records().resume_mutex);
  records().resume = std::move(label);
}

const char* word(bool b) { return b ? "true" : "false"; }

std::string lossy(const fs::path& p) { return util::json::lossy_utf8(p.native()); }

// Removes the folder when it is empty; errors are dropped.
void remove_dir(const fs::path& p) { ::rmdir(p.c_str()); }

// Starts a thread that nobody joins; false when no thread could be made.
template <typename Fn>
bool spawn(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Copies the pointer under the lock, so the caller's core outlives a detach that takes the record
// right afterwards.
std::shared_ptr<core::DriveCore> attached_core(DriveState& drive) {
  std::lock_guard lock(drive.mutex);
  return drive.attached ? drive.attached->core : nullptr;
}

// ---- The ticker ----

constexpr std::chrono::milliseconds kTick{500};
constexpr std::uint32_t kIdleEvery = 60;  // ticks between idleness checks (about 30 s)

// Runs until the core is gone or no longer alive. The strong reference lasts for one pass and is
// not held during the sleep, so a waiting ticker never keeps a detached core in memory.
void tick_loop(App app, std::weak_ptr<core::DriveCore> weak) {
  std::uint32_t ticks = 0;
  for (;;) {
    util::clock().sleep_for(kTick);
    std::shared_ptr<core::DriveCore> core = weak.lock();
    if (!core || !core->alive()) return;
    // The try sits inside the loop: a throw costs the rest of this pass, its idle count included,
    // and the next tick starts afresh.
    try {
      const auto now = util::clock().steady_now();
      core->commit_due(now, false);
      core->refresh_space(now);
      detach_if_ejected(app);
      ++ticks;
      // The ejection check just above may have detached this very drive, hence the second look at
      // alive().
      if (ticks % kIdleEvery == 0 && core->alive()) detach_if_idle(app, *core);
    } catch (...) {
      core::note_current_exception("ticker");  // logged as "drive ticker failed: …"
    }
  }
}

// The page finished a sync: rebuild when the store changed since the last rebuild.
void on_synced(const std::weak_ptr<core::DriveCore>& weak) {
  // The listener holds the core weakly, so an event arriving after a detach does nothing. The
  // rebuild thread then owns a strong reference, which keeps the core valid until the rebuild
  // ends.
  std::shared_ptr<core::DriveCore> core = weak.lock();
  if (!core) return;
  spawn([core = std::move(core)] {
    try {
      if (core->alive()) (void)core->rebuild_if_changed();
    } catch (...) {
      core::note_current_exception("rebuild");
    }
  });
}

void start_sleep_watch(const App& app) {
  SleepHooks hooks;
  hooks.detach_sleep_setting = [app] { return kv(app.store, "drive_detach_sleep"); };
  hooks.detach_all = [app] { detach_all(app); };
  watch_sleep(std::move(hooks));
}

}  // namespace

// ---- The handle ----

std::shared_ptr<backend::Host> App::host() const {
  return std::make_shared<backend::StatesHost>(backend::StatesHost::States{store, spool, crypto, http, events});
}

util::Events& App::sink() const {
  // Stands in when the app has no events, so that callers needn't test for null. It is created
  // once and never freed.
  static util::NullEvents* none = new util::NullEvents();
  return events ? *events : *none;
}

void emit_state(const App& app, bool attached) {
  // Telling the windows is best effort: a throw here must not undo an attach or interrupt a
  // detach.
  try {
    app.sink().emit_all("quorvelle://drive-state", attached);
  } catch (...) {
  }
}

// ---- Mount point ----

fs::path mountpoint_for(const std::string& label) {
  // An empty HOME counts as unset, and the password database is asked next.
  const char* home = std::getenv("HOME");
  std::string dir = home ? home : "";
  if (dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
  }
  if (dir.empty()) throw util::Error("unknown path");
  std::string cleaned;
  // Dropping slashes and NUL keeps the label inside one path component. For a product called P,
  // the label " a/b " gives "P (ab)", and a label of slashes alone gives plain "P".
  for (char ch : label)
    if (ch != '\0' && ch != '/') cleaned.push_back(ch);
  cleaned = tree::trim_white(cleaned);
  const std::string& product = util::app_info().product;
  return fs::path(dir) / (cleaned.empty() ? product : product + " (" + cleaned + ")");
}

// Leaves an empty folder at the path or throws. Only a missing folder is created, and just its
// last component, so the parent must exist; any other error on opening it, such as a plain file in
// its place, is reported.
void prepare_mountpoint(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      if (::mkdir(path.c_str(), 0777) != 0)
        throw util::Error("Couldn't create " + path.string() + ": " + std::strerror(errno));
      return;
    }
    throw util::Error("Couldn't use " + path.string() + ": " + ec.message());
  }
  if (it != fs::directory_iterator())
    throw util::Error("The folder " + path.string() + " already exists and isn't empty. Rename or move it, then attach again.");
}

void cleanup_stale(const std::string& label) {
  try {
    const fs::path mp = mountpoint_for(label);
    // The folder is removed only after a dead mount was cleared from it; prepare_mountpoint makes
    // it anew.
    if (fuse_linux::clear_stale_mount(mp)) remove_dir(mp);
  } catch (...) {
  }
}

// Settles which folders the drive shows before the first tree is built. A stored list stays when
// it is empty or when at least one of its ids still exists: ["a","b"] survives if only b is found,
// while ["a"] with a gone is replaced by the default folder.
void ensure_default_folder(const App& app) {
  try {
    std::shared_ptr<backend::Host> host = app.host();
    core::TreeInputs inputs = backend::load_inputs(*host);
    if (std::optional<std::string> stored = kv(app.store, "drive_folders")) {
      Json list = Json::parse(*stored, nullptr, false);
      // Text that isn't JSON parses to a discarded value, which is no array, so it is handled like
      // a missing setting.
      if (list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); })) {
        if (list.empty()) return;
        for (const Json& id : list)
          for (const tree::FolderIn& f : inputs.folders)
            if (f.id == id.get<std::string>()) return;
      }
    }
    std::optional<std::string> id;
    // Only a top-level folder without a kind can serve as the default; one of the same name deeper
    // down is passed over.
    for (const tree::FolderIn& f : inputs.folders) {
      if (!f.parent && !f.kind && f.name == kDefaultFolder) {
        id = f.id;
        break;
      }
    }
    if (!id) {
      backend::StoreBackend made(host);
      core::Coded<std::string> created = made.create_folder_in(std::nullopt, kDefaultFolder);
      if (!created) return;
      id = *created;
    }
    try {
      set_kv(app.store, "drive_folders", Json::array({*id}).dump());
    } catch (const util::Error&) {
    }
  } catch (...) {
    // The default folder is a convenience: the attach goes on without it.
  }
}

// ---- Attach ----

std::string attach(const App& app, const std::string& label) {
  applog::log("drive attach label=" + label);
  {
    // The lock covers just this check, because loading the tree inputs further down takes the same
    // mutex again.
    std::lock_guard lock(app.crypto->mutex);
    if (!app.crypto->session) throw util::Error(kUnlockFirst);
  }
  std::lock_guard serial(records().attach);
  wait_detached();
  {
    std::lock_guard lock(app.drive->mutex);
    // Whatever label is passed, an attached drive answers with the mount point it already has.
    if (app.drive->attached) return lossy(app.drive->attached->mount_point);
  }
  ensure_default_folder(app);
  std::shared_ptr<core::DriveCore> core = core::DriveCore::create(std::make_unique<backend::StoreBackend>(app.host()));
  const fs::path mp = mountpoint_for(label);
  {
    // An unmount of this folder still at work would remove it under the new mount.
    std::unique_lock lock(records().unmount_mutex);
    // The result of the wait is ignored: after the time limit the attach goes on regardless.
    records().unmount_done.wait_for(lock, kUnmountWait, [&] { return !records().unmounting.contains(mp.string()); });
  }
  cleanup_stale(label);
  prepare_mountpoint(mp);
  std::uint32_t uid = 0, gid = 0;
  // The folder's owner is reported as the owner of every node. This runs after prepare_mountpoint,
  // so the folder is there to ask.
  if (struct stat st {}; ::stat(mp.c_str(), &st) == 0) {
    uid = st.st_uid;
    gid = st.st_gid;
  }
  // Read before the rebuild, so that a store change landing while it runs isn't counted as already
  // seen. A failed read leaves it empty and the attach continues.
  std::optional<std::string> stamp;
  if (auto s = core->backend().change_stamp()) stamp = std::move(*s);
  if (core::Done failed = core->rebuild_with(std::move(stamp))) {
    remove_dir(mp);
    throw util::Error(*failed);
  }
  auto session = fuse_linux::mount(core, uid, gid, mp);
  if (!session) {
    const std::string why = session.error().outer();
    applog::log("drive mount failed: " + why);
    remove_dir(mp);
    throw util::Error(why);
  }
  applog::log("drive mounted at " + mp.string());

  std::weak_ptr<core::DriveCore> weak = core;
  Attached record{label, mp, std::move(*session), core, 0, nullptr};
  // Both functions must be present, so that no listener is registered that detach_in couldn't
  // remove.
  if (app.page.listen && app.page.unlisten) {
    record.synced_listener = app.page.listen("quorvelle://files-synced", [weak] { on_synced(weak); });
    record.unlisten = app.page.unlisten;
  }
  spawn([app, weak] { tick_loop(app, weak); });
  start_sleep_watch(app);  // once per process; later calls do nothing
  std::string text = lossy(mp);
  std::optional<Attached> replaced;
  {
    // Any earlier record is moved out under the lock but destroyed after it, since dropping a
    // session unmounts and joins its thread, which is too slow to do while holding the drive
    // mutex.
    std::lock_guard lock(app.drive->mutex);
    replaced = std::move(app.drive->attached);
    app.drive->attached = std::move(record);
  }
  replaced.reset();
  emit_state(app, true);
  return text;
}

// ---- Detach ----

void wait_detached() {
  std::optional<std::thread> t;
  {
    std::lock_guard lock(records().detaching_mutex);
    t.swap(records().detaching);
  }
  if (t && t->joinable()) t->join();
}

// Takes the drive down in a fixed order: claim the record, note the open files if forced, commit,
// shut the core, stop listening, unmount. With `background` set, the unmount and the event to the
// windows move to a thread that wait_detached can join.
void detach_in(const App& app, bool forced, bool background) {
  applog::log(std::string("drive detach forced=") + word(forced) + " background=" + word(background));
  wait_detached();
  std::optional<Attached> taken;
  {
    std::lock_guard lock(app.drive->mutex);
    // The swap lets exactly one of several concurrent detaches win; the others find nothing and
    // return.
    taken.swap(app.drive->attached);
  }
  if (!taken) return;
  try {
    if (forced && taken->core) {
      // The list has to be read before the core is shut further down.
      std::vector<core::OpenFile> open = taken->core->open_files();
      if (!open.empty()) {
        try {
          set_kv(app.store, "drive_notice", core::open_files_to_json(open));
        } catch (...) {
        }
      }
    }
    if (taken->core) {
      taken->core->commit_due(util::clock().steady_now(), true);
      taken->core->shut();
    }
    if (taken->synced_listener && taken->unlisten) taken->unlisten(taken->synced_listener);
  } catch (...) {
    // A failed commit is logged and the unmount still follows, so the mount isn't left behind.
    core::note_current_exception("detach");
  }
  // The unmount waits for the kernel to let go of the mount; nothing waits for it.
  auto unmount = [session = std::move(taken->session), mp = taken->mount_point]() mutable {
    {
      // Listed before the thread starts; otherwise an attach arriving in between would see the
      // folder as free.
      std::lock_guard lock(records().unmount_mutex);
      records().unmounting.insert(mp.string());
    }
    auto done = [](const fs::path& p) {
      std::lock_guard lock(records().unmount_mutex);
      // Erasing through the iterator takes out one entry; erasing by value would also drop that of
      // another unmount of the same folder.
      if (auto it = records().unmounting.find(p.string()); it != records().unmounting.end())
        records().unmounting.erase(it);
      records().unmount_done.notify_all();
    };
    bool started = spawn([s = std::move(session), mp, done]() mutable {
      try {
        if (s) s->unmount();
        s.reset();
      } catch (...) {
        core::note_current_exception("unmount");
      }
      // Must come before done(): a waiting attach wakes on it and may create the folder again,
      // which this rmdir would then remove.
      remove_dir(mp);
      done(mp);
    });
    // When no thread could be made, the lambda is already destroyed along with its session, and
    // dropping a session unmounts it. Only the entry is left to clear.
    if (!started) done(mp);
  };
  // The session has been moved out by now; this releases the rest, including the record's hold on
  // the core.
  taken.reset();
  if (!background) {
    unmount();
    emit_state(app, false);
    return;
  }
  std::optional<std::thread> b;
  try {
    b.emplace([unmount = std::move(unmount), app]() mutable {
      try {
        unmount();
      } catch (...) {
        core::note_current_exception("background detach");
      }
      emit_state(app, false);
    });
  } catch (const std::system_error&) {
    // No thread for the background: unmount and tell the windows from here.
    unmount();
    emit_state(app, false);
    return;
  }
  std::optional<std::thread> earlier;
  {
    std::lock_guard lock(records().detaching_mutex);
    earlier.swap(records().detaching);
    records().detaching.swap(b);
  }
  // Destroying a joinable std::thread terminates the process, so a thread that another detach put
  // in the slot meanwhile has to be detached here.
  if (earlier && earlier->joinable()) earlier->detach();  // let go without waiting
}

void detach_all(const App& app) {
  // Forgets any label kept by an app lock, so the drive isn't offered for resuming after this.
  set_resume(std::nullopt);
  detach_in(app, /*forced=*/true, /*background=*/false);
}

void lock(const App& app) {
  std::optional<std::string> label;
  {
    std::lock_guard lock(app.drive->mutex);
    if (app.drive->attached) label = app.drive->attached->label;
  }
  detach_in(app, /*forced=*/false, /*background=*/true);
  // Set only when a drive was attached, so a second lock with nothing attached keeps the label
  // from the first.
  if (label) set_resume(std::move(label));
}

std::optional<std::string> take_resume_label() {
  std::lock_guard lock(records().resume_mutex);
  std::optional<std::string> out;
  // The swap empties the slot, so a label is handed out once.
  out.swap(records().resume);
  return out;
}

void detach_if_ejected(const App& app) {
  bool ended = false;
  {
    std::lock_guard lock(app.drive->mutex);
    ended = app.drive->attached && app.drive->attached->session && app.drive->attached->session->finished();
  }
  // Called with the drive mutex released, because detach_in locks it again.
  if (ended) detach_in(app, false, false);
}

// Accepts digits with an optional leading plus, so "+2" means 7200 seconds. An empty text, "-1" or
// "1.5" leaves the drive attached, as does zero.
void detach_if_idle(const App& app, core::DriveCore& core) {
  std::optional<std::string> setting = kv(app.store, "drive_idle_hours");
  if (!setting) return;
  std::string_view text = *setting;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  std::uint64_t hours = 0;
  for (char c : text) {
    // Up to this bound, hours * 10 + 9 still fits in 64 bits; the division by 3600 below guards
    // the later product in the same way.
    if (hours > (UINT64_MAX - 9) / 10) return;  // beyond any idle time
    hours = hours * 10 + std::uint64_t(c - '0');
  }
  if (hours == 0 || hours > UINT64_MAX / 3600) return;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(core.idle_for(util::clock().steady_now()));
  // The sign is tested first, as a negative count would become a huge number when cast to
  // unsigned.
  if (idle.count() < 0 || std::uint64_t(idle.count()) < hours * 3600) return;
  {
    std::lock_guard lock(app.drive->mutex);
    if (!app.drive->attached) return;
  }
  if (!core.open_files().empty()) return;
  detach_in(app, false, false);
}

// ---- Removal ----

Unsent unsent(const App& app) {
  Unsent u;
  if (!app.store) throw util::Error(store::kNotOpen);
  const std::set<std::string> pending =
      app.store->with_db([](store::Db& db) { return store::pending_file_ids(db); });
  u.pending = pending.size();
  std::shared_ptr<core::DriveCore> core = attached_core(*app.drive);
  if (!core) return u;
  core::Text<std::vector<std::string>> queued = core->certain_files();
  if (!queued) throw util::Error(queued.error());
  std::vector<std::string> open;
  for (core::OpenFile& f : core->open_files()) open.push_back(std::move(f.path));
  std::sort(open.begin(), open.end());
  open.erase(std::unique(open.begin(), open.end()), open.end());
  // The binary search relies on certain_files answering in sorted order.
  for (const std::string& p : open)
    if (!std::binary_search(queued->begin(), queued->end(), p)) ++u.open_not_queued;
  u.files = std::move(*queued);
  u.files.insert(u.files.end(), open.begin(), open.end());
  std::sort(u.files.begin(), u.files.end());
  u.files.erase(std::unique(u.files.begin(), u.files.end()), u.files.end());
  return u;
}

void remove(const App& app, RemoveReason reason) {
  // Only a removal asked for by the user is refused over unsent files: one pending and one open
  // but not queued give "2 files are ...". Other reasons go straight to the detach.
  if (reason == RemoveReason::User) {
    Unsent u = unsent(app);
    const std::uint64_t n = u.pending + u.open_not_queued;
    if (n != 0) throw util::Error(std::to_string(n) + (n == 1 ? " file is " : " files are ") + kStaysTail);
  }
  // Noted beforehand, because the detach empties the record.
  bool was_attached = false;
  {
    std::lock_guard lock(app.drive->mutex);
    was_attached = app.drive->attached.has_value();
  }
  set_resume(std::nullopt);
  detach_in(app, false, false);
  if (!was_attached) return;
  try {
    set_kv(app.store, "drive_left", "");
  } catch (...) {
  }
  emit_state(app, false);
}

}  // namespace drive
