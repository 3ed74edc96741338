// The documents of the change feed and of the queued operations, as the native side reads
// them with the strict reader (util/json_reader.h). Every reader throws util::Error with
// the reader's message (ending in line and column) and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncing {

// One changed message of the feed. Array form: the fields in this order (12).
struct DeltaMessage {
  std::string id;
  std::string folder;
  std::optional<std::string> mailbox_id;  // "mailboxId": a change without it is not stored
  std::optional<std::string> parent_id;   // "parentId": the local folder id, unchanged
  bool is_read = false;
  bool has_attachments = false;
  std::string received_at;
  std::optional<std::string> deleted_at;
  std::string headers_blob;  // armoured OpenPGP message of a Headers document
  std::optional<std::string> flag;
  bool answered = false;
  bool forwarded = false;
};

struct Tombstone {
  std::string id;
};

struct ShareChange {
  std::string share_id;
  std::string change;
};

// One batch of the feed: the answer of GET {base}/api/sync/changes?since={cursor}.
struct DeltaResponse {
  std::vector<DeltaMessage> changes;
  std::vector<Tombstone> tombstones;
  std::vector<ShareChange> shares;  // optional, default empty
  std::int64_t next_seq = 0;

  bool empty() const { return changes.empty() && tombstones.empty() && shares.empty(); }
};

struct Addr {
  std::optional<std::string> name;
  std::string email;
};

// The decrypted header document of a message; every key has a default.
struct Headers {
  std::vector<Addr> from, to, cc;
  std::string subject;
};

DeltaResponse read_delta_response(std::string_view text);
Headers read_headers(std::string_view text);

// Payloads of the queued mailbox and file operations.
struct IdPayload {
  std::string id;
};
struct MovePayload {
  std::string id;
  std::optional<std::string> parent_id;
};
struct RenamePayload {
  std::string id;
  std::string headers_blob;
};
struct FlagPayload {
  std::string id;
  std::optional<std::string> flag;
};

IdPayload read_id_payload(std::string_view text);
MovePayload read_move_payload(std::string_view text);
RenamePayload read_rename_payload(std::string_view text);
FlagPayload read_flag_payload(std::string_view text);

}  // namespace syncing
