// Opening one account's store after unlock: obtaining the store key from the key file (or
// making a new one), recovering from a key file that can no longer be used, opening the
// database (store/open.h), the placeholder mailbox and the restore of the saved cookie
// session.
//
// The store key is 32 random bytes, used as the raw SQLCipher key. On disk it exists only
// inside the key file, sealed to the user's account key; `KeySealer` is that seal, so the
// store knows nothing of OpenPGP (the command handler adapts the unlocked key session).
//
// Nothing is ever deleted here. A key file whose content does not open with the current
// account key (for instance after unlocking another account's key) has its key file,
// database and write-ahead files set aside (renamed, store/account_files.h) and a new,
// empty store follows; a database without its key file is set aside before a new key is
// made; a key file that cannot be read for an operating-system reason is answered as an
// error and nothing is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/account_files.h"
#include "store/db.h"
#include "store/open.h"
#include "util/secret_buffer.h"

namespace store {

class KeySealer {
 public:
  virtual ~KeySealer() = default;
  // The key file's content for `key`. Throws util::Error (its outer message is answered).
  virtual std::string seal(std::span<const std::uint8_t> key) = 0;
  // The plaintext sealed in `content`. Throws util::Error when it does not open.
  virtual util::SecretBuffer unseal(std::string_view content) = 0;
};

// Handed the saved key-value "session" (none when there is no row) once the store is
// open; the rule of when it goes into the cookie jar is the service client's
// (`net::restore_session`). Empty: nothing is read.
using SessionRestore = std::function<void(const std::optional<std::string>& saved)>;

// What happened to the key on the way (for the log and tests).
enum class KeyOutcome { Existing, NewStore, RecoveredUnusableKeyFile, RecoveredMissingKeyFile };

struct AccountStore {
  Db db;
  KeyOutcome outcome = KeyOutcome::Existing;
};

// The key of the store: read from `files.key_file`, or a new one written there (mode 0600
// from the first byte, written to a temporary file and renamed into place). See the file
// comment for the recovery rules. Errors: "read store key file", "random source",
// "write store key file", the sealer's own, "set aside ...".
util::SecretBuffer obtain_store_key(const AccountFiles& files, KeySealer& sealer, KeyOutcome* outcome = nullptr);

// The whole opening: key, `store::open`, `ensure_quorvelle_account`, then the key-value
// "session" handed to `restore` (a read error fails the opening).
AccountStore open_account_store(const AccountFiles& files, KeySealer& sealer, const SessionRestore& restore = {},
                                const OpenOptions& options = {});

// True when `bytes` are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

}  // namespace store
