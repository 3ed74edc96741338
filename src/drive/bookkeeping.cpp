/*
 * Reads and writes the drive's small JSON records in the store, turning malformed text into
 * defaults. Uploads and promotions share one path: note_pair appends to a stored list and
 * take_pairs empties it for the reader. note_pair does nothing until `drive_inodes` exists, so a
 * table from load_inodes has to be saved before any pair is recorded. A separate list in memory,
 * under its own mutex, holds uploaded pairs and is not emptied by reading.
 */
#include "drive/bookkeeping.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "store/kv.h"
#include "store/state.h"
#include "util/error.h"
#include "util/random.h"

namespace drive {

namespace {

using Json = nlohmann::ordered_json;

// Absent and malformed text both give none without throwing. Valid JSON of the wrong kind still
// comes through, so callers check the type themselves.
std::optional<Json> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json v = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// A stored list of two-element pairs; none unless every element has the expected types.
template <typename Second>
std::optional<std::vector<std::pair<std::string, Second>>> read_pairs(const std::optional<std::string>& text) {
  auto v = parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::pair<std::string, Second>> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    // One bad element rejects the whole list, so callers never work from a partly read one.
    if (!e.is_array() || e.size() != 2 || !e[0].is_string()) return std::nullopt;
    if constexpr (std::is_same_v<Second, std::string>) {
      if (!e[1].is_string()) return std::nullopt;
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    } else {
      // Signed 64-bit: an unsigned number above its range does not fit.
      if (e[1].is_number_unsigned()) {
        // The parser stores non-negative integers as unsigned, so 5 is checked here and -5 in the
        // branch below. Without the range check 9223372036854775808 would turn negative in the
        // conversion to int64. A float such as 5.0 fails both tests and is refused.
        if (e[1].get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
      } else if (!e[1].is_number_integer()) {
        return std::nullopt;
      }
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::int64_t>());
    }
  }
  return out;
}

// The pairs ("a", 3) and ("b", 4) become [["a",3],["b",4]], the shape read_pairs expects.
template <typename Second>
std::string write_pairs(const std::vector<std::pair<std::string, Second>>& pairs) {
  Json a = Json::array();
  for (const auto& [first, second] : pairs) a.push_back(Json::array({first, second}));
  return a.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends one pair to a bounded list; only once a drive has been attached here.
template <typename Second>
void note_pair(store::Db& db, std::string_view key, std::string first, Second second) {
  try {
    if (!store::get_kv(db, "drive_inodes")) return;
    std::optional<std::string> stored;
    try {
      // A util::Error here leaves `stored` empty and the list restarts with this pair alone,
      // whereas a failed read of `drive_inodes` above skips the note altogether.
      stored = store::get_kv(db, key);
    } catch (const util::Error&) {
    }
    auto pairs = read_pairs<Second>(stored).value_or(std::vector<std::pair<std::string, Second>>{});
    pairs.emplace_back(std::move(first), std::move(second));
    // With 1001 pairs the range covers just the first element, so the oldest goes.
    if (pairs.size() > kMaxPairs) pairs.erase(pairs.begin(), pairs.end() - kMaxPairs);
    store::set_kv(db, key, write_pairs(pairs));
  } catch (const std::exception&) {
    // Bookkeeping never fails its caller.
  }
}

// The key is cleared before the text is parsed, so an unreadable value is removed too and comes
// back as an empty list. Once this returns, the store no longer holds the pairs and the caller has
// the only copy.
template <typename Second>
std::vector<std::pair<std::string, Second>> take_pairs(store::Db& db, std::string_view key) {
  std::optional<std::string> stored = store::get_kv(db, key);
  if (!stored || stored->empty()) return {};
  store::set_kv(db, key, "");
  return read_pairs<Second>(stored).value_or(std::vector<std::pair<std::string, Second>>{});
}

}  // namespace

std::optional<std::string> kv(store::StoreState* store, std::string_view key) {
  if (!store) return std::nullopt;
  // Locks directly instead of through with_db, so that a closed store answers none rather than
  // throwing.
  std::lock_guard lock(store->mutex);
  if (!store->db) return std::nullopt;
  try {
    return store::get_kv(*store->db, key);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

void set_kv(store::StoreState* store, std::string_view key, std::string_view value) {
  if (!store) throw util::Error(store::kNotOpen);
  store->with_db([&](store::Db& db) { store::set_kv(db, key, value); });
}

std::vector<std::string> selected_folders(store::Db& db) {
  std::optional<std::string> stored;
  try {
    stored = store::get_kv(db, "drive_folders");
  } catch (const util::Error&) {
    return {};
  }
  auto v = parse(stored);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& e : *v) {
    // A single element that is not a string empties the whole selection; no partial list is
    // returned.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

tree::SavedInodes load_inodes(store::Db& db) {
  if (std::optional<std::string> stored = store::get_kv(db, "drive_inodes")) {
    try {
      return tree::SavedInodes::from_json(*stored);
    } catch (const std::exception&) {
      // Unreadable: a fresh table below.
    }
  }
  std::uint32_t r = 0;
  util::random_bytes(&r, sizeof r);
  tree::SavedInodes fresh;
  // Widening to 64 bits before adding keeps the largest r from wrapping to 0. The start runs from
  // 1048576 for r = 0 up to 2^52, and different values of r start at least 1048576 apart. Each
  // call draws anew until a table is saved.
  fresh.next = (std::uint64_t(r) + 1) * 1048576;
  return fresh;
}

void note_upload(store::Db& db, std::string_view id, std::int64_t version) {
  note_pair<std::int64_t>(db, "drive_uploads", std::string(id), version);
}

void note_promotion(store::Db& db, std::string_view local_id, std::string_view service_id) {
  if (!local_id.starts_with("local:")) return;
  note_pair<std::string>(db, "drive_promotions", std::string(local_id), std::string(service_id));
}

UploadPairs take_uploads(store::Db& db) { return take_pairs<std::int64_t>(db, "drive_uploads"); }

PromotionPairs take_promotions(store::Db& db) { return take_pairs<std::string>(db, "drive_promotions"); }

namespace {

// Separate from the store's mutex, so noting or reading uploaded pairs needs no StoreState lock.
std::mutex g_uploaded_mutex;
PromotionPairs g_uploaded;  // guarded by g_uploaded_mutex

}  // namespace

void note_uploaded(std::string_view local_id, std::string_view service_id) {
  // A pair with an empty service id is ignored as well, since it would link the local file to
  // nothing.
  if (!local_id.starts_with("local:") || service_id.empty()) return;
  std::lock_guard lock(g_uploaded_mutex);
  g_uploaded.emplace_back(std::string(local_id), std::string(service_id));
  if (g_uploaded.size() > kMaxPairs) g_uploaded.erase(g_uploaded.begin(), g_uploaded.end() - kMaxPairs);
}

// Returns a copy made under the lock. Nothing is removed, so a later call gives the same pairs
// again, unlike take_promotions.
PromotionPairs uploaded_pairs() {
  std::lock_guard lock(g_uploaded_mutex);
  return g_uploaded;
}

}  // namespace drive
