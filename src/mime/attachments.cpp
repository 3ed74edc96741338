/*
 * Converts decoded attachments into the mail store's input rows.
 */
#include "mime/attachments.h"

#include "store/mail.h"

namespace mime {

void store_attachments(store::Db& db, const std::string& message_id, std::vector<Attachment> list) {
  std::vector<store::AttachmentInput> rows;
  rows.reserve(list.size());
  // `list` was taken by value, so its buffers can be moved.
  for (auto& a : list) rows.push_back({std::move(a.filename), std::move(a.mime), std::move(a.bytes)});
  store::replace_attachments(db, message_id, rows);
}

}  // namespace mime
