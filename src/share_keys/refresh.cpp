/*
 * Gathers the share-key wraps, finds a public key for each named signer, and passes both to the
 * loader together with the session. The network work comes first, with no lock held; only then are
 * the crypto and store locks taken, in that order, for loading and for updating the cache. Whether
 * the service answered decides several later steps: where the rows come from, whether unpinned
 * signers can be looked up, and whether the cached wraps are replaced.
 */
#include "share_keys/refresh.h"

#include <map>
#include <mutex>
#include <utility>

#include "applog/applog.h"
#include "net/url.h"

namespace share_keys {

ServedWrap ServedWrap::from_json(const util::json::Object& o) {
  ServedWrap w;
  w.share_id = o.get<std::string>("shareId");
  w.kind = o.get<std::string>("kind");
  w.version = o.get<std::uint32_t>("version");
  w.wrapped_private_key = o.get<std::string>("wrappedPrivateKey");
  w.owner_username = o.get<std::string>("ownerUsername");
  w.signer_username = o.get<std::optional<std::string>>("signerUsername");
  w.signer_public_key_armored = o.get<std::optional<std::string>>("signerPublicKeyArmored");
  w.share_fingerprint = o.get<std::optional<std::string>>("shareFingerprint");
  return w;
}

ServedWraps ServedWraps::from_json(const util::json::Object& o) {
  return {o.get<std::vector<ServedWrap>>("keys")};
}

PublicKeyResponse PublicKeyResponse::from_json(const util::json::Object& o) {
  return {o.get<std::string>("publicKeyArmored")};
}

// The fields are filled by position, and version precedes kind here, unlike in ServedWrap. The
// signer's public key is not carried into the row, so a run from the cache has only pinned keys to
// offer.
store::ShareWrapRow to_row(const ServedWrap& w) {
  return {w.share_id,
          w.version,
          w.kind,
          w.owner_username,
          w.signer_username.value_or(""),
          w.share_fingerprint.value_or(""),
          w.wrapped_private_key};
}

// Both callbacks hold a reference to the connection, so the result must not outlive it, and the
// store lock has to be held while they are used.
crypto::share_keys::Pins store_pins(store::Db& db) {
  crypto::share_keys::Pins p;
  p.pinned_key = [&db](const std::string& user) { return store::pinned_key(db, user); };
  p.pin_key = [&db](const std::string& user, const std::string& fpr, const std::string& key) {
    return store::pin_key(db, user, fpr, key);
  };
  return p;
}

// For share "s1", version 3 and no reason, the line reads "share key check failed: share s1 v3
// (unknown)".
std::string check_failed_line(const crypto::share_keys::LoadResult& r) {
  return "share key check failed: share " + r.share_id + " v" + std::to_string(r.version) + " (" +
         (r.reason.empty() ? std::string("unknown") : r.reason) + ")";
}

namespace {

// The key pinned for `user`, when the store is open; a failed lookup counts as none.
std::optional<std::string> pinned_for(store::StoreState& store_state, const std::string& user) {
  // Held for this one lookup only, so it is free again before the caller may go on to a network
  // request.
  std::lock_guard lock(store_state.mutex);
  if (!store_state.db) return std::nullopt;
  try {
    return store::pinned_key(*store_state.db, user);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// The first key served with a wrap of `user`; wraps of the signer without one are passed over.
std::optional<std::string> served_key_of(const ServedWraps& served, const std::string& user) {
  // An absent signer never equals a name. If several wraps of one signer carry keys, the first in
  // served order wins.
  for (const auto& w : served.keys)
    if (w.signer_username == user && w.signer_public_key_armored) return w.signer_public_key_armored;
  return std::nullopt;
}

// The service's public key of `user`; none when the name can't be a path segment or the
// fetch gives nothing.
std::optional<std::string> fetch_public_key(net::HttpClient& client, const std::string& base,
                                            const std::string& user) {
  std::string segment;
  try {
    segment = net::path_segment(user);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  auto answer = get_json<PublicKeyResponse>(client, base + "/api/keys/" + segment + "/public");
  if (!answer) return std::nullopt;
  return std::move(answer->public_key_armored);
}

}  // namespace

util::Result<std::vector<crypto::share_keys::LoadResult>> refresh(net::HttpClient& client,
                                                                  crypto::CryptoState& crypto_state,
                                                                  store::StoreState& store_state,
                                                                  const std::string& base) {
  // The rows: the served list, or the cache when the service gave no usable answer.
  const std::optional<ServedWraps> served = get_json<ServedWraps>(client, base + "/api/shares/keys");
  std::vector<store::ShareWrapRow> rows;
  // An empty list is still an answer: it gives no rows, and the cached wraps are later replaced by
  // nothing. Only an absent answer leads to the cache.
  if (served) {
    rows.reserve(served->keys.size());
    for (const auto& w : served->keys) rows.push_back(to_row(w));
  } else {
    std::lock_guard lock(store_state.mutex);
    // A closed store is not an error here; the run simply goes on with no rows.
    if (store_state.db) {
      try {
        rows = store::share_wraps(*store_state.db);
      } catch (const util::Error& e) {
        return std::unexpected(e);
      }
    }
  }

  // One key (or "no key") per distinct signer, looked up once, one request at a time.
  std::map<std::string, std::optional<std::string>> signer_keys;
  for (const auto& row : rows) {
    const std::string& user = row.signer_username;
    // "No key" results are remembered too, so three wraps by one signer cost at most one request
    // even when it fails.
    if (user.empty() || signer_keys.contains(user)) continue;
    // A pinned key comes first, so a different key sent by the service doesn't displace it at this
    // point. The two fallbacks need a served list; without one, an unpinned signer is left with no
    // key.
    std::optional<std::string> key = pinned_for(store_state, user);
    if (!key && served) key = served_key_of(*served, user);
    if (!key && served) key = fetch_public_key(client, base, user);
    signer_keys.emplace(user, std::move(key));
  }

  std::vector<crypto::share_keys::WrapIn> wraps;
  wraps.reserve(rows.size());
  for (const auto& row : rows) {
    crypto::share_keys::WrapIn w;
    w.share_id = row.share_id;
    w.version = row.version;
    w.kind = row.kind;
    w.owner_username = row.owner_username;
    w.signer_username = row.signer_username;
    // Rows with an empty signer name were never entered in the map, so their key stays unset.
    if (auto it = signer_keys.find(row.signer_username); it != signer_keys.end())
      w.signer_public_key_armored = it->second;
    w.share_fingerprint = row.share_fingerprint;
    w.wrapped = row.wrapped;
    wraps.push_back(std::move(w));
  }

  // Crypto before store, the same order as the POP3 download; taking them the other way round
  // could deadlock against it.
  std::lock_guard crypto_lock(crypto_state.mutex);
  // Checked only now because the session may have been locked while the requests ran. Leaving here
  // also keeps the cached wraps as they were.
  if (!crypto_state.session) return util::fail(crypto::kLocked);
  std::lock_guard store_lock(store_state.mutex);

  std::vector<crypto::share_keys::LoadResult> results;
  // Tested again, since the store may have been opened or closed after the rows were gathered.
  if (store_state.db) {
    crypto::share_keys::Pins pins = store_pins(*store_state.db);
    results = crypto::share_keys::load(*crypto_state.session, wraps, &pins);
    // Rows that came from the cache need no writing back. A served list is stored in full,
    // including wraps the loader refused, and a failure here is returned after loading has already
    // run.
    if (served) {
      try {
        store::replace_share_wraps(*store_state.db, rows);
      } catch (const util::Error& e) {
        return std::unexpected(e);
      }
    }
  } else {
    // With no store there are no pins to consult or record, so the loader gets a null pointer in
    // their place.
    results = crypto::share_keys::load(*crypto_state.session, wraps, nullptr);
  }

  for (const auto& r : results)
    if (!r.ok) applog::log(check_failed_line(r));
  return results;
}

}  // namespace share_keys
