// The attachment cache of one received message, written from what the decoding found.
#pragma once

#include <string>
#include <vector>

#include "mime/decode.h"
#include "store/db.h"

namespace mime {

// Replaces the message's cached attachments with exactly `list` (one transaction).
void store_attachments(store::Db& db, const std::string& message_id, std::vector<Attachment> list);

}  // namespace mime
