// Which keys of a certificate a message can be encrypted to (internal to this module).
#pragma once

#include <rnp/rnp.h>

#include <cstdint>

namespace crypto {

// Whether a message could be encrypted to key `k` at Unix time `now`: public part present,
// valid under the library's policy, supported for encryption, created by `now`, not
// expired, not revoked and flagged for transport encryption (the storage flag alone does
// not count).
bool usable_recipient_key(rnp_key_handle_t k, std::int64_t now);

}  // namespace crypto
