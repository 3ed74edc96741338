// Commands of the external mail accounts: their settings, pinned server certificates and
// OpenPGP keys. Secrets the page hands in are wiped once stored.
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/json_rows.h"
#include "crypto/session.h"
#include "store/external_accounts.h"
#include "store/state.h"
#include "util/random.h"
#include "util/secret_buffer.h"
#include "util/wipe_on_exit.h"

namespace app {

void register_external_account_commands(Registry& r) {
  r.add("store_add_external_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    auto account = c.args.get<store::ExternalAccountInput>("account");
    // Also when the store refuses (closed, a failed write): the passwords never outlive the call.
    util::WipeOnExit wipe{account};
    const std::string id = util::random_hex_id();
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::insert_external_account(db, id, account);
      return id;
    });
  });
  r.add("store_update_external_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    auto account = c.args.get<store::ExternalAccountInput>("account");
    util::WipeOnExit wipe{account};
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::update_external_account(db, id, account);
      return nullptr;
    });
  });
  r.add("store_list_external_accounts", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) { return json_list(store::list_external_accounts(db)); });
  });
  r.add("store_delete_external_account", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::delete_external_account(db, id);
      return nullptr;
    });
  });
  r.add("store_set_pinned_cert", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto id = c.args.get<std::string>("id");
    const auto der = c.args.opt<std::vector<std::uint8_t>>("der");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_pinned_cert(db, id, der);
      return nullptr;
    });
  });
  r.add("store_set_external_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto account_id = c.args.get<std::string>("accountId");
    auto private_key = c.args.get<std::string>("privateKey");
    auto passphrase = c.args.get<std::string>("passphrase");
    store::ExternalKey key;
    // The key and its passphrase are wiped however the command ends, a refused store write
    // included, in whichever of these objects holds them by then.
    util::WipeOnExit wipe{private_key, passphrase, key};
    {
      std::optional<crypto::Session> session;
      try {
        session.emplace(crypto::Session::unlock(private_key, passphrase));
      } catch (const util::Error& e) {
        // The page gets the advice; app.log the chain below it.
        throw util::Error(e).context("Couldn't unlock that key. Check the key and passphrase (" + e.outer() + ").");
      }
      // A key that unlocks but whose certificate can't be written out answers that
      // failure's own text, not the unlock advice.
      key.public_key = session->public_key_armored();
    }
    key.private_key = std::move(private_key);
    key.passphrase = std::move(passphrase);
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_external_key(db, account_id, key);
      return nullptr;
    });
  });
  r.add("store_has_external_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto account_id = c.args.get<std::string>("accountId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json { return store::has_external_key(db, account_id); });
  });
  r.add("store_delete_external_key", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto account_id = c.args.get<std::string>("accountId");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::delete_external_key(db, account_id);
      return nullptr;
    });
  });
}

}  // namespace app
