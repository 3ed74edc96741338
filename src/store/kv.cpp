/*
 * Reads or upserts one setting with the header's statements; a missing key gives no value, not an
 * error.
 */
#include "store/kv.h"

namespace store {

std::optional<std::string> get_kv(Db& db, std::string_view key) {
  auto st = db.prepare(kKvGetSql);
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_kv(Db& db, std::string_view key, std::string_view value) {
  auto st = db.prepare(kKvUpsertSql);
  st.bind(1, key).bind(2, value);
  st.run();
}

}  // namespace store
