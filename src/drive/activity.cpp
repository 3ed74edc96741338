/*
 * Keeps the activity log as one JSON array under a single key, so each change rewrites the whole
 * list. Page updates and named notes both pass through note_activity, which loads the log with
 * read_activity, edits the vector and stores it again. The functions taking a StoreState enter
 * through with_db; the two taking a Db rely on their caller for that.
 */
#include "drive/activity.h"

#include "drive/store_backend.h"
#include "store/kv.h"
#include "store/state.h"
#include "util/error.h"

namespace drive {

nlohmann::ordered_json Activity::to_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = id;
  o["name"] = name;
  o["state"] = state;
  o["why"] = why;
  o["at"] = at;
  return o;
}

Activity Activity::from_json(const util::json::Object& o) {
  Activity a;
  a.id = o.get<std::string>("id");
  a.name = o.get<std::string>("name");
  a.state = o.get<std::string>("state");
  a.why = o.get_or<std::string>("why", "");
  a.at = o.get<std::string>("at");
  return a;
}

ActivityUpdate ActivityUpdate::from_json(const util::json::Object& o) {
  ActivityUpdate u;
  u.id = o.get<std::string>("id");
  u.state = o.get<std::string>("state");
  u.why = o.get_or<std::string>("why", "");
  return u;
}

// An exception while reading, parsing or converting gives up the whole list, so the next note with
// a name starts the log over with its own entry.
std::vector<Activity> read_activity(store::Db& db) {
  try {
    std::optional<std::string> stored = store::get_kv(db, "drive_activity");
    if (!stored) return {};
    return util::json::read<std::vector<Activity>>(util::json::parse(*stored));
  } catch (const std::exception&) {
    return {};
  }
}

void note_activity(store::Db& db, std::string_view id, const std::optional<std::string>& name,
                   std::string_view state, std::string_view why) {
  std::vector<Activity> log = read_activity(db);
  std::optional<Activity> earlier;
  for (auto it = log.begin(); it != log.end(); ++it) {
    if (it->id == id) {
      // The entry is moved out before erase destroys it, and the loop must stop there because
      // erase invalidates `it`.
      earlier = std::move(*it);
      log.erase(it);
      break;
    }
  }
  // An update for an id that was cleared or pushed out by the cap has no name to show, so nothing
  // is written.
  if (!name && !earlier) return;
  Activity entry{std::string(id), name ? *name : earlier->name, std::string(state), std::string(why),
                 backend::now_iso()};
  log.insert(log.begin(), std::move(entry));
  // A new id on a full log makes 201 entries and the last, oldest one goes; a known id was erased
  // first, so the size stays at 200.
  if (log.size() > kMaxActivity) log.resize(kMaxActivity);
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Activity& e : log) a.push_back(e.to_json());
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw
    // and lose the note.
    store::set_kv(db, "drive_activity", a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception&) {
    // A failing store never disturbs the drive or the page's upload loop.
  }
}

std::vector<Activity> drive_activity(store::StoreState& store) {
  return store.with_db([](store::Db& db) { return read_activity(db); });
}

void drive_activity_clear(store::StoreState& store) {
  store.with_db([](store::Db& db) { store::set_kv(db, "drive_activity", "[]"); });
}

void drive_activity_update(store::StoreState& store, const std::vector<ActivityUpdate>& updates) {
  store.with_db([&](store::Db& db) {
    // Updates apply in order, each moving its entry to the front, so the last of a batch ends up
    // first.
    for (const ActivityUpdate& u : updates) note_activity(db, u.id, std::nullopt, u.state, u.why);
  });
}

}  // namespace drive
