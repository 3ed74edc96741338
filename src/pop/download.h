// The POP3 download of one external account into the local store.
//
// A run retrieves the whole mailbox (pop::fetch: no lock held while the network is used),
// then stores, in the account's single folder "Inbox" ("{account}:INBOX"), every retrieved
// message that has no stored body yet: its list row, its decoded body, HTML, signature
// verdict and attachments, and its raw source. A run remembers nothing of its own: a
// message counts as stored exactly when its id ("ext:{account}:INBOX:{unique id}") has a
// body, so a run cut short is completed by the next one without duplicates.
//
// Locks: the store lock is taken briefly to read the account's own key, then for the whole
// store phase. Without an own key the key session decrypts, and its lock is taken first
// and held as long (the system's order: crypto before store).
#pragma once

#include <cstdint>
#include <string>

#include "crypto/state.h"
#include "store/external_accounts.h"
#include "store/state.h"

namespace pop {

// The number of messages retrieved in this run (stored before or not). Errors: the CR/LF
// checks, the connection and step errors of pop::fetch, "store not open", "locked" (no own
// key, the app locked, a message to store), the own key's unlock failure, store errors.
// Rows written before a store-phase failure stay.
std::uint64_t pop3_fetch_into_store(crypto::CryptoState& crypto, store::StoreState& store,
                                    const std::string& account_id, const store::ExternalAccountInput& account);

}  // namespace pop
