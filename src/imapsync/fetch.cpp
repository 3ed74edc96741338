#include "imapsync/fetch.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "mime/address.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/mail.h"
#include "store/outbox.h"
#include "util/error.h"
#include "util/strings.h"

namespace imapsync {
namespace {

std::uint16_t port_of(std::int64_t port) {
  if (port < 0 || port > 65535) throw util::Error("invalid port: " + std::to_string(port));
  return static_cast<std::uint16_t>(port);
}

Session open_session(const store::ExternalAccountInput& a) {
  return do_login(connect(a.in_host, port_of(a.in_port), a.in_security, a.tls_pinned_cert), a.in_username,
                  a.in_password);
}

// Runs `work` on a fresh logged-in session and logs out after it. A failed step leaves the
// connection in an unknown state: it is dropped without a LOGOUT.
template <typename Fn>
auto with_session(const store::ExternalAccountInput& account, Fn&& work) {
  Session session = open_session(account);
  auto result = work(session);
  session.logout();
  return result;
}

// Answers the mailbox's UIDVALIDITY when the server sent one.
std::optional<std::uint32_t> examine(Session& session, const std::string& mailbox) {
  return util::with_context("examine " + mailbox, [&] {
    Reply reply = timed("examine", [&] { return session.run(Command("EXAMINE").string(mailbox)); });
    if (!reply.ok()) throw util::Error("EXAMINE refused: " + reply.description());
    return uid_validity(reply);
  });
}

std::string validity_key(const std::string& folder_id) { return "imap_uidvalidity:" + folder_id; }
std::string renumbered_key(const std::string& folder_id) { return "imap_renumbered_before:" + folder_id; }

std::vector<std::string> list_mailboxes(Session& session) {
  Reply reply = timed("list", [&] { return session.run(Command("LIST").string("").atom("*")); });
  if (!reply.ok()) throw util::Error("LIST failed: " + reply.description());
  std::vector<std::string> names;
  for (const auto& u : reply.untagged) {
    // * LIST (\HasNoChildren) "." name
    if (u.data.size() < 4 || !u.data[0].is_atom("LIST") || u.data[3].kind == Value::Kind::List) continue;
    names.push_back(normalize_mailbox(u.data[3].text));
  }
  return names;
}

// The rows of a batch go in one statement of many VALUES rows: the search index flushes its
// pending terms at the start of every statement that writes it inside a transaction, so one
// statement per row would write a tiny index segment per row (and merge them over and over).
constexpr int kUpsertColumns = 14;
constexpr std::size_t kUpsertBatch = 500;

std::string upsert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO messages\n"
      "(id,account_id,folder_id,received_at,is_read,has_attachments,deleted_at,\n"
      "from_name,from_email,subject,headers_json,flag,answered,forwarded,encrypted)\nVALUES";
  sql.reserve(sql.size() + rows * 32 + 256);
  for (std::size_t r = 0; r < rows; ++r) {
    sql += r ? ",(" : "(";
    for (int c = 0; c < kUpsertColumns; ++c) sql += c ? ",?" : "?";
    // A header row is not known to be encrypted (the column's default says so of service
    // mail): its body's decoding sets it, and a later header fetch leaves it as decoded.
    sql += ",0)";
  }
  sql +=
      "\nON CONFLICT(id) DO UPDATE SET\n"
      "folder_id=excluded.folder_id, is_read=excluded.is_read, has_attachments=excluded.has_attachments,\n"
      "deleted_at=excluded.deleted_at, from_name=excluded.from_name, from_email=excluded.from_email,\n"
      "subject=excluded.subject, headers_json=excluded.headers_json, flag=excluded.flag,\n"
      "answered=excluded.answered, forwarded=excluded.forwarded";
  return sql;
}

}  // namespace

FolderHeaders fetch_folder_headers(Session& session, const std::string& mailbox, std::optional<std::uint32_t> since_uid,
                                   std::optional<std::uint32_t> known_validity) {
  FolderHeaders result;
  result.uid_validity = examine(session, mailbox);
  if (renumbered(known_validity, result.uid_validity)) since_uid.reset();
  std::vector<FetchedMessage>& out = result.headers;
  std::uint32_t start = 1;
  if (since_uid) start = *since_uid == std::numeric_limits<std::uint32_t>::max() ? *since_uid : *since_uid + 1;
  Command cmd("UID FETCH");
  cmd.atom(std::to_string(start) + ":*").atom("(UID ENVELOPE FLAGS INTERNALDATE)");
  Reply reply = timed_for("fetch headers", mailstream::kDataLimit, [&] {
    return session.run(cmd, [&](Response& r) {
      auto m = fetched_message(r, mailbox);
      if (!m) return;
      // "n:*" above the highest UID still answers the newest message.
      if (since_uid && m->uid <= *since_uid) return;
      out.push_back(std::move(*m));
    });
  });
  if (!reply.ok()) throw util::Error("UID FETCH failed: " + reply.description());
  return result;
}

FetchResult fetch_inbox(const store::ExternalAccountInput& account, std::optional<std::uint32_t> since_uid,
                        std::optional<std::uint32_t> known_validity) {
  return with_session(account, [&](Session& s) {
    FetchResult result;
    result.folders = list_mailboxes(s);
    FolderHeaders inbox = fetch_folder_headers(s, "INBOX", since_uid, known_validity);
    result.headers = std::move(inbox.headers);
    result.uid_validity = inbox.uid_validity;
    return result;
  });
}

FolderHeaders fetch_folder(const store::ExternalAccountInput& account, const std::string& mailbox,
                           std::optional<std::uint32_t> since_uid, std::optional<std::uint32_t> known_validity) {
  return with_session(account, [&](Session& s) { return fetch_folder_headers(s, mailbox, since_uid, known_validity); });
}

std::vector<std::uint32_t> list_folder_uids(const store::ExternalAccountInput& account, const std::string& mailbox,
                                            std::optional<std::uint32_t>* validity) {
  return with_session(account, [&](Session& s) {
    const auto answered = examine(s, mailbox);
    if (validity) *validity = answered;
    std::unordered_set<std::uint32_t> seen;
    std::vector<std::uint32_t> uids;
    Reply reply = timed("search", [&] {
      return s.run(Command("UID SEARCH").atom("ALL"), [&](Response& r) {
        if (r.data.empty() || !r.data[0].is_atom("SEARCH")) return;
        for (std::size_t i = 1; i < r.data.size(); ++i)
          if (auto n = r.data[i].number(); n && seen.insert(*n).second) uids.push_back(*n);
      });
    });
    if (!reply.ok()) throw util::Error("UID SEARCH failed: " + reply.description());
    return uids;
  });
}

void write_account_row(store::Db& db, const std::string& account_id, const store::ExternalAccountInput& account) {
  db.run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,?2,?3,?4)\n"
         "ON CONFLICT(id) DO UPDATE SET label=?2, address=?3, kind=?4",
         account_id, account.label, account.email, "external");
}

void write_folder_list(store::Db& db, const std::string& account_id, const store::ExternalAccountInput& account,
                       const std::vector<std::string>& names) {
  write_account_row(db, account_id, account);
  const auto sorted = sort_folder_names(names);
  auto st = db.prepare(
      "INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)\n"
      "ON CONFLICT(id) DO UPDATE SET name=?3, glyph=?4, kind=?5, parent_id=?6, position=?7, unread=?8");
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string& raw = sorted[i];
    st.reset();
    st.bind_all(folder_id(account_id, raw), account_id, folder_display_name(raw), external_folder_glyph(raw), "system",
                nullptr, static_cast<std::int64_t>(i), 0);
    st.run();
  }
}

void upsert_external_messages(store::Db& db, const std::string& account_id, const std::vector<FetchedMessage>& list) {
  if (list.empty()) return;
  // Never more parameters than the connection takes in one statement.
  const auto limit = static_cast<std::size_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  const std::size_t batch = std::max<std::size_t>(1, std::min(kUpsertBatch, limit / kUpsertColumns));
  db.transaction([&] {
    store::Stmt full;  // the statement of a whole batch, kept for the next one
    std::string last_folder, last_folder_id;
    bool last_sent = false;
    for (std::size_t start = 0; start < list.size(); start += batch) {
      const std::size_t rows = std::min(batch, list.size() - start);
      store::Stmt part;
      store::Stmt* st = &full;
      if (rows == batch) {
        if (full.handle() == nullptr) full = db.prepare(upsert_sql(rows));
        else full.reset();
      } else {
        part = db.prepare(upsert_sql(rows));
        st = &part;
      }
      for (std::size_t r = 0; r < rows; ++r) {
        const FetchedMessage& m = list[start + r];
        if (r + start == 0 || m.folder != last_folder) {
          last_folder = m.folder;
          last_folder_id = folder_id(account_id, m.folder);
          last_sent = std::string_view(external_folder_glyph(m.folder)) == "sent";
        }
        const mime::Addr* shown = nullptr;
        if (last_sent) shown = !m.to.empty() ? &m.to.front() : !m.cc.empty() ? &m.cc.front() : nullptr;
        const std::optional<std::string>& sender_name = shown ? shown->name : m.from_name;
        const std::string& sender_email = shown ? shown->email : m.from_email;
        const int b = static_cast<int>(r) * kUpsertColumns;
        st->bind(b + 1, message_id(account_id, m.folder, m.uid))
            .bind(b + 2, account_id)
            .bind(b + 3, last_folder_id)
            .bind(b + 4, m.internal_date)
            .bind(b + 5, m.seen)
            .bind(b + 6, false)
            .bind(b + 7, nullptr)
            .bind(b + 8, sender_name)
            .bind(b + 9, sender_email)
            .bind(b + 10, m.subject)
            .bind(b + 11, mime::headers_json(m.from_email, m.from_name, m.to, m.cc, m.subject))
            .bind(b + 12, nullptr)
            .bind(b + 13, false)
            .bind(b + 14, false);
      }
      st->run();
    }
  });
}

std::optional<std::uint32_t> stored_uid_validity(store::Db& db, const std::string& folder_id) {
  const auto text = store::get_kv(db, validity_key(folder_id));
  if (!text) return std::nullopt;
  return parse_uid(*text);
}

std::int64_t queued_before_renumbering(store::Db& db, const std::string& folder_id) {
  const auto text = store::get_kv(db, renumbered_key(folder_id));
  if (!text) return 0;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    // a value this code never writes: nothing is taken as queued before
    return 0;
  }
}

bool renumbered(std::optional<std::uint32_t> stored, std::optional<std::uint32_t> server) {
  return stored && server && *stored != *server;
}

void write_folder_headers(store::Db& db, const std::string& account_id, const std::string& folder_id,
                          const std::vector<FetchedMessage>& list, std::optional<std::uint32_t> server_validity) {
  if (renumbered(stored_uid_validity(db, folder_id), server_validity)) {
    // Trashed rows too: their UIDs now name other messages as well.
    const std::int64_t n = db.run("DELETE FROM messages WHERE folder_id=?1", folder_id);
    store::log_deletion(db, "message", n, store::DeletionReason::AuthoritativePrune,
                        "uidvalidity changed: " + folder_id);
    // Changes queued so far were made on the old numbering's messages.
    store::set_kv(db, renumbered_key(folder_id), std::to_string(store::outbox_stamp(db).first));
  }
  upsert_external_messages(db, account_id, list);
  // Kept only once the rows are written: a failure before leaves the old value, and the
  // next fetch drops the folder's rows again.
  if (server_validity) store::set_kv(db, validity_key(folder_id), std::to_string(*server_validity));
}

std::size_t fetch_into_store(store::StoreState& state, const std::string& account_id,
                             const store::ExternalAccountInput& account) {
  const std::string inbox = inbox_folder_id(account_id);
  const auto [since, known] = state.with_db([&](store::Db& db) {
    return std::pair{store::max_uid_in_folder(db, inbox), stored_uid_validity(db, inbox)};
  });
  FetchResult fetched = fetch_inbox(account, since, known);
  state.with_db([&](store::Db& db) {
    write_folder_list(db, account_id, account, fetched.folders);
    write_folder_headers(db, account_id, inbox, fetched.headers, fetched.uid_validity);
  });
  return fetched.headers.size();
}

std::size_t refresh_folder(store::StoreState& state, const std::string& account_id,
                           const store::ExternalAccountInput& account, const std::string& folder) {
  const std::string prefix = account_id + ":";
  const std::string mailbox = folder.starts_with(prefix) ? folder.substr(prefix.size()) : folder;
  const auto [since, known] = state.with_db([&](store::Db& db) {
    return std::pair{store::max_uid_in_folder(db, folder), stored_uid_validity(db, folder)};
  });
  FolderHeaders fetched = fetch_folder(account, mailbox, since, known);
  state.with_db([&](store::Db& db) {
    // A refresh may come before the account's first folder-list fetch: its message rows
    // need the account row.
    if (!fetched.headers.empty()) write_account_row(db, account_id, account);
    write_folder_headers(db, account_id, folder, fetched.headers, fetched.uid_validity);
  });
  // The prune needs the server's complete list; without it nothing is removed. A list
  // under another UIDVALIDITY than the headers' (renumbered in between) prunes nothing.
  std::optional<std::vector<std::uint32_t>> uids;
  std::optional<std::uint32_t> listed_validity;
  try {
    uids = list_folder_uids(account, mailbox, &listed_validity);
  } catch (const std::exception&) {
  }
  if (uids && !renumbered(fetched.uid_validity, listed_validity))
    state.with_db([&](store::Db& db) { store::prune_external_folder(db, folder, *uids); });
  return fetched.headers.size();
}

}  // namespace imapsync
