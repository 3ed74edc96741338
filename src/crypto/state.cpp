#include "crypto/state.h"

namespace crypto {

void wipe(CryptoState& state) {
  std::optional<Session> dropped;
  {
    std::lock_guard lock(state.mutex);
    dropped.swap(state.session);
  }
  // `dropped` is destroyed here, outside the lock: its keys and passphrase are wiped.
}

}  // namespace crypto
