// Commands of synchronisation: the change-feed pull and the replay of the native outbox
// kinds. Both run on the task pool; the work (and every lock it takes) is in src/sync.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "syncing/pull.h"
#include "syncing/push.h"

namespace app {

void register_sync_commands(Registry& r) {
  r.add("sync_pull", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto& http = c.http();
    auto& crypto = c.crypto();
    auto& store = c.store();
    auto& spool = c.spool();
    return syncing::to_json(syncing::pull(http, crypto, store, spool));
  });

  r.add("sync_push", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto& http = c.http();
    auto& store = c.store();
    return syncing::to_json(syncing::push(http, store));
  });
}

}  // namespace app
