// The offline address book and the contacts' public keys.
//
// `contacts` caches the service's contact rows as opaque ciphertext that only the page can
// read. A row that this device changed and the service has not confirmed yet is pending
// (pending = 1): a reconcile with the service's set never overwrites or deletes it, so an
// edit still waiting in the outbox cannot be lost to a pull. `contact_keys` maps a
// lower-cased address to an armoured public key; the page replaces the whole set whenever
// it loads, and native code reads it to verify senders.
//
// All functions work on the connection borrowed from `StoreState`, under its mutex; failing
// statements throw util::Error with the database's message.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "util/json.h"

namespace store {

struct ContactRow {
  std::string id;
  std::string blob;
  std::string updated_at;
  bool pending = false;
};
// {"id","blob","updatedAt","pending"}
nlohmann::ordered_json to_json(const ContactRow& r);

// One row of the service's set, as the page hands it to the reconcile.
struct ContactRowInput {
  std::string id;
  std::string blob;
  std::string updated_at;
  static ContactRowInput from_json(const util::json::Object& o);
};

// One contact key as the page hands it.
struct ContactKeyInput {
  std::string email;
  std::string public_key;
  static ContactKeyInput from_json(const util::json::Object& o);
};

// The full Unicode lower-case mapping of UTF-8 text (context-sensitive, not locale
// dependent: "Σ" at the end of a word becomes "ς", "İ" becomes "i̇"). Addresses are
// lower-cased with it on writing and on reading.
std::string unicode_lower(std::string_view text);

// Every row, newest updated_at first (descending text order; ties by row id).
std::vector<ContactRow> list_contacts(Db& db);
// Inserts the row or overwrites blob, updated_at and pending of an existing id.
void upsert_contact(Db& db, std::string_view id, std::string_view blob, std::string_view updated_at, bool pending);
void delete_contact(Db& db, std::string_view id);
void clear_contact_pending(Db& db, std::string_view id);
// Renames `local_id` to `server_id` and clears pending in one update; a row already under
// `server_id` is replaced. An unknown `local_id` changes nothing.
void promote_contact(Db& db, std::string_view local_id, std::string_view server_id);

// Brings the table in line with the service's full set in one transaction: rows are
// inserted, non-pending rows updated, non-pending rows missing from the set deleted (and
// logged). Pending rows are never touched. Any failure rolls everything back.
void reconcile_contacts(Db& db, const std::vector<ContactRowInput>& rows);

// Replaces every contact key in one transaction (keys with an empty publicKey are dropped;
// of two keys whose addresses lower-case alike the later wins). A failure keeps the old set.
void replace_contact_keys(Db& db, const std::vector<ContactKeyInput>& keys);

// The public key stored for an address (any capitalisation), or none.
std::optional<std::string> get_contact_key(Db& db, std::string_view address);

}  // namespace store
