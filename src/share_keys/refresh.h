// The share-key refresh: brings the unlocked session's loaded share keys in line with the
// wraps the service currently serves to this account.
//
// One call fetches "/api/shares/keys"; without a usable answer it works from the wraps
// cached in the store instead. It finds a public key for every signer (pinned, served with
// the wraps, or fetched from "/api/keys/{user}/public" when the list was served), hands the
// wraps to crypto::share_keys::load, replaces the cached wraps with a served list and writes one
// application-log line per refused wrap.
//
// Locks: none is held across a network request. The store lock alone is taken briefly to
// read the cache and each pinned key; loading runs under the crypto lock, then the store
// lock, released in reverse order. Callers must hold neither lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crypto/share_keys.h"
#include "crypto/state.h"
#include "net/http_client.h"
#include "net/request.h"
#include "store/db.h"
#include "store/pinned_keys.h"
#include "store/state.h"
#include "util/error.h"
#include "util/json.h"

namespace share_keys {

// One wrap of the service's list. A missing required member or a member of the wrong type
// makes the whole list unusable; absent and null optional members both read as absent.
struct ServedWrap {
  std::string share_id;
  std::string kind;
  std::uint32_t version = 0;
  std::string wrapped_private_key;
  std::string owner_username;
  std::optional<std::string> signer_username;
  std::optional<std::string> signer_public_key_armored;
  std::optional<std::string> share_fingerprint;

  static ServedWrap from_json(const util::json::Object& o);
};

// The answer of "/api/shares/keys": {"keys": [...]} in the service's order.
struct ServedWraps {
  std::vector<ServedWrap> keys;
  static ServedWraps from_json(const util::json::Object& o);
};

// The answer of "/api/keys/{user}/public".
struct PublicKeyResponse {
  std::string public_key_armored;
  static PublicKeyResponse from_json(const util::json::Object& o);
};

// GET `url` with no headers or body of its own: a value only for status 200 with a body
// that reads as T. Every other outcome gives none and is not reported.
template <typename T>
std::optional<T> get_json(net::HttpClient& client, const std::string& url) {
  auto body = net::get_json(client, url);
  if (!body) return std::nullopt;
  try {
    return util::json::read<T>(*body);
  } catch (const util::Error&) {
    return std::nullopt;
  }
}

// The cached row of a served wrap (absent signer and fingerprint become empty text).
store::ShareWrapRow to_row(const ServedWrap& w);

// The pinned signer keys of loading, over an open store connection.
crypto::share_keys::Pins store_pins(store::Db& db);

// The application-log line of a refused wrap.
std::string check_failed_line(const crypto::share_keys::LoadResult& r);

// The whole refresh. Answers the per-wrap outcomes in row order, or the error: "locked"
// (after the network steps; nothing loaded) or the store's when reading or replacing the
// cached wraps fails.
util::Result<std::vector<crypto::share_keys::LoadResult>> refresh(net::HttpClient& client,
                                                                  crypto::CryptoState& crypto_state,
                                                                  store::StoreState& store_state,
                                                                  const std::string& base);

}  // namespace share_keys
