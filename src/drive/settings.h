// The drive's settings as the page's drive screen reads and changes them: the selected
// folders, the automatic detach, the choice offered at quit, the first-use warning, the
// drive's status, the notice of files that were open at a forced detach and the list of
// open files. Each function is the body of one synchronous command; failures throw
// util::Error with the command's error text.
//
// Lock use: no function holds two of `DriveState` and `StoreState` at once; the folder
// selection's rebuild runs with neither held (the backend takes the store lock itself), and
// a shared reference keeps the core alive meanwhile.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "drive/core.h"
#include "util/json.h"

namespace store { class StoreState; }

namespace drive {

class DriveState;

inline constexpr const char* kChooseHours = "Choose 1, 2, 4 or 8 hours.";
inline constexpr const char* kChooseQuit = "Choose ask, remove or keep.";

struct DriveStatus {
  bool supported = true;
  bool attached = false;
  std::optional<std::string> mountpoint;  // the mount path (invalid UTF-8 replaced), or null
  bool warned = false;
  bool copies_on_disk = false;
  bool left_on_disk = false;
  // {"supported","attached","mountpoint","warned","copiesOnDisk","leftOnDisk"}.
  nlohmann::ordered_json to_json() const;
};

struct DriveAuto {
  bool sleep = false;            // detach when the session locks or the computer sleeps
  std::uint32_t idle_hours = 0;  // 0: never for idleness
  // {"sleep","idleHours"}; both required.
  nlohmann::ordered_json to_json() const;
  static DriveAuto from_json(const util::json::Object& o);
};

struct DriveNotice {
  std::vector<core::OpenFile> files;
  nlohmann::ordered_json to_json() const;  // {"files":[{"path","program"},...]}
};

// Never fails; `warned` is false with a closed store.
DriveStatus drive_status(DriveState& drive, store::StoreState& store);
std::vector<std::string> drive_get_folders(store::StoreState& store);
// Stores the ids as given, then rebuilds the attached drive's tree (if any); the selection
// stands even when the rebuild fails (its text is thrown).
void drive_set_folders(DriveState& drive, store::StoreState& store, const std::vector<std::string>& ids);
// The getters never fail and read defaults from a closed store (`store` may be null).
DriveAuto drive_get_auto(store::StoreState* store);
void drive_set_auto(store::StoreState* store, const DriveAuto& choice);
std::string drive_get_quit(store::StoreState* store);
void drive_set_quit(store::StoreState* store, const std::string& choice);
void drive_set_warned(store::StoreState& store);
// The notice of the last forced detach, taken: a second call answers no files.
DriveNotice drive_take_notice(store::StoreState* store);
std::vector<core::OpenFile> drive_open_files(DriveState& drive);

// The unsigned 32-bit decimal form of the idle setting: digits with one optional leading
// "+"; none for anything else.
std::optional<std::uint32_t> parse_hours(std::string_view text);

}  // namespace drive
