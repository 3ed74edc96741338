// Moving a mirrored file's content between the service, the store and the user's disk:
// fetching the ciphertext, decrypting it into memory or into a chosen file, and deleting a
// file row with its content.
//
// Lock use: the fetch holds no lock while it waits on the network and takes the store lock
// only to store the result; decryption takes the store lock only to find the content and
// releases it before it takes the crypto lock for the whole decryption.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/state.h"
#include "net/http_client.h"
#include "store/deletion_log.h"
#include "store/state.h"
#include "util/secret_buffer.h"

namespace files {

// GET "{base}/api/files/{id}" and store its "ciphertextBlob". Errors: "invalid file id",
// the request's text, "file content: HTTP {status}", the JSON reader's text, "bad base64",
// "store not open", the content layer's text.
void fetch_file_content(net::HttpClient& http, store::StoreState& store, std::string_view id);

// The plaintext of a stored file: "file content not synced", "locked", or the decryption's text.
util::SecretBuffer decrypt_file(store::StoreState& store, crypto::CryptoState& crypto, std::string_view id);

// Decrypts into `target`: the plaintext streams into a new partial file beside it (never
// held whole in memory), which is then renamed over it; the target is either untouched or
// complete, and no partial file is left on failure. A name taken already (a file of the
// user's that happens to be called so, a link) is never the partial file: the next free
// one of `partial_path_of` is made instead. Errors: those of decrypt_file, or the
// system's text of a failed write or rename.
void decrypt_file_to_path(store::StoreState& store, crypto::CryptoState& crypto, std::string_view id,
                          const std::string& target);

// The partial file of a target path ("{name}.partial" beside it; "copy.partial" when the
// target has no final name); the n-th alternative, when n > 0, is "{name}.{n}.partial".
std::string partial_path_of(const std::string& target, unsigned n = 0);

// "user_action", "replace" and "share_left" as named; anything else authoritative_prune.
store::DeletionReason deletion_reason_of(const std::optional<std::string>& reason);

}  // namespace files
