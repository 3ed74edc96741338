// Commands of synchronisation: the change-feed pull and the replay of the native outbox
// kinds. Both run on the task pool; the work (and every lock it takes) is in src/sync.
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "sync/pull.h"
#include "sync/push.h"

namespace app {

namespace {

template <typename T>
T& state(T* p, const char* what) {
  if (!p) throw util::Error(std::string(what) + " not registered");
  return *p;
}

}  // namespace

void register_sync_commands(Registry& r) {
  r.add("sync_pull", Mode::Async, [](Call& c) -> nlohmann::json {
    auto& http = state(c.services.http, "net state");
    auto& crypto = state(c.services.crypto, "crypto state");
    auto& store = state(c.services.store, "store state");
    auto& spool = state(c.services.spool, "spool state");
    return syncing::to_json(syncing::pull(http, crypto, store, spool));
  });

  r.add("sync_push", Mode::Async, [](Call& c) -> nlohmann::json {
    auto& http = state(c.services.http, "net state");
    auto& store = state(c.services.store, "store state");
    return syncing::to_json(syncing::push(http, store));
  });
}

}  // namespace app
