/*
 * Brings the accounts and folders tables in line with the list of mailboxes handed in, all inside
 * one transaction. An authoritative list first removes or marks the mailboxes it leaves out. After
 * that each listed mailbox gets its account row, its system folders, its lock and sharing columns
 * and, unless locked, its custom folders. Cached messages follow along: they are dropped on
 * locking, re-filed when their folder goes, and fetched anew after unlocking by resetting the sync
 * cursor. A separate helper changes the folder of a single message.
 */
#include "store/structure.h"

#include <set>

#include "store/clock.h"
#include "store/deletion_log.h"
#include "store/schema.h"

namespace store {
namespace {

struct SystemFolder {
  const char* key;
  const char* name;
  const char* glyph;
};
// Array order gives the stored position, from 0 for inbox to 7 for trash. The key becomes part of
// the folder id ("a1" gives "a1:inbox"), and apply_batch builds the same form from the lowercased
// folder name of a change without a parent id, so the keys must stay lowercase.
constexpr SystemFolder kSystemFolders[] = {
    {"inbox", "Inbox", "inbox"}, {"unread", "Unread", "unread"}, {"flagged", "Flagged", "flag"},
    {"sent", "Sent", "sent"},    {"drafts", "Drafts", "draft"},  {"junk", "Junk", "junk"},
    {"blocked", "Blocked", "blocked"}, {"trash", "Trash", "trash"},
};

// On a conflict the row keeps its account_id while the other columns are overwritten. Both uses
// bind 0 for unread, so writing a folder also puts its stored counter back to 0.
const char* kFolderUpsert =
    "INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread)\n"
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
    "ON CONFLICT(id) DO UPDATE SET name=?3, glyph=?4, kind=?5, parent_id=?6, position=?7, unread=?8";

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

}  // namespace

StructureFolder StructureFolder::from_json(const util::json::Object& o) {
  return StructureFolder{o.get<std::string>("id"), o.get<std::string>("name"),
                         o.get<std::optional<std::string>>("parentId")};
}

StructureAccount StructureAccount::from_json(const util::json::Object& o) {
  StructureAccount a;
  a.id = o.get<std::string>("id");
  a.label = o.get<std::string>("label");
  a.address = o.get<std::string>("address");
  // An absent key leaves the member's default in place. The keys read without such a test go
  // straight to the reader.
  if (o.find("locked")) a.locked = o.get<bool>("locked");
  if (o.find("lockedUnread")) a.locked_unread = o.get<std::int64_t>("lockedUnread");
  if (o.find("sharedWith")) a.shared_with = o.get<std::vector<std::string>>("sharedWith");
  a.granted_by = o.get<std::optional<std::string>>("grantedBy");
  if (o.find("suspended")) a.suspended = o.get<bool>("suspended");
  a.share = o.get<std::optional<AccountShare>>("share");
  if (o.find("listed")) a.listed = o.get<bool>("listed");
  a.holder = o.get<std::optional<std::string>>("holder");
  a.folders = o.get<std::vector<StructureFolder>>("folders");
  return a;
}

void replace_structure(Db& db, const std::vector<StructureAccount>& accounts, bool authoritative) {
  db.transaction([&] {
    if (authoritative) {
      std::set<std::string> given;
      for (const auto& a : accounts) given.insert(a.id);
      std::vector<std::string> gone;
      {
        // External accounts are not part of the page's structure, so they are left out here and
        // never pruned for being unlisted. The ids are collected first so that no account is
        // deleted while this SELECT is still stepping.
        auto st = db.prepare("SELECT id FROM accounts WHERE kind <> 'external'");
        while (st.step()) {
          std::string id = st.text(0);
          if (!given.count(id)) gone.push_back(id);
        }
      }
      for (const auto& id : gone) {
        // One purged message is enough to keep the mailbox. With 200 cached messages of which 1
        // has server_purged_at set, the account row stays and the other 199 are marked below.
        const auto retained =
            db.query_int("SELECT count(*) FROM messages WHERE account_id=?1 AND server_purged_at IS NOT NULL", id);
        if (retained == 0) {
          const auto n = db.run("DELETE FROM accounts WHERE id=?1", id);
          (void)n;
          log_deletion(db, "account", 1, DeletionReason::AuthoritativePrune, id);
        } else {
          // The last copies of purged messages live here: keep the mailbox, mark it.
          const std::string now = now_iso();
          db.run("UPDATE accounts SET server_purged_at=?2 WHERE id=?1", id, now);
          // COALESCE keeps the time of an earlier deletion; only messages without one get the
          // current time. Messages already marked as purged keep both of their stamps.
          db.run("UPDATE messages SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2 "
                 "WHERE account_id = ?1 AND server_purged_at IS NULL",
                 id, now);
        }
      }
    }
    for (const auto& a : accounts) {
      std::optional<bool> was_locked;
      {
        // The old lock state has to be read before the UPDATE below overwrites it, since both the
        // message purge and the cursor reset depend on the change. It stays empty for a mailbox
        // not stored yet, which then counts as unlocked.
        auto st = db.prepare("SELECT locked FROM accounts WHERE id=?1");
        st.bind(1, a.id);
        if (st.step()) was_locked = st.integer(0) != 0;
      }
      db.run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,?4)\n"
             "ON CONFLICT(id) DO UPDATE SET label=?2, address=?3, kind=?4",
             a.id, a.label, a.address, "quorvelle");
      auto folder = db.prepare(kFolderUpsert);
      int position = 0;
      for (const auto& f : kSystemFolders) {
        folder.reset();
        folder.bind_all(a.id + ":" + f.key, a.id, f.name, f.glyph, "system", nullptr, position++, 0);
        folder.run();
      }
      std::optional<std::string> share_json;
      if (a.share) {
        // Compact, keys in the record's order (the stored text is read back by the same reader).
        const auto& s = *a.share;
        // With its default handler dump throws on invalid UTF-8, which would abort the whole
        // transaction; replace writes U+FFFD instead.
        share_json = nlohmann::ordered_json{{"id", s.id},
                                            {"version", s.version},
                                            {"fingerprint", s.fingerprint},
                                            {"publicKeyArmored", s.public_key_armored}}
                         .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      }
      db.run("UPDATE accounts SET locked=?2, locked_unread=?3, shared_with=?4, granted_by=?5, share_json=?6, "
             "listed=?7, holder=?8, suspended=?9 WHERE id=?1",
             a.id, a.locked ? 1 : 0, a.locked_unread, join(a.shared_with), a.granted_by, share_json,
             a.listed ? 1 : 0, a.holder, a.suspended ? 1 : 0);
      if (a.locked) {
        // Only the change to locked deletes messages. While the mailbox stays locked, apply_batch
        // skips its changes, so a repeated structure finds nothing new to remove.
        if (!was_locked.value_or(false)) {
          const auto n = db.run("DELETE FROM messages WHERE account_id=?1", a.id);
          log_deletion(db, "message", n, DeletionReason::MailboxLocked, a.id);
        }
        continue;  // a locked mailbox's custom folders are neither pruned nor written
      }
      // While the mailbox was locked its changes were skipped but the cursor still moved on. Going
      // from, say, 500 back to 0 makes the feed deliver them again, and a pull in flight notices
      // the changed cursor and drops its batch.
      if (was_locked.value_or(false)) reset_sync_cursor(db);
      if (authoritative) {
        std::set<std::string> given;
        for (const auto& f : a.folders) given.insert(f.id);
        std::vector<std::string> gone;
        {
          // Limited to custom folders, because the system folders written above do not appear in
          // the page's list and would otherwise count as gone.
          auto st = db.prepare("SELECT id FROM folders WHERE account_id=?1 AND kind='custom'");
          st.bind(1, a.id);
          while (st.step()) {
            std::string id = st.text(0);
            if (!given.count(id)) gone.push_back(id);
          }
        }
        for (const auto& id : gone) {
          // Messages move out before their folder is deleted, so none is left pointing at a
          // missing id. The inbox was written earlier in this pass; n goes into the log text.
          const auto n = db.run(
              "UPDATE messages SET folder_id = account_id || ':inbox' WHERE folder_id=?1 "
              "AND account_id || ':inbox' IN (SELECT id FROM folders)",
              id);
          db.run("DELETE FROM folders WHERE id=?1", id);
          log_deletion(db, "folder", 1, DeletionReason::AuthoritativePrune,
                       id + " (" + std::to_string(n) + " message(s) re-filed to inbox)");
        }
      }
      int index = 0;
      for (const auto& f : a.folders) {
        folder.reset();
        // Custom folders start at 1000 to sort after the system folders and keep the order of the
        // list: three folders get 1000, 1001 and 1002.
        folder.bind_all(f.id, a.id, f.name, "folder", "custom", f.parent_id, 1000 + index++, 0);
        folder.run();
      }
    }
  });
}

void set_folder(Db& db, const std::string& message_id, const std::optional<std::string>& folder_id) {
  if (folder_id) {
    db.run("UPDATE messages SET folder_id=?2 WHERE id=?1", message_id, *folder_id);
  } else {
    // The inbox id is built from the message's own account_id, in the same form replace_structure
    // gives that folder. An unknown message id matches no row and changes nothing.
    db.run("UPDATE messages SET folder_id = account_id || ':inbox' WHERE id=?1", message_id);
  }
}

}  // namespace store
