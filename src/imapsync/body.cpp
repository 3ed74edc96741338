#include "imapsync/body.h"

#include <utility>

#include "applog/applog.h"
#include "crypto/session.h"
#include "imapsync/fetch.h"
#include "imapsync/names.h"
#include "mime/decode.h"
#include "store/content.h"
#include "store/external_accounts.h"
#include "store/mail.h"
#include "store/pinned_keys.h"
#include "util/error.h"
#include "util/json.h"
#include "util/utf8.h"
#include "util/strings.h"

namespace imapsync {
namespace {

std::string exceeds(std::uint32_t uid) {
  return util::format("message body exceeds {} bytes (uid {})", {std::to_string(limits().literal), std::to_string(uid)});
}

// The whole message of `uid` in a FETCH response: the string of its "BODY[]" item when
// the response's UID item is that UID. Any other body item ("BODY[TEXT]", "BODY[1]",
// "BODY[]<0>", another UID's or one without a UID) is named in `ignored` and not taken.
Value* body_item(Response& r, std::uint32_t uid, std::string& ignored) {
  if (r.kind != Response::Kind::Untagged || r.data.size() < 3 || !r.data[1].is_atom("FETCH") ||
      r.data[2].kind != Value::Kind::List)
    return nullptr;
  auto& items = r.data[2].items;
  std::optional<std::uint32_t> response_uid;
  Value* whole = nullptr;
  std::string sections;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const auto& name = items[i];
    if (name.kind != Value::Kind::Atom) continue;
    if (name.is_atom("UID")) {
      response_uid = items[i + 1].number();
      continue;
    }
    if (util::to_lower_ascii(name.text.substr(0, 5)) != "body[") continue;
    if (name.is_atom("BODY[]") && items[i + 1].kind == Value::Kind::String && !whole) {
      whole = &items[i + 1];
      continue;
    }
    sections += (sections.empty() ? "" : ",") + name.text.substr(0, 64);
  }
  if (whole && response_uid == uid) return whole;
  if (whole) sections += (sections.empty() ? "" : ",") + std::string("BODY[]");
  if (!sections.empty())
    ignored = "section " + sections + " of uid " + (response_uid ? std::to_string(*response_uid) : std::string("none"));
  return nullptr;
}

std::uint16_t port_of(std::int64_t port) {
  if (port < 0 || port > 65535) throw util::Error("invalid port: " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

// What step 4 reads under the store lock.
struct Account {
  store::ExternalAccountInput settings;
  std::optional<store::ExternalKey> own_key;
  std::vector<std::string> signers;
  std::optional<std::uint32_t> uid_validity;  // kept for the row's folder
  ~Account() {
    settings.wipe_secrets();
    if (own_key) {
      util::wipe_string(own_key->passphrase);
      util::wipe_string(own_key->private_key);
    }
  }
};

}  // namespace

std::optional<std::string> fetch_raw(Session& session, std::uint32_t uid) {
  Command cmd("UID FETCH");
  cmd.atom(std::to_string(uid)).atom("BODY.PEEK[]");
  const std::string tag = session.send(cmd);
  for (;;) {
    std::optional<Response> r;
    try {
      r = session.read_response();
    } catch (const util::Error& e) {
      // The only literal this command asks for is the message itself, and one response
      // holds at most that and a line of other items.
      if (e.kind() == util::ErrorKind::TooLarge) throw util::Error(exceeds(uid));
      throw;
    }
    if (!r) throw util::Error("connection closed");
    if (r->kind == Response::Kind::Tagged && r->tag == tag) {
      if (r->status != "OK") throw util::Error(r->line);
      return std::nullopt;
    }
    std::string ignored;
    if (Value* body = body_item(*r, uid, ignored)) {
      if (body->text.size() > limits().literal) throw util::Error(exceeds(uid));
      return std::move(body->text);
    }
    if (!ignored.empty()) applog::log("imap body fetch of uid " + std::to_string(uid) + ": ignored " + ignored);
  }
}

std::string fetch_body(store::StoreState& stores, crypto::CryptoState& keys, const std::string& message_id) {
  // 1-3: where the row lives; the UID comes from the id, the mailbox from the folder. A
  // POP3 row's unique id may hold ":": read after its folder's part it stays whole (and is
  // no UID), not cut at its own last ":".
  const auto location =
      stores.with_db([&](store::Db& db) { return store::get_message_location(db, message_id); });
  if (!location) throw util::Error("message not found");
  const auto& [account_id, folder_id] = *location;
  const auto uid = parse_uid(message_uid_text(message_id, folder_id));
  if (!uid) throw util::Error("bad external message id");
  const std::string prefix = account_id + ":";
  const std::string mailbox = util::starts_with(folder_id, prefix) ? folder_id.substr(prefix.size()) : folder_id;
  const bool sent = is_sent_name(mailbox);

  // 4: settings, own key and signer keys.
  Account account;
  stores.with_db([&](store::Db& db) {
    auto settings = store::get_external_account(db, account_id);
    if (!settings) throw util::Error("account not found");
    account.settings = std::move(*settings);
    account.own_key = store::get_external_key(db, account_id);
    if (!sent) account.signers = store::signer_keys_for(db, message_id);
    account.uid_validity = stored_uid_validity(db, folder_id);
  });
  if (sent && account.own_key) account.signers = {account.own_key->public_key};

  // 5-9: one connection for this fetch.
  const auto& s = account.settings;
  Session session = do_login(connect(s.in_host, port_of(s.in_port), s.in_security, s.tls_pinned_cert), s.in_username,
                             s.in_password);
  const auto validity = util::with_context("examine " + mailbox, [&] {
    Reply reply = timed("examine", [&] { return session.run(Command("EXAMINE").string(mailbox)); });
    if (!reply.ok()) throw util::Error(reply.description());
    return uid_validity(reply);
  });
  // Under another UIDVALIDITY the row's UID names another message, or none.
  if (renumbered(account.uid_validity, validity))
    throw util::Error("the server renumbered this folder's messages; refresh the folder to open them");
  auto raw = timed_for("fetch data", mailstream::kDataLimit, [&] { return fetch_raw(session, *uid); });
  session.logout();
  if (!raw) throw util::Error("message body not found (uid " + std::to_string(*uid) + ")");

  // 10: decode with the account's own key, else with the unlocked account key.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
  mime::Decoded decoded;
  if (account.own_key) {
    const auto own = crypto::Session::unlock(account.own_key->private_key, account.own_key->passphrase);
    decoded = mime::decode_body(bytes, mime::decrypt_step(own, account.signers), mime::signature_step(account.signers));
  } else {
    keys.with_session([&](const crypto::Session& unlocked) {
      if (sent) account.signers = {unlocked.public_key_armored()};
      decoded = mime::decode_body(bytes, mime::decrypt_step(unlocked, account.signers),
                                     mime::signature_step(account.signers));
    });
  }

  // 11: the results in one transaction, so that a failure leaves the row as it was. The
  // source is stored as received when it is UTF-8 (nearly always), else with U+FFFD.
  stores.with_db([&](store::Db& db) { mime::store_decoded(db, message_id, *raw, decoded); });
  return std::move(decoded.text);
}

}  // namespace imapsync
