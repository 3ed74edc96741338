// What the file store tells the drive: a local id that became a service id, and a content
// version the service reported after an upload. The drive installs its handlers once at
// start-up; until then (and in tests) both notices go nowhere. A handler runs on the
// caller's connection under its StoreState lock and reports nothing back.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/db.h"

namespace files {

struct DriveHooks {
  void (*note_promotion)(store::Db& db, std::string_view local_id, std::string_view service_id) = nullptr;
  void (*note_upload)(store::Db& db, std::string_view id, std::int64_t version) = nullptr;
};

// Replaces the handlers (null members do nothing).
void set_drive_hooks(DriveHooks hooks);

void note_promotion(store::Db& db, std::string_view local_id, std::string_view service_id);
void note_upload(store::Db& db, std::string_view id, std::int64_t version);

}  // namespace files
