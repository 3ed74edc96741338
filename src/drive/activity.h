// The drive activity log: what happened to the files saved in the drive, one entry per
// file id (its name, its latest state with a reason, the time of that change), newest
// first, at most 200 entries, kept whole in the key-value entry `drive_activity`.
//
// The drive notes "queued" when it hands new or changed content over for upload; the page
// reports later states ("sent", "waiting", "attention", ...) through the update command.
// Every reader and writer runs with the store lock held, so one note's read, change and
// write never interleave with another's.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "util/json.h"

namespace store { class StoreState; }

namespace drive {

inline constexpr std::size_t kMaxActivity = 200;

struct Activity {
  std::string id;
  std::string name;
  std::string state;
  std::string why;  // empty when there is no reason
  std::string at;   // UTC, milliseconds, "Z"

  // {"id","name","state","why","at"}.
  nlohmann::ordered_json to_json() const;
  // "id", "name", "state" and "at" required; a missing "why" reads as empty.
  static Activity from_json(const util::json::Object& o);
  bool operator==(const Activity&) const = default;
};

// Sent by the page: "id" and "state" required, a missing "why" reads as empty.
struct ActivityUpdate {
  std::string id;
  std::string state;
  std::string why;
  static ActivityUpdate from_json(const util::json::Object& o);
};

// The log, newest first; empty when absent or unreadable as a whole.
std::vector<Activity> read_activity(store::Db& db);
// Moves the id's entry to the front with the new state, reason and time. With a name the
// entry is made or replaced; without one only an existing entry is updated (and keeps its
// name). Write failures are dropped.
void note_activity(store::Db& db, std::string_view id, const std::optional<std::string>& name,
                   std::string_view state, std::string_view why);

// The three commands' bodies; "store not open" when the store is closed.
std::vector<Activity> drive_activity(store::StoreState& store);
void drive_activity_clear(store::StoreState& store);  // leaves "[]"; a failed write throws
void drive_activity_update(store::StoreState& store, const std::vector<ActivityUpdate>& updates);

}  // namespace drive
