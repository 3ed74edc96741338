/*
 * Reads and writes the local mail mirror: accounts, folders, messages and attachments, with their
 * JSON forms for the page. Message lists share one column list, read by position either into
 * MessageRow structs or straight into JSON text, so the order of those columns ties several places
 * together. Deleting has stages: deleted_at puts a message in the trash, server_purged_at records
 * that the server's copy is gone, and only a DELETE, reported through log_deletion, removes the
 * row. Ids that start with "ext:" are left out of the fetch lists and of the bulk trash
 * operations.
 */
#include "store/mail.h"

#include <unicode/uchar.h>
#include <unordered_set>
#include <unicode/utf8.h>

#include "store/clock.h"
#include "store/content.h"
#include "store/json_text.h"
#include "store/kv.h"
#include "store/schema.h"
#include "util/json.h"
#include "util/strings.h"

namespace store {
namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); }

// Reads by position, so the statement must select exactly the list of message_columns_for, in its
// order. SQLite has no boolean type, hence the comparisons with 0.
MessageRow map_message_row(const Stmt& st) {
  MessageRow r;
  r.id = st.text(0);
  r.account_id = st.text(1);
  r.folder_id = st.text(2);
  r.received_at = st.text(3);
  r.is_read = st.integer(4) != 0;
  r.has_attachments = st.integer(5) != 0;
  r.encrypted = st.integer(6) != 0;
  r.signed_ok = st.integer(7) != 0;
  r.sig_status = st.text(8);
  r.from_name = st.opt_text(9);
  r.from_email = st.text(10);
  r.subject = st.text(11);
  r.preview = st.text(12);
  r.flag = st.opt_text(13);
  r.answered = st.integer(14) != 0;
  r.forwarded = st.integer(15) != 0;
  r.server_purged_at = st.opt_text(16);
  return r;
}

std::vector<MessageRow> collect(Stmt& st) {
  std::vector<MessageRow> out;
  while (st.step()) out.push_back(map_message_row(st));
  return out;
}

std::vector<std::string> collect_ids(Stmt& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

bool is_view(const std::string& id, const char* word) {
  const std::string suffix = std::string(":") + word;
  // Accepts the bare word or the word after a colon: "trash" and "acc1:trash" are the trash view,
  // "mytrash" is an ordinary folder.
  return id == word || util::ends_with(id, suffix);
}

}  // namespace

nlohmann::ordered_json to_json(const MessageRow& r) {
  return nlohmann::ordered_json{{"id", r.id},
                        {"accountId", r.account_id},
                        {"folderId", r.folder_id},
                        {"receivedAt", r.received_at},
                        {"isRead", r.is_read},
                        {"hasAttachments", r.has_attachments},
                        {"encrypted", r.encrypted},
                        {"signedOk", r.signed_ok},
                        {"sigStatus", r.sig_status},
                        {"fromName", opt(r.from_name)},
                        {"fromEmail", r.from_email},
                        {"subject", r.subject},
                        {"preview", r.preview},
                        {"flag", opt(r.flag)},
                        {"answered", r.answered},
                        {"forwarded", r.forwarded},
                        {"serverPurgedAt", opt(r.server_purged_at)}};
}

nlohmann::ordered_json to_json(const UnreadSummaryRow& r) {
  return nlohmann::ordered_json{{"id", r.id},
                        {"accountId", r.account_id},
                        {"accountLabel", r.account_label},
                        {"accountAddress", r.account_address},
                        {"folderId", r.folder_id},
                        {"receivedAt", r.received_at},
                        {"fromName", opt(r.from_name)},
                        {"fromEmail", r.from_email},
                        {"subject", r.subject}};
}

nlohmann::ordered_json to_json(const AccountShare& s) {
  return nlohmann::ordered_json{
      {"id", s.id}, {"version", s.version}, {"fingerprint", s.fingerprint}, {"publicKeyArmored", s.public_key_armored}};
}

AccountShare AccountShare::from_json(const util::json::Object& o) {
  AccountShare s;
  s.id = o.get<std::string>("id");
  s.version = o.get<std::uint32_t>("version");
  s.fingerprint = o.get<std::string>("fingerprint");
  s.public_key_armored = o.get<std::string>("publicKeyArmored");
  return s;
}

std::optional<AccountShare> parse_account_share(std::string_view text) {
  try {
    // Text that doesn't parse or lacks a field counts as no share, so one bad share_json value
    // can't make the whole account list fail.
    return util::json::read<AccountShare>(util::json::parse_unique(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::ordered_json to_json(const FolderRow& r) {
  return nlohmann::ordered_json{{"id", r.id},     {"name", r.name},
                        {"glyph", r.glyph}, {"kind", r.kind},
                        {"parentId", opt(r.parent_id)}, {"unread", r.unread}};
}

nlohmann::ordered_json to_json(const AccountRow& r) {
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& f : r.folders) folders.push_back(to_json(f));
  return nlohmann::ordered_json{{"id", r.id},
                        {"label", r.label},
                        {"address", r.address},
                        {"kind", r.kind},
                        {"locked", r.locked},
                        {"lockedUnread", r.locked_unread},
                        {"sharedWith", r.shared_with},
                        {"grantedBy", opt(r.granted_by)},
                        {"suspended", r.suspended},
                        {"share", r.share ? to_json(*r.share) : nlohmann::ordered_json(nullptr)},
                        {"listed", r.listed},
                        {"holder", opt(r.holder)},
                        {"folders", folders}};
}

nlohmann::ordered_json to_json(const AttachmentMeta& r) {
  return nlohmann::ordered_json{{"id", r.id}, {"filename", r.filename}, {"mime", r.mime}, {"size", r.size}};
}

// The order here is a contract: map_message_row reads by these positions and kMessageKeys pairs
// its keys with them, so a new column goes into all three at the same place. The alias must bring
// its own dot: "m." gives "m.id,m.account_id,..." and an empty alias gives the bare names.
std::string message_columns_for(std::string_view alias) {
  static const char* cols[] = {"id",         "account_id", "folder_id", "received_at", "is_read",  "has_attachments",
                               "encrypted",  "signed_ok",  "sig_status", "from_name",  "from_email", "subject",
                               "preview",    "flag",       "answered",  "forwarded",   "server_purged_at"};
  std::string out;
  for (const char* c : cols) {
    if (!out.empty()) out += ",";
    out += alias;
    out += c;
  }
  return out;
}

std::vector<FolderRow> list_folders(Db& db, const std::string& account_id) {
  // The unread number depends on the glyph. The "unread" folder counts the whole account's unread
  // messages, trash and flag folders show 0, and other folders count their own. Trashed messages
  // don't count, so moving an unread message to the trash lowers the number.
  auto st = db.prepare(
      "SELECT f.id, f.name, f.glyph, f.kind, f.parent_id, "
      "CASE WHEN f.glyph = 'unread' THEN (SELECT count(*) FROM messages m WHERE m.account_id = f.account_id "
      "AND m.is_read = 0 AND m.deleted_at IS NULL) "
      "WHEN f.glyph IN ('trash', 'flag') THEN 0 "
      "ELSE (SELECT count(*) FROM messages m WHERE m.account_id = f.account_id AND m.folder_id = f.id "
      "AND m.is_read = 0 AND m.deleted_at IS NULL) END "
      "FROM folders f WHERE f.account_id = ?1 ORDER BY f.position, f.name");
  st.bind(1, account_id);
  std::vector<FolderRow> out;
  while (st.step()) {
    out.push_back(FolderRow{st.text(0), st.text(1), st.text(2), st.text(3), st.opt_text(4), st.integer(5)});
  }
  return out;
}

std::vector<AccountRow> list_accounts(Db& db) {
  // The comparison in ORDER BY yields 1 or 0, so descending order puts accounts of that kind
  // first; the rest follow in rowid order.
  auto st = db.prepare(
      "SELECT id,label,address,kind,locked,locked_unread,shared_with,granted_by,share_json,listed,holder,suspended "
      "FROM accounts\nORDER BY (kind = 'quorvelle') DESC, rowid");
  std::vector<AccountRow> out;
  while (st.step()) {
    AccountRow a;
    a.id = st.text(0);
    a.label = st.text(1);
    a.address = st.text(2);
    a.kind = st.text(3);
    a.locked = st.integer(4) != 0;
    a.locked_unread = st.integer(5);
    for (auto& piece : util::split(st.text(6), ',')) {
      // Empty pieces are dropped: "a,,b" gives two names, and an empty column gives an empty list
      // and not one blank name.
      if (!piece.empty()) a.shared_with.push_back(piece);
    }
    a.granted_by = st.opt_text(7);
    if (auto share = st.opt_text(8)) a.share = parse_account_share(*share);
    a.listed = st.integer(9) != 0;
    a.holder = st.opt_text(10);
    a.suspended = st.integer(11) != 0;
    out.push_back(std::move(a));
  }
  // Folders are filled in after the account statement has run to its end, with one list_folders
  // query per account.
  for (auto& a : out) a.folders = list_folders(db, a.id);
  return out;
}

namespace {

// Trash, unread and flagged are views over the whole account, selected by message state and not by
// folder_id. Other ids name a real folder. Trashed messages appear in the trash view alone. Both
// list functions go through here, so the struct and the text form of a folder hold the same rows,
// newest first.
Stmt folder_view(Db& db, const std::string& account_id, const std::string& folder_id) {
  const std::string cols = message_columns_for("");
  std::string where;
  bool by_folder = false;
  if (is_view(folder_id, "trash")) {
    where = "account_id=?1 AND deleted_at IS NOT NULL";
  } else if (is_view(folder_id, "unread")) {
    where = "account_id=?1 AND is_read=0 AND deleted_at IS NULL";
  } else if (is_view(folder_id, "flagged")) {
    where = "account_id=?1 AND flag IS NOT NULL AND deleted_at IS NULL";
  } else {
    where = "account_id=?1 AND folder_id=?2 AND deleted_at IS NULL";
    by_folder = true;
  }
  auto st = db.prepare("SELECT " + cols + " FROM messages WHERE " + where + " ORDER BY received_at DESC");
  st.bind(1, account_id);
  // The view conditions contain no ?2, and SQLite rejects a bind to a parameter the statement
  // doesn't have.
  if (by_folder) st.bind(2, folder_id);
  return st;
}

// The keys of `to_json(MessageRow)` in its order, each with the form of its column (the
// column of the same position in `message_columns_for`).
enum class Form { Text, Bool, OptText };
// The first prefix also opens the object and the later ones start with a comma, so the writer
// needs no separator logic between keys.
struct RowKey {
  const char* prefix;  // what comes before the value: the separator and the key
  Form form;
};
constexpr RowKey kMessageKeys[] = {
    {"{\"id\":", Form::Text},           {",\"accountId\":", Form::Text},    {",\"folderId\":", Form::Text},
    {",\"receivedAt\":", Form::Text},   {",\"isRead\":", Form::Bool},       {",\"hasAttachments\":", Form::Bool},
    {",\"encrypted\":", Form::Bool},    {",\"signedOk\":", Form::Bool},     {",\"sigStatus\":", Form::Text},
    {",\"fromName\":", Form::OptText},  {",\"fromEmail\":", Form::Text},    {",\"subject\":", Form::Text},
    {",\"preview\":", Form::Text},      {",\"flag\":", Form::OptText},      {",\"answered\":", Form::Bool},
    {",\"forwarded\":", Form::Bool},    {",\"serverPurgedAt\":", Form::OptText},
};

// The rows of a statement over the message columns as the JSON array of their objects.
std::string message_rows_json(Stmt& st) {
  std::string out = "[";
  while (st.step()) {
    // A length above 1 means an object already follows the opening bracket, so a comma is due.
    // With no rows the result is "[]".
    if (out.size() > 1) out.push_back(',');
    int col = 0;
    for (const RowKey& k : kMessageKeys) {
      out.append(k.prefix);
      switch (k.form) {
        case Form::Bool: json_text::append_bool(out, st.integer(col) != 0); break;
        case Form::OptText:
          if (st.is_null(col)) {
            json_text::append_null(out);
            break;
          }
          // An optional text that is present is written just like a required one.
          [[fallthrough]];
        case Form::Text: json_text::append_string(out, st.text_view(col)); break;
      }
      ++col;
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::vector<MessageRow> list_folder(Db& db, const std::string& account_id, const std::string& folder_id) {
  auto st = folder_view(db, account_id, folder_id);
  return collect(st);
}

std::string list_folder_json(Db& db, const std::string& account_id, const std::string& folder_id) {
  auto st = folder_view(db, account_id, folder_id);
  return message_rows_json(st);
}

std::vector<UnreadSummaryRow> list_all_unread(Db& db) {
  // Both joins are inner, so a message whose folder or account row is missing is left out. Only
  // folders with the inbox glyph count. Rows come grouped by account, in the account order of
  // list_accounts, and newest first within each.
  auto st = db.prepare(
      "SELECT m.id, m.account_id, a.label, a.address, m.folder_id, m.received_at, m.from_name, m.from_email, "
      "m.subject FROM messages m JOIN folders f ON f.id = m.folder_id JOIN accounts a ON a.id = m.account_id "
      "WHERE m.is_read = 0 AND m.deleted_at IS NULL AND f.glyph = 'inbox' "
      "ORDER BY (a.kind = 'quorvelle') DESC, a.rowid ASC, m.received_at DESC");
  std::vector<UnreadSummaryRow> out;
  while (st.step()) {
    out.push_back(UnreadSummaryRow{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5),
                                   st.opt_text(6), st.text(7), st.text(8)});
  }
  return out;
}

// Makes a full-text query that takes the user's words literally. For the input: hello -- wor, the
// middle piece has no letter or number and is dropped, and the result is "hello" "wor"* with the
// quotes included. Gives no value when no word is left.
std::optional<std::string> build_fts_query(std::string_view text) {
  // Split at Unicode white space; keep words holding a letter or a number.
  std::vector<std::string> words;
  std::string current;
  bool has_alnum = false;
  // Ends the current word and keeps it only if it held a letter or number. It resets both
  // variables, so repeated spaces add nothing, and the call after the loop catches the last word.
  auto flush = [&] {
    if (!current.empty() && has_alnum) words.push_back(current);
    current.clear();
    has_alnum = false;
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past one whole character and sets c to it, or to a negative value for malformed
    // UTF-8. Such bytes stay in the word but don't make it count as one.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      flush();
      continue;
    }
    if (c >= 0) {
      const int8_t type = u_charType(c);
      // The number classes go beyond 0 to 9: a lone "½" is U_OTHER_NUMBER and is kept as a word.
      if (u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
        has_alnum = true;
    }
    current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  flush();
  if (words.empty()) return std::nullopt;
  std::string q;
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::string term = words[w];
    // The index reads the query as C text, so a NUL would end it inside the quotes; like a
    // double quote it becomes a space, which separates words as the tokenizer's reading of
    // the NUL (a control character) does.
    for (char& ch : term) {
      if (ch == '"' || ch == '\0') ch = ' ';
    }
    if (!q.empty()) q += ' ';
    // Inside quotes, words such as AND or OR and signs such as a colon or minus lose their meaning
    // as query operators. Quoted terms side by side must all match.
    q += '"';
    q += term;
    q += '"';
    // The star makes the last word a prefix, so a half-typed "wor" also finds "world"; the earlier
    // words must match as whole tokens.
    if (w + 1 == words.size()) q += '*';
  }
  return q;
}

std::vector<MessageRow> search_messages(Db& db, std::string_view text, std::int64_t limit) {
  auto query = build_fts_query(text);
  if (!query) return {};
  // Trashed messages are hidden unless the server's copy is gone too; those stay searchable. bm25
  // gives better matches lower values, so ascending order is best first, and date only breaks
  // ties. The weights follow the index's column order: a hit in the first column weighs 2.5 times
  // one in the second, 10 to 4.
  auto st = db.prepare("SELECT " + message_columns_for("m.") +
                       " FROM messages m JOIN messages_fts f ON f.rowid = m.rowid WHERE messages_fts MATCH ?1 "
                       "AND (m.deleted_at IS NULL OR m.server_purged_at IS NOT NULL) "
                       "ORDER BY bm25(messages_fts, 10.0, 4.0, 4.0, 2.0, 1.0), m.received_at DESC LIMIT ?2");
  st.bind(1, *query).bind(2, limit);
  return collect(st);
}

std::optional<std::string> get_headers(Db& db, const std::string& id) {
  return db.query_opt_text("SELECT headers_json FROM messages WHERE id=?1", id);
}
// Each as "SELECT {column} FROM messages WHERE id=?1" answers it; a large value is read
// without SQLite's own copy of it (store/content.h).
std::optional<std::string> get_body(Db& db, const std::string& id) {
  return read_message_text(db, "body_plaintext", id);
}
std::optional<std::string> get_html(Db& db, const std::string& id) { return read_message_text(db, "body_html", id); }
std::optional<std::string> get_raw(Db& db, const std::string& id) { return read_message_text(db, "raw_eml", id); }
void set_body(Db& db, const std::string& id, std::string_view body) {
  db.run("UPDATE messages SET body_plaintext=?2 WHERE id=?1", id, body);
}
void set_html(Db& db, const std::string& id, const std::optional<std::string>& html) {
  db.run("UPDATE messages SET body_html=?2 WHERE id=?1", id, html);
}
void set_raw(Db& db, const std::string& id, std::string_view raw) {
  db.run("UPDATE messages SET raw_eml=?2 WHERE id=?1", id, raw);
}
void set_read(Db& db, const std::string& id, bool read) {
  db.run("UPDATE messages SET is_read=?2 WHERE id=?1", id, read ? 1 : 0);
}
void set_flag(Db& db, const std::string& id, const std::optional<std::string>& flag) {
  db.run("UPDATE messages SET flag=?2 WHERE id=?1", id, flag);
}
void set_deleted(Db& db, const std::string& id, const std::optional<std::string>& deleted_at) {
  db.run("UPDATE messages SET deleted_at=?2 WHERE id=?1", id, deleted_at);
}
void set_message_sig(Db& db, const std::string& id, bool encrypted, const std::string& sig_status) {
  // signed_ok is derived from the status, so the two columns written here can't disagree: "good"
  // gives 1 and any other text gives 0.
  db.run("UPDATE messages SET encrypted=?2, signed_ok=?3, sig_status=?4 WHERE id=?1", id, encrypted ? 1 : 0,
         sig_status == "good" ? 1 : 0, sig_status);
}

void delete_message_local(Db& db, const std::string& id) {
  // Two statements, no transaction: the record only reports a delete already made.
  const std::int64_t n = db.run("DELETE FROM messages WHERE id=?1", id);
  log_deletion(db, "message", n, DeletionReason::UserAction, id);
}

std::optional<std::pair<std::string, std::string>> get_message_location(Db& db, const std::string& id) {
  auto st = db.prepare("SELECT account_id, folder_id FROM messages WHERE id=?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return std::pair{st.text(0), st.text(1)};
}

// The UID is the tail of the id text, so the maximum is taken here over parsed numbers; as text,
// "9" would sort above "10". Trashed messages count as well, ids without a readable UID are
// skipped, and a folder with none gives no value.
std::optional<std::uint32_t> max_uid_in_folder(Db& db, const std::string& folder_id) {
  auto st = db.prepare("SELECT id FROM messages WHERE folder_id=?1");
  st.bind(1, folder_id);
  std::optional<std::uint32_t> best;
  while (st.step()) {
    const auto uid = uid_of(st.text(0));
    if (uid && (!best || *uid > *best)) best = uid;
  }
  return best;
}

std::vector<std::string> messages_needing_body(Db& db, std::uint32_t limit) {
  // A body counts as missing when it is NULL or empty, so a message whose body was stored as empty
  // text stays on this list. Newest messages come first, so a small limit serves the recent ones.
  auto st = db.prepare(
      "SELECT id FROM messages WHERE (body_plaintext IS NULL OR body_plaintext = '') AND deleted_at IS NULL "
      "AND id NOT LIKE 'ext:%' ORDER BY received_at DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  return collect_ids(st);
}

std::vector<std::string> messages_needing_attachments(Db& db, std::uint32_t limit) {
  // Picks messages marked as having attachments but with no attachment rows. replace_attachments
  // takes a message off this list either way: it stores rows, or for an empty list clears the
  // mark.
  auto st = db.prepare(
      "SELECT m.id FROM messages m WHERE m.has_attachments = 1 AND m.id NOT LIKE 'ext:%' AND m.deleted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id) ORDER BY m.received_at DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(limit));
  return collect_ids(st);
}

// Replaces the whole set, so attachments missing from the list are gone afterwards. The old rows
// go first because new ids are built from message id and position, "m1#0", "m1#1", and would clash
// with those of an earlier call.
void replace_attachments(Db& db, const std::string& message_id, const std::vector<AttachmentInput>& list) {
  auto write = [&] {
    db.run("DELETE FROM attachments WHERE message_id=?1", message_id);
    auto st = db.prepare(
        "INSERT INTO attachments(id,message_id,position,filename,mime,size,content) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    std::int64_t position = 0;
    for (const auto& a : list) {
      // The statement is reused for each attachment, and SQLite accepts new bindings only after a
      // reset.
      st.reset();
      st.bind_all(message_id + "#" + std::to_string(position), message_id, position, a.filename, a.mime,
                  static_cast<std::int64_t>(a.bytes.size()), blob(a.bytes));
      st.run();
      ++position;
    }
    // Keeps the message's mark in step with the rows just written.
    db.run("UPDATE messages SET has_attachments=?2 WHERE id=?1", message_id, list.empty() ? 0 : 1);
  };
  // Inside a caller's transaction the caller's commit or rollback covers these rows.
  if (db.in_transaction()) {
    write();
  } else {
    // With no transaction open, one is started here so that the delete, the inserts and the mark
    // belong together.
    db.transaction(write);
  }
}

std::vector<AttachmentMeta> list_attachments(Db& db, const std::string& message_id) {
  auto st = db.prepare("SELECT id,filename,mime,size FROM attachments WHERE message_id=?1 ORDER BY position");
  st.bind(1, message_id);
  std::vector<AttachmentMeta> out;
  while (st.step()) out.push_back(AttachmentMeta{st.text(0), st.text(1), st.text(2), st.integer(3)});
  return out;
}

std::optional<std::vector<std::uint8_t>> get_attachment(Db& db, const std::string& id) {
  auto st = db.prepare("SELECT content FROM attachments WHERE id=?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.blob(0);
}

void delete_folder(Db& db, const std::string& folder_id, DeletionReason reason) {
  db.transaction([&] {
    // The messages are deleted before their folder, trashed ones included, and the row count is
    // kept for the record written below.
    const std::int64_t n = db.run("DELETE FROM messages WHERE folder_id=?1", folder_id);
    db.run("DELETE FROM folders WHERE id=?1", folder_id);
    log_deletion(db, "message", n, reason, "in folder " + folder_id);
    log_deletion(db, "folder", 1, reason, folder_id);
  });
}

// Stamps trashed messages as gone from the server, for one account or, with no account given, for
// all. Rows that already have a stamp keep the earlier one and are not in the returned count. The
// rows stay in the trash, and from then on search_messages finds them.
std::int64_t mark_trashed_server_purged(Db& db, const std::optional<std::string>& account_id) {
  const std::string stamp = now_iso();
  if (account_id) {
    return db.run(
        "UPDATE messages SET server_purged_at = ?1 WHERE deleted_at IS NOT NULL AND server_purged_at IS NULL "
        "AND id NOT LIKE 'ext:%' AND account_id = ?2",
        stamp, *account_id);
  }
  return db.run(
      "UPDATE messages SET server_purged_at = ?1 WHERE deleted_at IS NOT NULL AND server_purged_at IS NULL "
      "AND id NOT LIKE 'ext:%'",
      stamp);
}

std::int64_t empty_local_trash(Db& db) {
  // Works across all accounts and takes trashed rows whether or not they are marked as purged from
  // the server.
  const std::int64_t n = db.run("DELETE FROM messages WHERE deleted_at IS NOT NULL AND id NOT LIKE 'ext:%'");
  log_deletion(db, "message", n, DeletionReason::UserAction, "local trash emptied by the user");
  return n;
}

void upsert_synced_message(Db& db, const SyncedMessage& m) {
  // On conflict the synced state wins: read state, flag and deleted_at are overwritten, so an
  // absent deleted_at takes a message back out of the trash. account_id and received_at are set by
  // the insert alone. Body, HTML, raw text, signature state and server_purged_at are not touched,
  // so a repeated sync doesn't lose fetched content.
  db.run(
      "INSERT INTO messages (id,account_id,folder_id,received_at,is_read,has_attachments,deleted_at,"
      "from_name,from_email,subject,headers_json,flag,answered,forwarded) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT(id) DO UPDATE SET "
      "folder_id=?3, is_read=?5, has_attachments=?6, deleted_at=?7, from_name=?8, from_email=?9, subject=?10, "
      "headers_json=?11, flag=?12, answered=?13, forwarded=?14",
      m.id, m.account_id, m.folder_id, m.received_at, m.is_read, m.has_attachments, m.deleted_at, m.from_name,
      m.from_email, m.subject, m.headers_json, m.flag, m.answered, m.forwarded);
}

// Reads the number after the last colon, or the whole id when there is none: "ext:a1:42" gives 42
// and "a1:+7" gives 7. An empty tail or one with any other character gives no value.
std::optional<std::uint32_t> uid_of(std::string_view id) {
  auto colon = id.rfind(':');
  std::string_view part = colon == std::string_view::npos ? id : id.substr(colon + 1);
  if (!part.empty() && part[0] == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum can't overflow however long the text is.
    // 4294967295 passes, 4294967296 gives no value.
    if (v > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Removes local messages that the given UIDs no longer list. The list must be the folder's
// complete one: an empty list deletes each untrashed message whose id has a readable UID. Trashed
// messages are left alone.
std::int64_t prune_external_folder(Db& db, const std::string& folder_id, const std::vector<std::uint32_t>& uids) {
  const std::unordered_set<std::uint32_t> listed(uids.begin(), uids.end());
  std::vector<std::string> ids;
  {
    // The ids are collected and the statement closed before the first delete, so no row is removed
    // under an open SELECT.
    auto st = db.prepare("SELECT id FROM messages WHERE folder_id=?1 AND deleted_at IS NULL");
    st.bind(1, folder_id);
    ids = collect_ids(st);
  }
  std::int64_t count = 0;
  for (const auto& id : ids) {
    auto uid = uid_of(id);
    // With UIDs 3 and 5 listed, "a:3" stays, "a:4" is deleted, and "a:x" stays because it has no
    // UID to compare.
    if (!uid || listed.count(*uid)) continue;
    const std::int64_t n = db.run("DELETE FROM messages WHERE id=?1", id);
    log_deletion(db, "message", n, DeletionReason::AuthoritativePrune, id);
    ++count;
  }
  return count;
}

void mark_message_server_purged(Db& db, const std::string& id) {
  // Keeps the row and marks it. A message not yet in the trash gets the same time in both columns;
  // one already there keeps its own deleted_at. The WHERE clause makes a repeated call change
  // nothing, so the first purge time stands.
  db.run("UPDATE messages SET deleted_at = COALESCE(deleted_at, ?2), server_purged_at = ?2 "
         "WHERE id = ?1 AND server_purged_at IS NULL",
         id, now_iso());
}

// Applies a deletion reported by the server. A message in a folder whose id ends in ":drafts" is
// really removed, while others are kept locally as purged. An unknown id matches neither statement
// and changes nothing.
void apply_message_tombstone(Db& db, const std::string& id) {
  if (db.query_int("SELECT count(*) FROM messages WHERE id = ?1 AND folder_id LIKE '%:drafts'", id) > 0) {
    const auto n = db.run("DELETE FROM messages WHERE id = ?1", id);
    log_deletion(db, "message", n, DeletionReason::ServerTombstone, id);
    return;
  }
  mark_message_server_purged(db, id);
}

// Resets a sync cursor that claims progress while the messages table is empty. With even one
// message stored, trashed or not, the cursor is left alone.
void heal_impossible_cursor(Db& db) {
  if (db.query_int("SELECT count(*) FROM messages") > 0) return;
  auto cursor = get_kv(db, "sync_cursor");
  if (!cursor) return;
  try {
    std::size_t used = 0;
    long long v = std::stoll(*cursor, &used);
    // The whole text must be a number: "42x" parses as 42 but uses only 2 of 3 characters, so it
    // is left as it is. A cursor of 0 needs no reset.
    if (used == cursor->size() && v > 0) reset_sync_cursor(db);
  } catch (const std::exception&) {
    // not a number: left for the pull to judge
  }
}

std::optional<std::string> get_from_email(Db& db, const std::string& id) {
  return db.query_opt_text("SELECT from_email FROM messages WHERE id=?1", id);
}

}  // namespace store
