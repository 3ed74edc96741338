/*
 * Keeps key material in three tables: the first key stored per user name in pinned_keys, the last
 * served set in share_wraps, and, through messages, the sender address that leads to a contact
 * key. The functions share only the connection passed in, and replace_share_wraps alone opens a
 * transaction.
 */
#include "store/pinned_keys.h"

#include "store/contacts.h"

namespace store {

std::optional<std::string> pinned_key(Db& db, const std::string& username) {
  auto st = db.prepare("SELECT public_key_armored FROM pinned_keys WHERE username=?1");
  st.bind(1, username);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

bool pin_key(Db& db, const std::string& username, const std::string& fingerprint, const std::string& armored) {
  {
    auto st = db.prepare("SELECT fingerprint FROM pinned_keys WHERE username=?1");
    st.bind(1, username);
    // An existing row settles the answer here, so the INSERT below runs only for a new user name;
    // `armored` is not compared, only the fingerprint.
    if (st.step()) return st.text(0) == fingerprint;
  }
  db.run("INSERT INTO pinned_keys(username,fingerprint,public_key_armored,pinned_at) VALUES(?1,?2,?3,datetime('now'))",
         username, fingerprint, armored);
  return true;
}

std::vector<ShareWrapRow> share_wraps(Db& db) {
  auto st = db.prepare(
      "SELECT share_id,version,kind,owner_username,signer_username,share_fingerprint,wrapped FROM share_wraps "
      "ORDER BY share_id, version");
  std::vector<ShareWrapRow> rows;
  while (st.step()) {
    std::int64_t v = st.integer(1);
    // SQLite integers are signed 64-bit, so the range is checked before narrowing: 4294967296
    // would otherwise turn into version 0. One bad row fails the whole read.
    if (v < 0 || v > 4294967295LL) throw util::Error("share_wraps.version out of range: " + std::to_string(v));
    rows.push_back({st.text(0), static_cast<std::uint32_t>(v), st.text(2), st.text(3), st.text(4), st.text(5),
                    st.text(6)});
  }
  return rows;
}

void replace_share_wraps(Db& db, const std::vector<ShareWrapRow>& rows) {
  db.transaction([&] {
    // An empty `rows` leaves the table empty.
    db.exec("DELETE FROM share_wraps");
    auto st = db.prepare(
        "INSERT INTO share_wraps(share_id,version,kind,owner_username,signer_username,share_fingerprint,wrapped) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)");
    for (const auto& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped, so each round resets it
      // first.
      st.reset();
      st.bind_all(r.share_id, r.version, r.kind, r.owner_username, r.signer_username, r.share_fingerprint, r.wrapped);
      st.run();
    }
  });
}

std::vector<std::string> signer_keys_for(Db& db, const std::string& message_id) {
  auto from = db.query_opt_text("SELECT from_email FROM messages WHERE id=?1", message_id);
  if (!from || from->empty()) return {};
  auto key = get_contact_key(db, *from);
  if (!key) return {};
  return {*key};
}

}  // namespace store
