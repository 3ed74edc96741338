#include "store/content.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "util/error.h"
#include "util/secret_buffer.h"
#include "util/strings.h"

namespace store {
namespace {

// Values from here on go in through incremental blob writes.
constexpr std::size_t kBlobWriteFrom = kLargeContentBytes;
// Room kept for the rest of a row (ids, headers, addresses, flags).
constexpr std::uint64_t kRowRoom = 1 << 20;
// Bytes handed to SQLite per blob write or read.
constexpr std::size_t kPiece = 1 << 20;
// The page cache while a large content is written: the pages of a value written once are
// not read again, so beyond this they go out to the log instead of staying in memory.
constexpr std::int64_t kLargeWriteCacheKiB = 8 * 1024;
// The page cache while a large value is read back: its pages are read once, in order, into
// the answer, so beyond this they need not stay in memory beside it.
constexpr std::int64_t kLargeReadCacheKiB = 8 * 1024;

// Holds the connection's page cache at `kib` for the scope; the size before comes back
// after it, however it ends.
class CacheCap {
 public:
  CacheCap(Db& db, std::int64_t kib) : db_(db), before_(db.query_int("PRAGMA cache_size")) {
    db_.exec("PRAGMA cache_size = -" + std::to_string(kib));
  }
  ~CacheCap() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(before_));
    } catch (...) {
      // Only the cache's size: the content is written or rolled back either way.
    }
  }
  CacheCap(const CacheCap&) = delete;
  CacheCap& operator=(const CacheCap&) = delete;

 private:
  Db& db_;
  std::int64_t before_;
};

[[noreturn]] void fail(Db& db) { throw util::Error(db.errmsg()); }

void bind_text(Db& db, sqlite3_stmt* st, int index, std::string_view text) {
  if (sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) fail(db);
}

void step_done(Db& db, sqlite3_stmt* st) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db);
}

// Fills the zero-filled value of `column` in row `rowid` of `table` with `bytes`.
void blob_write(Db& db, const char* table, const char* column, std::int64_t rowid, std::string_view bytes) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", table, column, rowid, /*write=*/1, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    fail(db);
  }
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    if (sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
      const std::string why = db.errmsg();
      sqlite3_blob_close(blob);
      throw util::Error(why);
    }
  }
  if (sqlite3_blob_close(blob) != SQLITE_OK) fail(db);
}

std::string too_large(std::uint64_t n, std::uint64_t limit) {
  return util::format("message too large to store: {} bytes of text, HTML and source (the store holds at most {})",
                      {std::to_string(n), std::to_string(limit)});
}

// Text, HTML and source on the row. Small content is bound as text (SQLite builds the
// record from it once and the index's trigger takes the text from there). Once one of
// them is large, all three go in as zero-filled values of their lengths (laid out page by
// page, never built in memory) that blob writes then fill. The search index's update
// trigger would read the zero-filled text (SQLite builds it in memory for the tokenizer),
// so for this one statement it is set aside inside the transaction and the index entry is
// replaced by hand: the old text's terms out before the update, the new text's in after
// it, bound without a copy. A failure rolls the trigger back with everything else.
void write_columns(Db& db, const std::string& id, const MessageContent& c) {
  const bool large = c.text.size() >= kBlobWriteFrom || (c.html && c.html->size() >= kBlobWriteFrom) ||
                     c.raw.size() >= kBlobWriteFrom;
  std::optional<std::string> trigger;
  std::optional<std::int64_t> rowid;
  if (large) {
    rowid = [&]() -> std::optional<std::int64_t> {
      auto q = db.prepare("SELECT rowid FROM messages WHERE id=?1");
      q.bind(1, id);
      if (!q.step()) return std::nullopt;
      return q.integer(0);
    }();
    if (!rowid) return;  // no such row: nothing to write
    trigger = db.query_opt_text("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_fts_au'");
    if (trigger) {
      db.run("INSERT INTO messages_fts(messages_fts, rowid, subject, from_name, from_email, preview, body_plaintext) "
             "SELECT 'delete', rowid, subject, from_name, from_email, preview, body_plaintext FROM messages "
             "WHERE rowid=?1",
             *rowid);
      db.exec("DROP TRIGGER messages_fts_au");
    }
  }
  auto st = db.prepare(
      "UPDATE messages SET body_plaintext=?2, body_html=?3, raw_eml=?4, encrypted=?5, signed_ok=?6, sig_status=?7, "
      "has_attachments=?8 WHERE id=?1");
  sqlite3_stmt* h = st.handle();
  bind_text(db, h, 1, id);
  auto value = [&](int index, std::string_view v) {
    if (!large) return bind_text(db, h, index, v);
    if (sqlite3_bind_zeroblob64(h, index, v.size()) != SQLITE_OK) fail(db);
  };
  value(2, c.text);
  if (c.html) {
    value(3, *c.html);
  } else if (sqlite3_bind_null(h, 3) != SQLITE_OK) {
    fail(db);
  }
  value(4, c.raw);
  // The attachment mark goes in with the rest: any later UPDATE of the row would have
  // SQLite read back and rebuild the whole record, large text and source included.
  st.bind(5, c.encrypted ? 1 : 0).bind(6, c.sig_status == "good" ? 1 : 0).bind(7, c.sig_status);
  st.bind(8, c.attachments.empty() ? 0 : 1);
  step_done(db, h);
  if (!large) return;

  blob_write(db, "messages", "body_plaintext", *rowid, c.text);
  if (c.html) blob_write(db, "messages", "body_html", *rowid, *c.html);
  blob_write(db, "messages", "raw_eml", *rowid, c.raw);
  if (c.raw_stored) c.raw_stored();
  if (!trigger) return;
  auto index = db.prepare(
      "INSERT INTO messages_fts(rowid, subject, from_name, from_email, preview, body_plaintext) "
      "SELECT rowid, subject, from_name, from_email, preview, ?2 FROM messages WHERE rowid=?1");
  index.bind(1, *rowid);
  // The tokenizer wants a NUL after the text; told it is there (no NUL inside, one after),
  // SQLite reads the text in place.
  const bool terminated = c.text_nul_terminated && std::memchr(c.text.data(), 0, c.text.size()) == nullptr;
  if (terminated) {
    if (sqlite3_bind_text(index.handle(), 2, c.text.data(), -1, SQLITE_STATIC) != SQLITE_OK) fail(db);
  } else {
    bind_text(db, index.handle(), 2, c.text);
  }
  step_done(db, index.handle());
  db.exec(*trigger);
}

void write(Db& db, const std::string& id, const MessageContent& c) {
  bool large = c.text.size() >= kBlobWriteFrom || (c.html && c.html->size() >= kBlobWriteFrom) ||
               c.raw.size() >= kBlobWriteFrom;
  for (const auto& a : c.attachments) large = large || a.bytes.size() >= kBlobWriteFrom;
  std::optional<CacheCap> cap;
  if (large) cap.emplace(db, kLargeWriteCacheKiB);
  write_columns(db, id, c);

  db.run("DELETE FROM attachments WHERE message_id=?1", id);
  auto st = db.prepare(
      "INSERT INTO attachments(id,message_id,position,filename,mime,size,content) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  std::int64_t position = 0;
  for (const auto& a : c.attachments) {
    st.reset();
    const std::string_view bytes(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
    const bool out_of_record = bytes.size() >= kBlobWriteFrom;
    st.bind_all(id + "#" + std::to_string(position), id, position, a.filename, a.mime,
                static_cast<std::int64_t>(bytes.size()));
    static const char empty = 0;
    const int rc = out_of_record ? sqlite3_bind_zeroblob64(st.handle(), 7, bytes.size())
                                 : sqlite3_bind_blob64(st.handle(), 7, bytes.empty() ? &empty : bytes.data(),
                                                       bytes.size(), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(db);
    step_done(db, st.handle());
    if (out_of_record) blob_write(db, "attachments", "content", db.last_insert_rowid(), bytes);
    ++position;
  }
}

// A text column's value that is read back through a blob read: its row and length.
struct LargeValue {
  std::int64_t rowid = 0;
  std::int64_t bytes = 0;
};

// The row and length of `column` of the message `id` when it is text or a blob of
// `kLargeContentBytes` or more; none otherwise (no row, NULL, a smaller value). typeof and
// octet_length are answered from the record's header: the value itself is not read.
std::optional<LargeValue> large_value(Db& db, std::string_view column, const std::string& id) {
  const std::string c(column);
  auto st = db.prepare("SELECT rowid, typeof(" + c + "), octet_length(" + c + ") FROM messages WHERE id=?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  const std::string_view type = st.text_view(1);
  if (type != "text" && type != "blob") return std::nullopt;
  const std::int64_t bytes = st.integer(2);
  if (bytes < static_cast<std::int64_t>(kLargeContentBytes)) return std::nullopt;
  return LargeValue{st.integer(0), bytes};
}

// The bytes of `column` in row `rowid` of the messages, read in pieces straight into the
// answer. The store's database is UTF-8 (it is never created with another encoding), so a
// text value's stored bytes are the bytes `sqlite3_column_text` answers for it, as a blob's
// are. What was read of a value whose read fails is wiped.
std::string blob_read(Db& db, std::string_view column, std::int64_t rowid) {
  const std::string c(column);
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", "messages", c.c_str(), rowid, /*write=*/0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    fail(db);
  }
  const auto bytes = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  std::string out;
  bool read = true;
  out.resize_and_overwrite(bytes, [&](char* p, std::size_t n) {
    for (std::size_t at = 0; at < n; at += kPiece) {
      const std::size_t len = std::min(kPiece, n - at);
      if (sqlite3_blob_read(blob, p + at, static_cast<int>(len), static_cast<int>(at)) != SQLITE_OK) {
        util::wipe(p, at + len);
        read = false;
        return std::size_t{0};
      }
    }
    return n;
  });
  const std::string why = read ? std::string() : db.errmsg();
  if (sqlite3_blob_close(blob) != SQLITE_OK && read) {
    util::wipe_string(out);
    fail(db);
  }
  if (!read) throw util::Error(why);
  return out;
}

}  // namespace

std::optional<std::string> read_message_text(Db& db, std::string_view column, const std::string& id) {
  const std::string select = "SELECT " + std::string(column) + " FROM messages WHERE id=?1";
  if (!large_value(db, column, id)) return db.query_opt_text(select, id);
  CacheCap cap(db, kLargeReadCacheKiB);
  // Measured again inside the read transaction, so that the row read is the row measured
  // even when another connection changed it in between.
  auto read = [&]() -> std::optional<std::string> {
    const auto large = large_value(db, column, id);
    if (!large) return db.query_opt_text(select, id);
    return blob_read(db, column, large->rowid);
  };
  if (db.in_transaction()) return read();
  return db.transaction(read);
}

std::uint64_t max_content_bytes(Db& db) {
  const auto limit = static_cast<std::uint64_t>(sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1));
  return limit > kRowRoom ? limit - kRowRoom : 0;
}

void write_message_content(Db& db, const std::string& id, const MessageContent& c) {
  // Refused before anything is written: a row SQLite would refuse half-way through.
  const std::uint64_t limit = max_content_bytes(db);
  const std::uint64_t row = c.text.size() + (c.html ? c.html->size() : 0) + c.raw.size();
  if (row > limit) throw util::Error(too_large(row, limit));
  for (const auto& a : c.attachments)
    if (a.bytes.size() + a.filename.size() + a.mime.size() > limit)
      throw util::Error(too_large(a.bytes.size(), limit));
  if (db.in_transaction()) {
    write(db, id, c);
  } else {
    db.transaction([&] { write(db, id, c); });
  }
}

}  // namespace store
