/*
 * Keeps the cached contact rows and the table of public keys by address. Contact rows carry a
 * pending flag that guards local changes: reconcile_contacts leaves flagged rows alone, and
 * promote_contact or clear_contact_pending takes the flag off. Public keys have no such guard and
 * are swapped as a whole set. Both the writing and the lookup of keys pass the address through
 * unicode_lower, which is what makes them meet.
 */
#include "store/contacts.h"

#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/deletion_log.h"

namespace store {

nlohmann::ordered_json to_json(const ContactRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["blob"] = r.blob;
  j["updatedAt"] = r.updated_at;
  j["pending"] = r.pending;
  return j;
}

ContactRowInput ContactRowInput::from_json(const util::json::Object& o) {
  // Positional initialisation: the order has to follow the fields of ContactRowInput, and since
  // all three are strings the compiler would not notice a swap.
  return {o.get<std::string>("id"), o.get<std::string>("blob"), o.get<std::string>("updatedAt")};
}

ContactKeyInput ContactKeyInput::from_json(const util::json::Object& o) {
  return {o.get<std::string>("email"), o.get<std::string>("publicKey")};
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the same mapping whatever the user's language settings are.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) throw util::Error(std::string("lower-case text: ") + u_errorName(status));
  // Lower-casing can lengthen the text: "İ" takes 2 bytes and its lower-case form 3. The 8 spare
  // bytes cover a few such letters; nine of them need 27 bytes where 26 are available, and the
  // second round then runs with the exact length ICU reported.
  std::string out(text.size() + 8, '\0');
  for (int round = 0; round < 2; ++round) {
    // ICU functions return at once when handed a failed status, so the overflow of the first round
    // must be cleared before the second.
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw util::Error(std::string("lower-case text: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw util::Error("lower-case text: buffer overflow");
}

std::vector<ContactRow> list_contacts(Db& db) {
  auto st = db.prepare("SELECT id,blob,updated_at,pending FROM contacts ORDER BY updated_at DESC, rowid ASC");
  std::vector<ContactRow> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.integer(3) != 0});
  return out;
}

void upsert_contact(Db& db, std::string_view id, std::string_view blob, std::string_view updated_at, bool pending) {
  // Unlike the reconcile, this overwrites a pending row too, and the flag passed in replaces the
  // stored one.
  db.run(
      "INSERT INTO contacts(id,blob,updated_at,pending) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(id) DO UPDATE SET blob=excluded.blob, updated_at=excluded.updated_at, pending=excluded.pending",
      id, blob, updated_at, pending);
}

void delete_contact(Db& db, std::string_view id) { db.run("DELETE FROM contacts WHERE id=?1", id); }

void clear_contact_pending(Db& db, std::string_view id) { db.run("UPDATE contacts SET pending=0 WHERE id=?1", id); }

void promote_contact(Db& db, std::string_view local_id, std::string_view server_id) {
  // OR REPLACE covers the case where a row with the server's id is already present: that row is
  // removed and the local one, with its blob, takes over the id. A plain UPDATE would fail on the
  // conflict.
  db.run("UPDATE OR REPLACE contacts SET id=?2, pending=0 WHERE id=?1", local_id, server_id);
}

void reconcile_contacts(Db& db, const std::vector<ContactRowInput>& rows) {
  db.transaction([&] {
    // For an existing pending row the WHERE turns the conflict into no change at all, so its blob
    // and time stay. New rows start with pending 0.
    auto upsert = db.prepare(
        "INSERT INTO contacts(id,blob,updated_at,pending) VALUES(?1,?2,?3,0) "
        "ON CONFLICT(id) DO UPDATE SET blob=excluded.blob, updated_at=excluded.updated_at "
        "WHERE contacts.pending = 0");
    for (const auto& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      upsert.reset();
      upsert.bind_all(r.id, r.blob, r.updated_at);
      upsert.run();
    }
    std::int64_t removed = 0;
    // Passing -1 reads the connection's parameter limit without changing it.
    if (rows.size() <= static_cast<std::size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1))) {
      // One parameter per listed id; with an empty set the list is '' so that the statement
      // stays valid.
      std::string list;
      if (rows.empty()) {
        list = "''";
      } else {
        list.reserve(rows.size() * 2);
        for (std::size_t i = 0; i < rows.size(); ++i) list += i ? ",?" : "?";
      }
      auto del = db.prepare("DELETE FROM contacts WHERE pending = 0 AND id NOT IN (" + list + ")");
      for (std::size_t i = 0; i < rows.size(); ++i) del.bind(static_cast<int>(i + 1), rows[i].id);
      del.run();
      removed = db.changes();
    } else {
      // More ids than one statement binds: the rows not in the set are found here and
      // deleted one at a time, in the same transaction.
      std::unordered_set<std::string_view> listed;
      listed.reserve(rows.size());
      // The set holds views into `rows`, whose strings stay unchanged for the whole call, so no id
      // is copied.
      for (const auto& r : rows) listed.insert(r.id);
      std::vector<std::string> gone;
      auto each = db.prepare("SELECT id FROM contacts WHERE pending = 0");
      while (each.step()) {
        std::string id = each.text(0);
        if (!listed.contains(id)) gone.push_back(std::move(id));
      }
      auto del = db.prepare("DELETE FROM contacts WHERE pending = 0 AND id = ?1");
      for (const auto& id : gone) {
        del.reset();
        del.bind_all(id);
        del.run();
        removed += db.changes();
      }
    }
    log_deletion(db, "contact", removed, DeletionReason::Replace, "no longer on the server");
  });
}

void replace_contact_keys(Db& db, const std::vector<ContactKeyInput>& keys) {
  db.transaction([&] {
    // The old set goes before the new one is inserted, so an address absent from `keys` ends up
    // without a key.
    std::int64_t removed = db.run("DELETE FROM contact_keys");
    log_deletion(db, "contact_key", removed, DeletionReason::Replace, "refreshed from server");
    auto put = db.prepare("INSERT OR REPLACE INTO contact_keys(email,public_key) VALUES(?1,?2)");
    for (const auto& k : keys) {
      // Skipping does not undo an earlier entry: if the same address came first with a key, that
      // key stays.
      if (k.public_key.empty()) continue;
      put.reset();
      put.bind_all(unicode_lower(k.email), k.public_key);
      put.run();
    }
  });
}

std::optional<std::string> get_contact_key(Db& db, std::string_view address) {
  // An address whose lower-case form matches no stored one gives none.
  return db.query_opt_text("SELECT public_key FROM contact_keys WHERE email=?1", unicode_lower(address));
}

}  // namespace store
