/*
 * Turns one queued change into one IMAP operation. The message id is split into account, folder
 * and UID, then the account and the folder's numbering state are read under a single hold of the
 * store lock. After the lock is released, the entry's kind selects the server call, and the stored
 * UIDVALIDITY goes along with each call that names a UID. Failures are sorted into those that can
 * never succeed and those worth another try.
 */
#include "syncing/imap_replay.h"

#include "imapsync/changes.h"
#include "imapsync/fetch.h"
#include "imapsync/names.h"
#include "store/external_accounts.h"
#include "store/state.h"
#include "syncing/wire.h"
#include "util/error.h"
#include "util/wipe_on_exit.h"

namespace syncing {

std::optional<ExtMessageId> parse_ext_message_id(std::string_view id) {
  if (id.size() < 4 || !id.starts_with("ext:")) return std::nullopt;
  id.remove_prefix(4);
  // Splitting at the last colon lets the folder name hold colons itself: "ext:a1:Work:2024:+17"
  // gives account "a1", folder "Work:2024" and UID 17.
  const auto last = id.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view uid_text = id.substr(last + 1);
  const std::string_view head = id.substr(0, last);
  if (uid_text.starts_with('+')) uid_text.remove_prefix(1);
  if (uid_text.empty()) return std::nullopt;
  std::uint64_t uid = 0;
  for (char c : uid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so uid is at most 4294967295 before the next multiplication and
    // the 64-bit value cannot overflow, however long the text is.
    if (uid > 0xFFFFFFFFull) return std::nullopt;
  }
  const auto first = head.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  return ExtMessageId{std::string(head.substr(0, first)), std::string(head.substr(first + 1)),
                      static_cast<std::uint32_t>(uid)};
}

ReplayVerdict replay_imap_entry(store::StoreState& store_state, const store::OutboxEntry& entry,
                                const std::string& message_id) {
  const auto id = parse_ext_message_id(message_id);
  if (!id) return ReplayOutcome::Discard;

  std::optional<store::ExternalAccountInput> account;
  std::optional<std::uint32_t> validity;  // the UIDVALIDITY the message's UID was fetched under
  bool before_renumbering = false;        // queued before the folder was found renumbered
  {
    // Locked by hand instead of through with_db, which throws when no store is open; here that
    // case is returned as an error value.
    std::lock_guard lock(store_state.mutex);
    if (!store_state.db) return util::fail(store::kNotOpen);
    try {
      account = store::get_external_account(*store_state.db, id->account);
      const std::string folder = imapsync::folder_id(id->account, imapsync::normalize_mailbox(id->folder));
      validity = imapsync::stored_uid_validity(*store_state.db, folder);
      // The mark is inclusive: with a mark of 40, entry 40 counts as queued before the renumbering
      // and entry 41 does not.
      before_renumbering = entry.id <= imapsync::queued_before_renumbering(*store_state.db, folder);
    } catch (const util::Error& e) {
      return std::unexpected(e);
    }
  }
  // Declared after account, so its destructor runs on every return below while account still
  // exists.
  util::WipeOnExit wipe{account};
  if (!account || account->protocol != "imap") return ReplayOutcome::Discard;
  // Its UID is the old numbering's: it would change another message now (emptying a
  // folder names no UID and still applies).
  if (before_renumbering && entry.kind != "empty_folder") return ReplayOutcome::Discard;

  const std::string& k = entry.kind;
  std::optional<std::string> target;
  if (k == "move") {
    try {
      // An unreadable payload leaves target empty and ends like a missing one, since reading the
      // same text again would fail again.
      target = read_move_payload(entry.payload_json).parent_id;
    } catch (const util::Error&) {
    }
    if (!target) return ReplayOutcome::Discard;
    const std::string prefix = id->account + ":";
    // Strips the account part once, so "a1:Archive:2024" becomes the server name "Archive:2024"; a
    // target without the prefix is used as it stands.
    if (target->starts_with(prefix)) target->erase(0, prefix.size());
  } else if (k != "mark_read" && k != "unread" && k != "trash" && k != "delete_forever" && k != "empty_folder") {
    return ReplayOutcome::Discard;
  }

  try {
    // Unknown kinds have already returned, so the last branch can only be empty_folder. A new kind
    // needs both an entry in the check above and a branch here.
    if (k == "mark_read" || k == "unread") {
      imapsync::set_seen(*account, id->folder, id->uid, k == "mark_read", validity);
    } else if (k == "move") {
      imapsync::move_message(*account, id->folder, id->uid, *target, validity);
    } else if (k == "trash") {
      imapsync::move_to_trash(*account, id->folder, id->uid, validity);
    } else if (k == "delete_forever") {
      imapsync::delete_forever(*account, id->folder, id->uid, validity);
    } else {
      imapsync::empty_folder(*account, id->folder);
    }
  } catch (const util::Error& e) {
    // The UID names another message now (or none): the change can never apply to the
    // message it was made on, and the next refresh lists the folder afresh.
    if (e.outer() == imapsync::kRenumbered) return ReplayOutcome::Discard;
    return ReplayOutcome::Retry;
  }
  return ReplayOutcome::Done;
}

}  // namespace syncing
