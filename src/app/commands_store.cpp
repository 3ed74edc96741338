// Commands of the local store's core: opening, key-value settings, deletion log,
// integrity check, repair and usage report. The store module does the work; these
// handlers decode arguments, take the state locks and serialise results.
#include <mutex>
#include <span>
#include <string>

#include "app/commands.h"
#include "applog/applog.h"
#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "drive/mod.h"
#include "files/content.h"
#include "net/http_client.h"
#include "net/session.h"
#include "store/account_store.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/maintenance.h"
#include "store/schema.h"
#include "store/state.h"
#include "util/paths.h"
#include "util/secret_buffer.h"

namespace app {
namespace {

// The store key sealed to the account's own certificate: an unsigned, binary-format
// OpenPGP message with visible recipients, opened with the unlocked session.
class SessionKeySealer final : public store::KeySealer {
 public:
  explicit SessionKeySealer(const crypto::Session& session) : session_(session) {}
  std::string seal(std::span<const std::uint8_t> key) override {
    return crypto::encrypt(nullptr, key, /*binary=*/true, {session_.public_key_armored()}, /*sign=*/false,
                           /*wildcard=*/false);
  }
  util::SecretBuffer unseal(std::string_view content) override { return crypto::decrypt_to_bytes(session_, content); }

 private:
  const crypto::Session& session_;
};

}  // namespace

void register_store_commands(Registry& r) {
  r.add("store_open", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto username = c.args.get<std::string>("username");
    // A dead drive mount a crashed run left for this user goes first, before any lock.
    drive::cleanup_stale(username);
    auto& keys = c.crypto();
    auto& stores = c.store();
    // Order of locks: crypto, then store (only to install the finished connection).
    std::lock_guard crypto_lock(keys.mutex);
    if (!keys.session) throw util::Error(crypto::kLocked);

    const auto dir = util::app_data_dir();
    store::ensure_data_dir(dir);
    const auto files = store::account_files(dir, username);
    SessionKeySealer sealer(*keys.session);
    store::SessionRestore restore;
    if (net::HttpClient* http = c.services.http)
      restore = [http](const std::optional<std::string>& saved) { (void)net::restore_session(*http, saved); };
    auto opened = store::open_account_store(files, sealer, restore);
    if (opened.outcome == store::KeyOutcome::RecoveredUnusableKeyFile) {
      applog::log("store key file did not open with this account key; previous store set aside");
    } else if (opened.outcome == store::KeyOutcome::RecoveredMissingKeyFile) {
      applog::log("store key file missing; previous database set aside");
    }
    // Before anyone writes: content writes a killed run committed are finished, and the
    // temporary and unreferenced blob files it left are removed.
    files::recover_blob_folder(opened.db);
    stores.install(std::move(opened.db));
    applog::log("store opened");
    return nullptr;
  });

  r.add("store_kv_get", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto key = c.args.get<std::string>("key");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      auto v = store::get_kv(db, key);
      return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    });
  });

  r.add("store_kv_set", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto key = c.args.get<std::string>("key");
    const auto value = c.args.get<std::string>("value");
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      store::set_kv(db, key, value);
      return nullptr;
    });
  });

  r.add("store_recent_deletions", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    const auto limit = c.args.opt<std::int64_t>("limit").value_or(50);
    return c.store().with_db([&](store::Db& db) -> nlohmann::ordered_json {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& rec : store::recent_deletions(db, limit)) out.push_back(store::to_json(rec));
      return out;
    });
  });

  r.add("store_repair", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json { return store::repair_store(db); });
  });

  r.add("store_check_integrity", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json { return store::to_json(store::check_integrity(db)); });
  });

  r.add("store_usage", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    return c.store().with_db([](store::Db& db) -> nlohmann::ordered_json { return store::to_json(store::usage(db)); });
  });

  r.add("store_layout", Mode::Sync, [](Call&) -> nlohmann::ordered_json { return "none"; });

  r.add("store_reorganise", Mode::Sync, [](Call& c) -> nlohmann::ordered_json {
    (void)c.args.get<std::string>("username");
    throw util::Error("Only the iPhone reorganises its local copy.");
  });
}

}  // namespace app
