// Pinned signer keys (trust on first use) and the cached share-key wraps.
//
// A signer's key is pinned the first time it is seen for a user name and never replaced
// or removed afterwards. The wrap cache holds the last set of wraps the service served, so
// share keys can be loaded again while the service can't be reached. Callers hold the
// StoreState lock (after the crypto lock) and pass its connection. Errors are SQLite's,
// with no context of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace store {

struct ShareWrapRow {
  std::string share_id;
  std::uint32_t version = 0;
  std::string kind;
  std::string owner_username;
  std::string signer_username;    // empty when the service named no signer
  std::string share_fingerprint;  // empty when the service gave none
  std::string wrapped;            // the armoured wrap
};

// The armoured key pinned for `username`, or none.
std::optional<std::string> pinned_key(Db& db, const std::string& username);

// Pins on first use: true when no key was pinned for `username` (it is now) or the pinned
// fingerprint equals `fingerprint` byte for byte; false when another one is pinned. An
// existing pin is never rewritten.
bool pin_key(Db& db, const std::string& username, const std::string& fingerprint, const std::string& armored);

// Every cached wrap, by share id then version.
std::vector<ShareWrapRow> share_wraps(Db& db);

// Replaces the whole cache in one transaction; on any failure (a repeated share id and
// version, for one) the table keeps its former rows.
void replace_share_wraps(Db& db, const std::vector<ShareWrapRow>& rows);

// The armoured keys to verify a stored message's signature with: the contact key of its
// sender, if there is one (zero or one entries).
std::vector<std::string> signer_keys_for(Db& db, const std::string& message_id);

}  // namespace store
