// The replay of a queued change of an external message to its account's IMAP server.
//
// `replay_imap_entry` reads the account under the store lock (released before the first
// network step), checks that it is an IMAP account and carries the entry's kind over one
// connection of its own (imapsync/changes.h). Outcomes: Done when the server took the
// change; Discard for what can never apply (an id not of the form
// "ext:{account}:{folder}:{uid}", no such account, an account that is not "imap", an
// unknown kind, a move without a target, a change queued before its folder was found
// renumbered, or a folder the server renumbered since the UID was fetched,
// imapsync::kRenumbered); Retry for every connection or server failure,
// whose text is dropped. "store not open" and store errors come back as error texts. It
// never writes to the store or the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "syncing/push.h"

namespace syncing {

struct ExtMessageId {
  std::string account;
  std::string folder;  // raw server name, may hold ":"
  std::uint32_t uid = 0;
};
// "ext:" exactly, the UID after the last ":" (decimal, one optional leading "+", at most
// 4294967295), the account before the first ":" of the rest. Either part may be empty.
std::optional<ExtMessageId> parse_ext_message_id(std::string_view id);

ReplayVerdict replay_imap_entry(store::StoreState& store_state, const store::OutboxEntry& entry,
                                const std::string& message_id);

// The replay `push` uses unless a test hands it another.
class ServerImapReplay final : public ImapReplay {
 public:
  ReplayVerdict replay_imap_entry(store::StoreState& store_state, const store::OutboxEntry& entry,
                                  const std::string& message_id) override {
    return syncing::replay_imap_entry(store_state, entry, message_id);
  }
};

}  // namespace syncing
