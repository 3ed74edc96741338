// Commands of the service client: the base URL, the cookie session, sign-out, the page's
// request relay and the update manifest. The work is done in src/net; these handlers
// decode the arguments and wire the steps that touch other state objects.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "crypto/state.h"
#include "app/drive_app.h"
#include "drive/mod.h"
#include "net/manifest.h"
#include "net/relay.h"
#include "net/session.h"
#include "spool/spool.h"
#include "store/kv.h"
#include "store/state.h"

namespace app {

// Connects the page to the HTTP client in c.http(), which all of these commands share. The request
// commands and the manifest fetch wait on the network and so run as Async. Saving the session and
// signing out also reach other services, through callbacks that the net module is given to run.
void register_net_commands(Registry& r) {
  r.add("net_set_base", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto base = c.args.get<std::string>("base");
    net::set_base(c.http(), base);
    return nullptr;
  });

  r.add("persist_session", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto& client = c.http();
    // The store is checked inside the callback, so a closed one raises kNotOpen only when there is
    // a pair to write. Each pair takes the store lock separately.
    net::persist_session(client, [&](const std::string& key, const std::string& value) {
      if (!c.services.store) throw util::Error(store::kNotOpen);
      c.services.store->with_db([&](store::Db& db) { store::set_kv(db, key, value); });
    });
    return nullptr;
  });

  r.add("sign_out", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto& client = c.http();
    // A step is set only for a service that exists; the others stay empty. The lambdas refer to
    // this call's c, so they must not be kept after sign_out returns.
    net::SignOutSteps steps;
    if (c.services.drive) steps.detach_drive = [&] { drive::detach_all(drive_app(c.services, c.app)); };
    if (c.services.crypto) steps.drop_key = [&] { crypto::wipe(*c.services.crypto); };
    if (c.services.store) steps.close_store = [&] { c.services.store->close(); };
    if (c.services.spool) {
      steps.close_spool = [&] {
        std::lock_guard lock(c.services.spool->mu);
        if (c.services.spool->db) sqlite3_close_v2(c.services.spool->db);
        // Cleared under the same lock as the close, so the next holder sees null instead of a
        // closed handle.
        c.services.spool->db = nullptr;
      };
    }
    net::sign_out(client, steps, c.services.events);
    return nullptr;
  });

  r.add("http_request", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto req = c.args.get<net::WebRequest>("req");
    return net::http_request(c.http(), req).to_json();
  });

  r.add("http_request_multipart", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    auto req = c.args.get<net::MultipartRequest>("req");
    return net::http_request_multipart(c.http(), req).to_json();
  });

  r.add("fetch_update_manifest", Mode::Async, [](Call& c) -> nlohmann::ordered_json {
    return nlohmann::ordered_json(net::fetch_update_manifest(c.http()));
  });
}

}  // namespace app
