// A message's content written in one transaction: all of it or none of it, large sources
// and attachments through blob writes that read back the same, content past the store's
// length limit refused before anything is written. The limit is scaled down through the
// connection's own length limit so that the cases stay small. Text columns read back as
// their plain SELECT reads them, large ones without filling the page cache, and the
// cache's size is back after a read that fails on a damaged page.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "store/content.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/store_test_util.h"
#include "util/error.h"

namespace {

class Content : public ::testing::Test {
 protected:
  Content() : db(store::open(dir / "s.db", store_test::test_key())) {
    db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Home','a@example.org','external')");
    for (const char* id : {"ext:acct:INBOX:1", "ext:acct:INBOX:2"})
      db.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) "
             "VALUES(?1,'acct','acct:INBOX','2026-12-16T04:00:00+00:00','s@example.org','s')",
             std::string(id));
    earlier = {"earlier text", std::string_view("<p>earlier</p>"), "earlier raw", false, "none", {}};
    old_attachments = {{"old.txt", "text/plain", {'o', 'l', 'd'}}};
    earlier.attachments = old_attachments;
    store::write_message_content(db, kId, earlier);
    store::write_message_content(db, "ext:acct:INBOX:2", earlier);
  }
  // Everything the content write touches, as one text.
  std::string state(const std::string& id) {
    auto st = db.prepare(
        "SELECT COALESCE(body_plaintext,'-')||'|'||COALESCE(body_html,'-')||'|'||COALESCE(CAST(raw_eml AS TEXT),'-')"
        "||'|'||encrypted||signed_ok||sig_status||has_attachments FROM messages WHERE id=?1");
    st.bind(1, id);
    std::string out = st.step() ? st.text(0) : "no row";
    for (const auto& a : store::list_attachments(db, id)) out += "|" + a.filename;
    return out;
  }
  void expect_sound() {
    EXPECT_EQ(db.query_opt_text("PRAGMA integrity_check"), "ok");
    // The search index matches the rows' text (compared against the table itself).
    EXPECT_NO_THROW(db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
    // The index's update trigger, set aside while a large text goes in, is back.
    EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name='messages_fts_au'"), 1);
    EXPECT_NO_THROW(db.exec("UPDATE messages SET subject='kept in step' WHERE id='ext:acct:INBOX:2'"));
    EXPECT_EQ(store::search_messages(db, "step", 10).size(), 1u);
    db.run("UPDATE messages SET subject='s' WHERE id='ext:acct:INBOX:2'");
    EXPECT_EQ(db.query_opt_text("PRAGMA foreign_key_check"), std::nullopt);
    EXPECT_EQ(state("ext:acct:INBOX:2"), two);
  }

  static constexpr const char* kId = "ext:acct:INBOX:1";
  store_test::TempDir dir;
  store::Db db;
  store::MessageContent earlier;
  std::vector<store::AttachmentInput> old_attachments;
  const std::string two = "earlier text|<p>earlier</p>|earlier raw|00none1|old.txt";
};

TEST_F(Content, LargeSourceAndAttachmentsReadBackAndTheTextIsFound) {
  std::string raw = "Subject: big\r\n\r\n";
  while (raw.size() < (3u << 20)) raw += "line of the big message \xC3\xA4\r\n";
  std::vector<store::AttachmentInput> attachments = {{"big.bin", "application/octet-stream", {}},
                                                     {"small.txt", "text/plain", {'h', 'i'}}};
  attachments[0].bytes.assign(1u << 20, 0x5a);
  std::string text = "findable words";
  while (text.size() < 200000) text += " more words";
  text += " lastword";
  store::MessageContent c{text, std::nullopt, raw, true, "good", attachments};
  c.text_nul_terminated = true;  // read in place by the index
  int stored = 0;
  c.raw_stored = [&] {
    ++stored;
    EXPECT_EQ(db.query_int("PRAGMA cache_size"), -8192);  // held small while it is written
  };
  store::write_message_content(db, kId, c);
  store::write_message_content(db, kId, c);  // a second fetch writes the same again
  EXPECT_EQ(stored, 2);  // the caller may free the source once it is on the row
  EXPECT_EQ(db.query_int("PRAGMA cache_size"), -store::kPageCacheKiB);
  EXPECT_EQ(store::get_raw(db, kId), raw);
  EXPECT_EQ(store::get_body(db, kId), text);
  EXPECT_EQ(store::search_messages(db, "lastword", 10).size(), 1u);
  EXPECT_EQ(store::get_html(db, kId), std::nullopt);
  EXPECT_EQ(store::get_attachment(db, std::string(kId) + "#0"), attachments[0].bytes);
  EXPECT_EQ(store::get_attachment(db, std::string(kId) + "#1"), attachments[1].bytes);
  EXPECT_EQ(db.query_opt_text("SELECT encrypted||signed_ok||sig_status||has_attachments FROM messages WHERE id=?1",
                              std::string(kId)),
            "11good1");
  EXPECT_EQ(store::search_messages(db, "findable", 10).size(), 1u);
  EXPECT_EQ(store::search_messages(db, "earlier", 10).size(), 1u);  // the other row only
  expect_sound();
}

TEST_F(Content, AFailureAnywhereLeavesTheRowAsItWas) {
  const std::string before = state(kId);
  std::vector<store::AttachmentInput> attachments = {{"new.pdf", "application/pdf", {'%', 'P'}}};
  const std::string raw(200000, 'r');
  store::MessageContent c{"new text", std::string_view("<p>new</p>"), raw, true, "good", attachments};
  // The attachment rows fail after the text, HTML and source went in.
  db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  try {
    store::write_message_content(db, kId, c);
    ADD_FAILURE() << "written";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "disk full");
  }
  EXPECT_EQ(db.query_int("PRAGMA cache_size"), -store::kPageCacheKiB);  // back after a failure too
  EXPECT_EQ(state(kId), before);
  EXPECT_EQ(store::search_messages(db, "new", 10).size(), 0u);
  db.exec("DROP TRIGGER refuse");
  expect_sound();
}

TEST_F(Content, ContentPastTheLimitIsRefusedBeforeWriting) {
  // A 2 MiB length limit leaves 1 MiB for text, HTML and source.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 2 << 20);
  const std::uint64_t limit = store::max_content_bytes(db);
  ASSERT_EQ(limit, 1u << 20);
  const std::string half(limit / 2, 'x');
  const std::string rest(limit - half.size(), 'y');
  const struct {
    const char* name;
    std::string text, raw;
    std::vector<store::AttachmentInput> attachments;
    bool stored;
  } cases[] = {
      {"text and source at the limit", half, rest, {}, true},
      {"one byte past it", half, rest + "z", {}, false},
      {"an attachment past it", "t", "r", {{"a", "b", std::vector<std::uint8_t>(limit, 1)}}, false},
  };
  for (const auto& c : cases) {
    const std::string before = state(kId);
    store::MessageContent content{c.text, std::nullopt, c.raw, false, "none", c.attachments};
    try {
      store::write_message_content(db, kId, content);
      EXPECT_TRUE(c.stored) << c.name;
      EXPECT_EQ(store::get_raw(db, kId), c.raw) << c.name;
    } catch (const util::Error& e) {
      EXPECT_FALSE(c.stored) << c.name << ": " << e.outer();
      EXPECT_EQ(e.outer().rfind("message too large to store: ", 0), 0u) << e.outer();
      EXPECT_NE(e.outer().find("(the store holds at most 1048576)"), std::string::npos) << e.outer();
      EXPECT_TRUE(state(kId) == before) << c.name;
    }
    expect_sound();
  }
}

TEST_F(Content, TheBuildHoldsSQLitesLargestValues) {
  EXPECT_EQ(sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, -1), 2147483647);
  // A message at the receive cap with as much text again fits on one row.
  EXPECT_GE(store::max_content_bytes(db), 3ull * 629145600);
}

std::int64_t cache_bytes(store::Db& db) {
  int used = 0, highest = 0;
  sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  return used;
}

TEST_F(Content, TextColumnsReadBackAsTheirSelectReadsThem) {
  std::string big = "Subject: Gr\xc3\xbc\xc3\x9f" "e\r\n\r\n";
  while (big.size() < (12u << 20)) big += "Zeile mit \xc3\xa4\xc3\xb6\xc3\xbc, \xe6\x97\xa5\xe6\x9c\xac und \xf0\x9f\x98\x80\r\n";
  big += std::string(1, '\0') + " a NUL and DEL \x7f";
  const std::size_t from = store::kLargeContentBytes;
  const std::string invalid = big.substr(0, 300000) + "\xff\xc3";
  enum Kind { Null, Text, Blob };
  const struct {
    const char* name;
    Kind kind;
    std::string value;
    const char* type;
  } cases[] = {
      {"NULL", Null, "", "null"},
      {"empty text", Text, "", "text"},
      {"small text", Text, "From: a\r\n\r\nhi", "text"},
      {"just under the large size", Text, std::string(from - 1, 'u'), "text"},
      {"at the large size", Text, std::string(from, 'a'), "text"},
      {"just over it, a blob", Blob, std::string(from + 1, 'b'), "blob"},
      {"12 MiB of UTF-8 text with a NUL", Text, big, "text"},
      {"the same bytes as a blob", Blob, big, "blob"},
      {"bytes that are no UTF-8, a blob", Blob, invalid, "blob"},
  };
  const auto cache_size = db.query_int("PRAGMA cache_size");
  const std::string old_select = "SELECT raw_eml FROM messages WHERE id=?1";
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.value.begin(), c.value.end());
    if (c.kind == Null) db.run("UPDATE messages SET raw_eml=NULL WHERE id=?1", std::string(kId));
    if (c.kind == Text) db.run("UPDATE messages SET raw_eml=?2 WHERE id=?1", std::string(kId), c.value);
    if (c.kind == Blob) db.run("UPDATE messages SET raw_eml=?2 WHERE id=?1", std::string(kId), store::blob(bytes));
    ASSERT_EQ(db.query_opt_text("SELECT typeof(raw_eml) FROM messages WHERE id=?1", std::string(kId)), c.type);
    const auto read = store::get_raw(db, kId);
    EXPECT_EQ(db.query_int("PRAGMA cache_size"), cache_size) << c.name;
    // The written pages were in the cache; a large read leaves no more than its own 8 MiB.
    if (c.value.size() > (8u << 20)) {
      EXPECT_LT(cache_bytes(db), 10 << 20) << c.name;
    }
    const auto selected = db.query_opt_text(old_select, std::string(kId));
    EXPECT_EQ(selected, c.kind == Null ? std::nullopt : std::optional<std::string>(c.value)) << c.name;
    EXPECT_TRUE(read == selected) << c.name;
  }
  EXPECT_EQ(store::get_raw(db, "ext:acct:INBOX:none"), std::nullopt);

  // Content of the large write path (zero-filled blobs, then blob writes) in all three columns.
  const std::string text = big.substr(0, 1 << 20), html = "<p>" + big.substr(0, 300000) + "</p>";
  store::write_message_content(db, kId, {text, std::string_view(html), big, false, "none", {}});
  for (const char* column : {"body_plaintext", "body_html", "raw_eml"})
    EXPECT_EQ(db.query_opt_text("SELECT typeof(" + std::string(column) + ") FROM messages WHERE id=?1",
                                std::string(kId)),
              "blob")
        << column;
  EXPECT_TRUE(store::get_body(db, kId) == text);
  EXPECT_TRUE(store::get_html(db, kId) == html);
  EXPECT_TRUE(store::get_raw(db, kId) == big);
  EXPECT_EQ(db.query_int("PRAGMA cache_size"), cache_size);
  expect_sound();
}

TEST_F(Content, AReadThatFailsOnADamagedPageLeavesTheCacheSizeAsItWas) {
  // A 4 MiB source on fresh pages at the end of the file; one page in its middle damaged
  // while the store is closed. The row and the value's length still read, its bytes don't
  // (SQLCipher then refuses every further page of the connection).
  const auto pages_before = db.query_int("PRAGMA page_count");
  const std::string raw(4u << 20, 'r');
  store::write_message_content(db, kId, {"short text", std::nullopt, raw, false, "none", {}});
  const auto pages_after = db.query_int("PRAGMA page_count");
  const auto page_size = db.query_int("PRAGMA page_size");
  ASSERT_GT(pages_after - pages_before, 1000);
  db.close();
  {
    std::fstream file(dir / "s.db", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(((pages_before + pages_after) / 2 - 1) * page_size + 100);
    file.write("damaged damaged damaged", 23);
  }
  db = store::open(dir / "s.db", store_test::test_key());
  db.exec("PRAGMA cache_size = -50000");
  EXPECT_EQ(db.query_int("SELECT octet_length(raw_eml) FROM messages WHERE id=?1", std::string(kId)), raw.size());
  try {
    store::get_raw(db, kId);
    ADD_FAILURE() << "read";
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "database disk image is malformed");  // SQLite's own text
  }
  EXPECT_EQ(db.query_int("PRAGMA cache_size"), -50000);
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
