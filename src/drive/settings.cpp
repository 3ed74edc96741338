/*
 * Turns stored key-value text and the live drive's state into the values the page shows, and
 * writes the page's choices back after checking them. The automatic-detach and quit getters fall
 * back to a default when the stored value is missing or unreadable, while the setters let store
 * errors reach the caller. Work on a live drive first copies its core pointer under the drive
 * lock, then runs with that lock released.
 */
#include "drive/settings.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "drive/bookkeeping.h"
#include "drive/mod.h"
#include "store/kv.h"
#include "store/state.h"
#include "util/error.h"

namespace drive {

using Json = nlohmann::ordered_json;

Json DriveStatus::to_json() const {
  Json o = Json::object();
  o["supported"] = supported;
  o["attached"] = attached;
  o["mountpoint"] = mountpoint ? Json(*mountpoint) : Json(nullptr);
  o["warned"] = warned;
  o["copiesOnDisk"] = copies_on_disk;
  o["leftOnDisk"] = left_on_disk;
  return o;
}

Json DriveAuto::to_json() const {
  Json o = Json::object();
  o["sleep"] = sleep;
  o["idleHours"] = idle_hours;
  return o;
}

DriveAuto DriveAuto::from_json(const util::json::Object& o) {
  DriveAuto a;
  a.sleep = o.get<bool>("sleep");
  a.idle_hours = o.get<std::uint32_t>("idleHours");
  return a;
}

Json DriveNotice::to_json() const {
  Json list = Json::array();
  for (const core::OpenFile& f : files) {
    Json o = Json::object();
    o["path"] = f.path;
    o["program"] = f.program;
    list.push_back(std::move(o));
  }
  Json o = Json::object();
  o["files"] = std::move(list);
  return o;
}

// Once one "+" is gone the first character must be a digit, so "++4" gives none. The parse must
// also use up the whole text within 32 bits: "+8" gives 8, "8h" stops at the "h" and gives none,
// and "4294967296" overflows and gives none.
std::optional<std::uint32_t> parse_hours(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// The mount path as text, bytes that are not UTF-8 replaced.
std::string lossy_path(const std::filesystem::path& p) { return util::json::lossy_utf8(p.native()); }

// The copied pointer keeps the core alive if a detach empties the state right after the lock is
// released; null means no drive is attached.
std::shared_ptr<core::DriveCore> attached_core(DriveState& drive) {
  std::lock_guard lock(drive.mutex);
  return drive.attached ? drive.attached->core : nullptr;
}

}  // namespace

DriveStatus drive_status(DriveState& drive, store::StoreState& store) {
  DriveStatus s;
  {
    // This block ends before the store lock is taken, so the two mutexes are not held together.
    std::lock_guard lock(drive.mutex);
    if (drive.attached) {
      s.attached = true;
      s.mountpoint = lossy_path(drive.attached->mount_point);
    }
  }
  std::lock_guard lock(store.mutex);
  if (store.db) {
    try {
      // The key's presence counts, not its value.
      s.warned = store::get_kv(*store.db, "drive_warned").has_value();
    } catch (const util::Error&) {
      s.warned = false;
    }
  }
  return s;
}

std::vector<std::string> drive_get_folders(store::StoreState& store) {
  return store.with_db([](store::Db& db) { return selected_folders(db); });
}

void drive_set_folders(DriveState& drive, store::StoreState& store, const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const std::string& id : ids) list.push_back(id);
  // Bytes in an id that are not UTF-8 become replacement characters here; the default handler
  // would throw.
  const std::string text = list.dump(-1, ' ', false, Json::error_handler_t::replace);
  store.with_db([&](store::Db& db) { store::set_kv(db, "drive_folders", text); });
  std::shared_ptr<core::DriveCore> core = attached_core(drive);
  if (!core) return;
  std::optional<std::string> stamp;
  // Without a readable stamp the rebuild still runs, with an empty one.
  if (auto s = core->backend().change_stamp()) stamp = std::move(*s);
  if (auto failed = core->rebuild_with(std::move(stamp))) throw util::Error(*failed);
}

DriveAuto drive_get_auto(store::StoreState* store) {
  DriveAuto a;
  a.sleep = kv(store, "drive_detach_sleep") == std::optional<std::string>("1");
  if (auto hours = kv(store, "drive_idle_hours")) a.idle_hours = parse_hours(*hours).value_or(0);
  return a;
}

void drive_set_auto(store::StoreState* store, const DriveAuto& choice) {
  const std::uint32_t h = choice.idle_hours;
  // Checked before either write, so a refused choice such as 3 leaves both settings as they were.
  if (h != 0 && h != 1 && h != 2 && h != 4 && h != 8) throw util::Error(kChooseHours);
  set_kv(store, "drive_detach_sleep", choice.sleep ? "1" : "0");
  set_kv(store, "drive_idle_hours", std::to_string(h));
}

namespace {
bool is_quit_choice(std::string_view c) { return c == "ask" || c == "remove" || c == "keep"; }
}  // namespace

std::string drive_get_quit(store::StoreState* store) {
  std::optional<std::string> v = kv(store, "drive_on_quit");
  // Stored text outside the three choices reads as "ask".
  return v && is_quit_choice(*v) ? *v : std::string("ask");
}

void drive_set_quit(store::StoreState* store, const std::string& choice) {
  if (!is_quit_choice(choice)) throw util::Error(kChooseQuit);
  set_kv(store, "drive_on_quit", choice);
}

void drive_set_warned(store::StoreState& store) {
  store.with_db([](store::Db& db) { store::set_kv(db, "drive_warned", "1"); });
}

DriveNotice drive_take_notice(store::StoreState* store) {
  std::optional<std::string> v = kv(store, "drive_notice");
  if (!v || v->empty()) return {};
  // Cleared before parsing, so a notice that can't be parsed is dropped too instead of coming back
  // on each call. A failed clear is ignored and the files are still returned.
  try {
    set_kv(store, "drive_notice", "");
  } catch (const util::Error&) {
  }
  DriveNotice n;
  try {
    n.files = core::open_files_from_json(*v);
  } catch (const std::exception&) {
    n.files.clear();
  }
  return n;
}

std::vector<core::OpenFile> drive_open_files(DriveState& drive) {
  std::shared_ptr<core::DriveCore> core = attached_core(drive);
  if (!core) return {};
  return core->open_files();
}

}  // namespace drive
