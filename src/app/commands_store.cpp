// Commands of the local store's core: opening, key-value settings, deletion log,
// integrity check, repair and usage report. The store module does the work; these
// handlers decode arguments, take the state locks and serialise results.
#include <array>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "applog/applog.h"
#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "crypto/state.h"
#include "net/http_client.h"
#include "store/account_store.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/external_accounts.h"
#include "store/mail.h"
#include "store/structure.h"
#include "store/maintenance.h"
#include "store/state.h"
#include "util/base64.h"
#include "store/schema.h"
#include "util/paths.h"
#include "util/random.h"
#include "util/secret_buffer.h"
#include "crypto/session.h"

namespace app {
namespace {

store::StoreState& store_state(Call& c) {
  if (!c.services.store) throw util::Error("store state not registered");
  return *c.services.store;
}

// Runs `fn` on the open connection under the store lock; "store not open" when empty.
template <typename Fn>
nlohmann::json with_store(Call& c, Fn&& fn) {
  return store_state(c).with_db(std::forward<Fn>(fn));
}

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

// One attachment as the page hands it in (an object, or an array of the three texts in this
// order); the bytes are base64 text.
struct AttachmentPayload {
  std::string filename;
  std::string mime;
  std::string bytes_b64;
  static constexpr const char* json_name = "AttachmentPayload";
  static constexpr std::array<const char*, 3> json_fields{"filename", "mime", "bytesB64"};
  static AttachmentPayload from_json(const util::json::Object& o) {
    return AttachmentPayload{o.get<std::string>("filename"), o.get<std::string>("mime"),
                             o.get<std::string>("bytesB64")};
  }
};

template <typename T>
nlohmann::json json_list(const std::vector<T>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(store::to_json(row));
  return out;
}

nlohmann::json opt_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

static void register_mail_store_commands(Registry& r) {
  r.add("store_replace_structure", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto accounts = c.args.get<std::vector<store::StructureAccount>>("accounts");
    const auto authoritative = c.args.get<bool>("authoritative");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::replace_structure(db, accounts, authoritative);
      return nullptr;
    });
  });
  r.add("store_set_folder", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto folder = c.args.opt<std::string>("parentId");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_folder(db, id, folder);
      return nullptr;
    });
  });
  r.add("store_list_accounts", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) { return json_list(store::list_accounts(db)); });
  });
  r.add("store_list_folder", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto account_id = c.args.get<std::string>("accountId");
    const auto folder_id = c.args.get<std::string>("folderId");
    return with_store(c, [&](store::Db& db) { return json_list(store::list_folder(db, account_id, folder_id)); });
  });
  r.add("store_list_all_unread", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) { return json_list(store::list_all_unread(db)); });
  });
  r.add("store_search_messages", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto query = c.args.get<std::string>("query");
    const auto limit = c.args.opt<std::int64_t>("limit").value_or(200);
    return with_store(c, [&](store::Db& db) { return json_list(store::search_messages(db, query, limit)); });
  });

  using Getter = std::optional<std::string> (*)(store::Db&, const std::string&);
  const std::pair<const char*, Getter> getters[] = {{"store_get_headers", store::get_headers},
                                                    {"store_get_body", store::get_body},
                                                    {"store_get_html", store::get_html},
                                                    {"store_get_raw", store::get_raw}};
  for (const auto& [name, getter] : getters) {
    r.add(name, Mode::Sync, [getter](Call& c) -> nlohmann::json {
      const auto id = c.args.get<std::string>("id");
      return with_store(c, [&](store::Db& db) { return opt_text(getter(db, id)); });
    });
  }

  r.add("store_set_body", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto body = c.args.get<std::string>("body");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_body(db, id, body);
      return nullptr;
    });
  });
  r.add("store_set_message_sig", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto sig = c.args.get<std::string>("sigStatus");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_message_sig(db, id, /*encrypted=*/true, sig);
      return nullptr;
    });
  });
  r.add("store_delete_message_local", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::delete_message_local(db, id);
      return nullptr;
    });
  });
  r.add("store_set_read", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto read = c.args.get<bool>("read");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_read(db, id, read);
      return nullptr;
    });
  });
  r.add("store_set_flag", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto flag = c.args.opt<std::string>("flag");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_flag(db, id, flag);
      return nullptr;
    });
  });
  r.add("store_set_deleted", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto deleted_at = c.args.opt<std::string>("deletedAt");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_deleted(db, id, deleted_at);
      return nullptr;
    });
  });

  r.add("store_put_attachments", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto message_id = c.args.get<std::string>("messageId");
    const auto payloads = c.args.get<std::vector<AttachmentPayload>>("attachments");
    // Every payload is decoded before the lock: a bad one stores nothing.
    std::vector<store::AttachmentInput> list;
    for (const auto& p : payloads) {
      list.push_back(store::AttachmentInput{p.filename, p.mime, crypto::b64_decode_strict(p.bytes_b64)});
    }
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::replace_attachments(db, message_id, list);
      return nullptr;
    });
  });
  r.add("store_list_attachments", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto message_id = c.args.get<std::string>("messageId");
    return with_store(c, [&](store::Db& db) { return json_list(store::list_attachments(db, message_id)); });
  });
  r.add("store_attachment_b64", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      auto bytes = store::get_attachment(db, id);
      if (!bytes) throw util::Error("attachment not found");
      return crypto::b64_encode(*bytes);
    });
  });
  r.add("store_forget_folder", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto folder_id = c.args.get<std::string>("folderId");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::delete_folder(db, folder_id, store::DeletionReason::UserAction);
      return nullptr;
    });
  });
  r.add("store_resync_account", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) -> nlohmann::json {
      store::reset_sync_cursor(db);
      return nullptr;
    });
  });
  r.add("store_empty_local_trash", Mode::Async, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) -> nlohmann::json { return store::empty_local_trash(db); });
  });
  r.add("store_messages_needing_body", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto limit = c.args.get<std::uint32_t>("limit");
    return with_store(c, [&](store::Db& db) -> nlohmann::json { return store::messages_needing_body(db, limit); });
  });
  r.add("store_messages_needing_attachments", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto limit = c.args.get<std::uint32_t>("limit");
    return with_store(c,
                      [&](store::Db& db) -> nlohmann::json { return store::messages_needing_attachments(db, limit); });
  });
  r.add("store_mark_trashed_server_purged", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto account_id = c.args.opt<std::string>("accountId");
    return with_store(c,
                      [&](store::Db& db) -> nlohmann::json { return store::mark_trashed_server_purged(db, account_id); });
  });
}

static void register_external_account_commands(Registry& r) {
  r.add("store_add_external_account", Mode::Sync, [](Call& c) -> nlohmann::json {
    auto account = c.args.get<store::ExternalAccountInput>("account");
    const std::string id = util::random_hex_id();
    auto result = with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::insert_external_account(db, id, account);
      return id;
    });
    account.wipe_secrets();
    return result;
  });
  r.add("store_update_external_account", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    auto account = c.args.get<store::ExternalAccountInput>("account");
    auto result = with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::update_external_account(db, id, account);
      return nullptr;
    });
    account.wipe_secrets();
    return result;
  });
  r.add("store_list_external_accounts", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) { return json_list(store::list_external_accounts(db)); });
  });
  r.add("store_delete_external_account", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::delete_external_account(db, id);
      return nullptr;
    });
  });
  r.add("store_set_pinned_cert", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto id = c.args.get<std::string>("id");
    const auto der = c.args.opt<std::vector<std::uint8_t>>("der");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_pinned_cert(db, id, der);
      return nullptr;
    });
  });
  r.add("store_set_external_key", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto account_id = c.args.get<std::string>("accountId");
    auto private_key = c.args.get<std::string>("privateKey");
    auto passphrase = c.args.get<std::string>("passphrase");
    store::ExternalKey key;
    try {
      auto session = crypto::Session::unlock(private_key, passphrase);
      key.public_key = session.public_key_armored();
    } catch (const util::Error& e) {
      util::wipe_string(private_key);
      util::wipe_string(passphrase);
      throw util::Error("Couldn't unlock that key. Check the key and passphrase (" + e.outer() + ").");
    }
    key.private_key = std::move(private_key);
    key.passphrase = std::move(passphrase);
    auto result = with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_external_key(db, account_id, key);
      return nullptr;
    });
    util::wipe_string(key.passphrase);
    return result;
  });
  r.add("store_has_external_key", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto account_id = c.args.get<std::string>("accountId");
    return with_store(c, [&](store::Db& db) -> nlohmann::json { return store::has_external_key(db, account_id); });
  });
  r.add("store_delete_external_key", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto account_id = c.args.get<std::string>("accountId");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::delete_external_key(db, account_id);
      return nullptr;
    });
  });
}

void register_store_commands(Registry& r) {
  register_mail_store_commands(r);
  register_external_account_commands(r);
  r.add("store_open", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto username = c.args.get<std::string>("username");
    // (The drive's stale-mount cleanup for this user belongs first, before any lock.)
    if (!c.services.crypto) throw util::Error("crypto state not registered");
    auto& stores = store_state(c);
    // Order of locks: crypto, then store (only to install the finished connection).
    std::lock_guard crypto_lock(c.services.crypto->mutex);
    if (!c.services.crypto->session) throw util::Error(crypto::kLocked);

    const auto dir = util::app_data_dir();
    store::ensure_data_dir(dir);
    const auto files = store::account_files(dir, username);
    SessionKeySealer sealer(*c.services.crypto->session);
    store::SessionRestore restore;
    if (net::HttpClient* http = c.services.http) {
      restore.has_cookies = [http] { return http->has_cookies(); };
      restore.import_cookies = [http](const std::string& text) { http->import_cookies(text); };
    }
    auto opened = store::open_account_store(files, sealer, restore);
    if (opened.outcome == store::KeyOutcome::RecoveredUnusableKeyFile) {
      applog::log("store key file did not open with this account key; previous store set aside");
    } else if (opened.outcome == store::KeyOutcome::RecoveredMissingKeyFile) {
      applog::log("store key file missing; previous database set aside");
    }
    stores.install(std::move(opened.db));
    applog::log("store opened");
    return nullptr;
  });

  r.add("store_kv_get", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto key = c.args.get<std::string>("key");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      auto v = store::get_kv(db, key);
      return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    });
  });

  r.add("store_kv_set", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto key = c.args.get<std::string>("key");
    const auto value = c.args.get<std::string>("value");
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      store::set_kv(db, key, value);
      return nullptr;
    });
  });

  r.add("store_recent_deletions", Mode::Sync, [](Call& c) -> nlohmann::json {
    const auto limit = c.args.opt<std::int64_t>("limit").value_or(50);
    return with_store(c, [&](store::Db& db) -> nlohmann::json {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& rec : store::recent_deletions(db, limit)) out.push_back(store::to_json(rec));
      return out;
    });
  });

  r.add("store_repair", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) -> nlohmann::json { return store::repair_store(db); });
  });

  r.add("store_check_integrity", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) -> nlohmann::json { return store::to_json(store::check_integrity(db)); });
  });

  r.add("store_usage", Mode::Sync, [](Call& c) -> nlohmann::json {
    return with_store(c, [](store::Db& db) -> nlohmann::json { return store::to_json(store::usage(db)); });
  });

  r.add("store_layout", Mode::Sync, [](Call&) -> nlohmann::json { return "none"; });

  r.add("store_reorganise", Mode::Sync, [](Call& c) -> nlohmann::json {
    (void)c.args.get<std::string>("username");
    throw util::Error("Only the iPhone reorganises its local copy.");
  });
}

}  // namespace app
