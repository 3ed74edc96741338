#include "pop/download.h"

#include <optional>
#include <unordered_set>
#include <span>
#include <vector>

#include "crypto/decrypt.h"
#include "crypto/session.h"
#include "imapsync/names.h"
#include "mime/address.h"
#include "mime/attachments.h"
#include "mime/decode.h"
#include "pop/headers.h"
#include "pop/pop.h"
#include "store/contacts.h"
#include "store/content.h"
#include "store/mail.h"
#include "util/error.h"
#include "util/json.h"
#include "util/utf8.h"
#include "util/secret_buffer.h"
#include "util/wipe_on_exit.h"

namespace pop {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void upsert_account_and_inbox(store::Db& db, const std::string& account_id, const store::ExternalAccountInput& a,
                              const std::string& folder_id) {
  db.run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,?4) "
         "ON CONFLICT(id) DO UPDATE SET label=?2, address=?3, kind=?4",
         account_id, a.label, a.email, "external");
  db.run("INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread)\n"
         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
         "ON CONFLICT(id) DO UPDATE SET name=?3, glyph=?4, kind=?5, parent_id=?6, position=?7, unread=?8",
         folder_id, account_id, "Inbox", "inbox", "system", nullptr, 0, 0);
}

store::SyncedMessage row_of(const std::string& id, const std::string& account_id, const std::string& folder_id,
                            const HeaderRecord& h) {
  store::SyncedMessage m;
  m.id = id;
  m.account_id = account_id;
  m.folder_id = folder_id;
  m.received_at = h.date;
  m.from_name = h.from_name;
  m.from_email = h.from_email;
  m.subject = h.subject;
  m.headers_json = mime::headers_json(h.from_email, h.from_name, h.to, h.cc, h.subject);
  return m;
}

mime::Decoded decode(const std::string& raw, const crypto::Session& session, const std::vector<std::string>& signers) {
  return mime::decode_body(bytes_of(raw), mime::decrypt_step(session, signers), mime::signature_step(signers));
}

}  // namespace

std::uint64_t pop3_fetch_into_store(crypto::CryptoState& crypto_state, store::StoreState& store_state,
                                    const std::string& account_id, const store::ExternalAccountInput& account) {
  Settings settings{account.in_host, 0, account.in_security, account.tls_pinned_cert, account.in_username,
                    account.in_password};
  util::WipeOnExit wipe{settings.password};
  if (account.in_port < 0 || account.in_port > 65535)
    throw util::Error("invalid port: " + std::to_string(account.in_port));
  settings.port = static_cast<std::uint16_t>(account.in_port);

  const std::string folder_id = imapsync::inbox_folder_id(account_id);
  auto id_of = [&](std::string_view uid) { return imapsync::message_id(account_id, "INBOX", uid); };

  // Messages stored before are retrieved and counted but not held: every run retrieves
  // the whole mailbox, which need not fit in memory once it is stored. The store lock is
  // not held across the network phase; the store phase checks each message again.
  const std::unordered_set<std::string> stored = store_state.with_db([&](store::Db& db) {
    std::unordered_set<std::string> ids;
    auto st = db.prepare("SELECT id FROM messages WHERE folder_id=?1 AND body_plaintext IS NOT NULL");
    st.bind(1, folder_id);
    while (st.step()) ids.insert(st.text(0));
    return ids;
  });
  std::vector<PopMessage> messages = fetch(settings, [&](std::string_view uid) { return !stored.contains(id_of(uid)); });
  const std::uint64_t retrieved = messages.size();

  std::optional<store::ExternalKey> own_key =
      store_state.with_db([&](store::Db& db) { return store::get_external_key(db, account_id); });
  util::WipeOnExit wipe_key{own_key};

  // Lock order: crypto before store. The session lock is held only when it may be needed.
  std::unique_lock<std::mutex> crypto_lock;
  if (!own_key) crypto_lock = std::unique_lock(crypto_state.mutex);
  store_state.with_db([&](store::Db& db) {
    upsert_account_and_inbox(db, account_id, account, folder_id);

    std::optional<crypto::Session> own_session;  // unlocked at the first message to store
    for (PopMessage& m : messages) {
      const std::string id = id_of(m.uid);
      if (!m.kept || store::get_body(db, id)) continue;
      const HeaderRecord h = parse_headers(m.raw);
      store::upsert_synced_message(db, row_of(id, account_id, folder_id, h));
      std::vector<std::string> signers;
      if (auto key = store::get_contact_key(db, h.from_email)) signers.push_back(std::move(*key));
      const crypto::Session* session = nullptr;
      if (own_key) {
        if (!own_session) own_session.emplace(crypto::Session::unlock(own_key->private_key, own_key->passphrase));
        session = &*own_session;
      } else {
        if (!crypto_state.session) throw util::Error(crypto::kLocked);
        session = &*crypto_state.session;
      }
      // The content columns in one transaction, so that a run cut short never leaves a body
      // (which marks the message as stored) without its raw source, verdict or attachments.
      mime::Decoded decoded = decode(m.raw, *session, signers);
      mime::store_decoded(db, id, m.raw, decoded);
    }
  });
  return retrieved;
}

}  // namespace pop
