// The header fetch's pure steps: FETCH answers into header records, encoded words, mailbox
// names for display, the folder order, and the writing of header records into a real store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imapsync/envelope.h"
#include "imapsync/fetch.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/store_test_util.h"
#include "support/error_of.h"

namespace {

using imapsync::FetchedMessage;

imapsync::Response parse(const std::string& s) { return imapsync::parse_response(s); }

TEST(MailEnvelope, FetchAnswersBecomeHeaderRecords) {
  // Encoded subject and names, a second from address, a group (its start marker stays, its
  // end marker goes), an address without a host, a name given as a literal.
  auto full = imapsync::fetched_message(
      parse("* 3 FETCH (UID 17 FLAGS (\\Answered \\Seen) INTERNALDATE \" 7-Jul-2026 02:44:25 -0730\" ENVELOPE "
            "(\"Tue, 7 Jul 2026 02:44:25 -0730\" \"=?UTF-8?B?SGVsbG8=?= =?ISO-8859-1?Q?_W=F6rld?=\" "
            "((\"=?utf-8?q?J=C3=BCrgen?=\" NIL \"juergen\" \"example.org\")(NIL NIL \"second\" \"example.org\")) "
            "NIL NIL "
            "((NIL NIL \"team\" NIL)(\"Ann\" NIL \"ann\" \"example.org\")(NIL NIL NIL NIL)(NIL NIL \"local\" NIL)) "
            "(({3}\r\nBob NIL \"bob\" \"example.net\")) NIL NIL \"<id@x>\"))\r\n"),
      "Work");
  // Stops the test here when there is no record, since the lines below dereference the optional.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->uid, 17u);
  EXPECT_EQ(full->folder, "Work");
  // The blank between two neighbouring encoded words is dropped, so the space in the result comes
  // from the underscore in the Q word. Its =F6 is ö in ISO-8859-1 and comes out as UTF-8.
  EXPECT_EQ(full->subject, "Hello Wörld");
  EXPECT_EQ(full->from_name, "Jürgen");
  // Of the two From addresses the record takes the first.
  EXPECT_EQ(full->from_email, "juergen@example.org");
  // Four To entries give three: a NIL mailbox drops the entry, while a NIL host only leaves off
  // the "@host" part.
  ASSERT_EQ(full->to.size(), 3u);
  EXPECT_EQ(full->to[0].email, "team");
  EXPECT_FALSE(full->to[0].name);
  EXPECT_EQ(full->to[1].email, "ann@example.org");
  EXPECT_EQ(full->to[1].name, "Ann");
  EXPECT_EQ(full->to[2].email, "local");
  ASSERT_EQ(full->cc.size(), 1u);
  // The literal announces three bytes, so the name ends after "Bob" and parsing goes on at the
  // space behind it.
  EXPECT_EQ(full->cc[0].name, "Bob");
  // The padded day " 7" becomes "07", and the offset is kept as sent instead of being converted to
  // UTC.
  EXPECT_EQ(full->internal_date, "2026-07-07T02:44:25-07:30");
  EXPECT_TRUE(full->seen);

  // Without an envelope: empty sender and subject; no UID: no record; other answers: none.
  auto bare = imapsync::fetched_message(parse("* 1 FETCH (FLAGS (\\Flagged) UID 4)\r\n"), "INBOX");
  ASSERT_TRUE(bare);
  // Here UID follows FLAGS, so items have to be found by name and not by position.
  EXPECT_EQ(bare->uid, 4u);
  EXPECT_EQ(bare->from_email, "");
  EXPECT_FALSE(bare->from_name);
  EXPECT_EQ(bare->subject, "");
  EXPECT_EQ(bare->internal_date, "");
  EXPECT_FALSE(bare->seen);
  EXPECT_TRUE(bare->to.empty() && bare->cc.empty());
  // A message's row id ends in its UID, so an answer without one could not be stored.
  EXPECT_FALSE(imapsync::fetched_message(parse("* 1 FETCH (FLAGS (\\Seen))\r\n"), "INBOX"));
  EXPECT_FALSE(imapsync::fetched_message(parse("* 5 EXISTS\r\n"), "INBOX"));
  EXPECT_FALSE(imapsync::fetched_message(parse("* OK [UIDNEXT 9] next\r\n"), "INBOX"));
}

TEST(MailEnvelope, InternalDates) {
  // An empty result stands for a refused date: an unknown month name, or a time without seconds.
  // Offsets only gain a colon, so +1345 becomes +13:45 and the clock time stays as it was.
  const std::pair<const char*, const char*> dates[] = {
      {"17-Jul-1996 02:44:25 -0700", "1996-07-17T02:44:25-07:00"},
      {"01-Jan-2027 00:00:00 +0000", "2027-01-01T00:00:00+00:00"},
      {" 1-Feb-2027 23:59:59 +1345", "2027-02-01T23:59:59+13:45"},
      {"1-Foo-2027 23:59:59 +0000", ""},
      {"17-Jul-1996 02:44 -0700", ""},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(imapsync::internal_date_rfc3339(in).value_or(""), out) << in;
}

TEST(MailEnvelope, MailboxNamesForDisplay) {
  // A run between & and - is base64 of UTF-16 units. APw gives 0x00FC, and 2D3eAQ gives the
  // surrogate pair D83D DE01, one character. The end of the name closes a run as well (&Jjo). A
  // run that can't be decoded stays as written: three bytes (AAAA), a character outside the
  // alphabet (A*B), a lone surrogate (2AA is D800). The single A in x&A-y carries six bits, less
  // than a unit, and vanishes. Raw UTF-8 passes through, and a stray byte becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"Entw&APw-rfe", "Entwürfe"},  {"Smile &Jjo", "Smile \xE2\x98\xBA"}, {"A&-B", "A&B"},
      {"&AAAA-", "&AAAA-"},          {"&A*B-", "&A*B-"},                   {"&2AA-", "&2AA-"},
      {"x&A-y", "xy"},               {"trail&", "trail&"},                 {"&2D3eAQ-", "\xF0\x9F\x98\x81"},
      {"Work/2024", "Work/2024"},    {"raw \xC3\xA4 \xff", "raw \xC3\xA4 \xEF\xBF\xBD"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(imapsync::decode_imap_utf7(raw), shown) << raw;
  // The inbox is recognised whatever its case and shown under one fixed spelling.
  EXPECT_EQ(imapsync::folder_display_name("inbox"), "Inbox");
  EXPECT_EQ(imapsync::folder_display_name("INBOX"), "Inbox");
  // Control characters, raw or decoded, are shown as U+FFFD; other text stays.
  const std::pair<std::string, std::string> shown[] = {
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},     {"&AAA-", "\xEF\xBF\xBD"},
      {"Line\r\n", "Line\xEF\xBF\xBD\xEF\xBF\xBD"}, {"&AIA-", "\xEF\xBF\xBD"},  // U+0080
      {"Entw&APw-rfe", "Entwürfe"},                 {"\xC2\xA0x", "\xC2\xA0x"},      // U+00A0 stays
  };
  // The names are std::string here because a C string would end at the NUL of the first case. CR
  // and LF give one U+FFFD each. U+0080 opens the C1 control range and U+00A0 is the first
  // character after it, so the two cases hold both edges.
  for (const auto& [raw, want] : shown) EXPECT_EQ(imapsync::folder_display_name(raw), want) << raw;
  EXPECT_FALSE(imapsync::decode_modified_base64("AAAA"));  // three bytes
  // Three characters carry 18 bits: one 16-bit unit and two bits of padding.
  EXPECT_EQ(imapsync::decode_modified_base64("APw"), (std::vector<std::uint16_t>{0x00FC}));
}

TEST(MailEnvelope, FolderOrder) {
  using V = std::vector<std::string>;
  // Known folders come before the rest, which is why Archive precedes alpha. Within one rank the
  // lower-cased names decide: "[" sorts before "s", so [Gmail]/Sent Mail precedes Sent, though it
  // would follow a capital "S". A bare "Sent Mail", in the next case, has no rank and falls behind
  // Trash.
  EXPECT_EQ(imapsync::sort_folder_names({"Work", "Sent", "INBOX", "[Gmail]/Sent Mail", "Archive", "alpha"}),
            (V{"INBOX", "[Gmail]/Sent Mail", "Sent", "Archive", "alpha", "Work"}));
  // Equal after lower-casing: the server's order; a proper prefix first.
  EXPECT_EQ(imapsync::sort_folder_names({"WORK", "Trash", "Work", "Workshop", "work", "Sent Mail"}),
            (V{"Trash", "Sent Mail", "WORK", "Work", "work", "Workshop"}));
}

// Gives each test its own store with one external account, "acc", and helpers to build header
// records and read back single columns.
class MailHeaderRows : public ::testing::Test {
 protected:
  // Must be declared before db, whose initializer uses it; members are destroyed in reverse, so
  // the store closes first.
  store_test::TempDir dir;
  store::Db db = store::open(dir / "s.db", store_test::test_key());
  // The upsert is given the account's id but none of its details, so the row its messages belong
  // to is put in beforehand.
  void SetUp() override { db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acc','a','a@x','external')"); }

  static FetchedMessage record(std::uint32_t uid, const std::string& folder) {
    FetchedMessage m;
    m.uid = uid;
    m.folder = folder;
    m.from_email = "from@example.org";
    m.from_name = "From";
    m.subject = "subject " + std::to_string(uid);
    m.internal_date = "2026-12-01T10:00:00+01:00";
    return m;
  }
  // The column name is pasted into the SQL because a name can't be bound, so pass only literals.
  // Numbers come back as text and NULL as "<null>".
  std::string column(const std::string& id, const std::string& col) {
    return db.query_opt_text("SELECT " + col + " FROM messages WHERE id=?1", id).value_or("<null>");
  }
};

TEST_F(MailHeaderRows, RowsSenderColumnsAndOverwrites) {
  auto in_sent = record(3, "Sent Items");
  // With To left empty, the first Cc has to serve as the recipient shown for a sent message.
  in_sent.cc = {{"cc@example.org", "Cc Person"}};
  auto in_sent_mail = record(4, "Sent Mail");  // a Sent name, but not a "sent" folder
  in_sent_mail.to = {{"to@example.org", std::nullopt}};
  // A colon inside the folder name: in the row id the UID is what follows the last colon, not the
  // third.
  auto bare = record(5, "Work:2024");
  bare.from_email.clear();
  bare.from_name.reset();
  bare.subject.clear();
  bare.seen = true;
  imapsync::upsert_external_messages(db, "acc", {record(2, "INBOX"), in_sent, in_sent_mail, bare});

  EXPECT_EQ(column("ext:acc:Sent Items:3", "from_email"), "cc@example.org");
  EXPECT_EQ(column("ext:acc:Sent Items:3", "from_name"), "Cc Person");
  // The JSON keeps the real sender although the from_ columns show the recipient.
  EXPECT_EQ(column("ext:acc:Sent Items:3", "headers_json"),
            R"({"cc":[{"email":"cc@example.org","name":"Cc Person"}],"from":[{"email":"from@example.org","name":"From"}],)"
            R"("subject":"subject 3","to":[]})");
  EXPECT_EQ(column("ext:acc:Sent Mail:4", "from_email"), "from@example.org");
  EXPECT_EQ(column("ext:acc:Work:2024:5", "folder_id"), "acc:Work:2024");
  // A missing name is written as null, a missing address as an empty string.
  EXPECT_EQ(column("ext:acc:Work:2024:5", "headers_json"),
            R"({"cc":[],"from":[{"email":"","name":null}],"subject":"","to":[]})");
  EXPECT_EQ(column("ext:acc:Work:2024:5", "is_read"), "1");
  EXPECT_EQ(column("ext:acc:INBOX:2", "received_at"), "2026-12-01T10:00:00+01:00");
  // A refresh asks the server for UIDs above this value, so it must be right for a folder name
  // with a colon too.
  EXPECT_EQ(store::max_uid_in_folder(db, "acc:Work:2024"), 5u);
  // Nothing says a header row's mail is encrypted (the list would mark it so) until its
  // body is decoded.
  EXPECT_EQ(column("ext:acc:INBOX:2", "encrypted"), "0");

  // A row moved and trashed locally goes back to the fetched folder with its marks cleared;
  // received_at, the body and what its decoding found stay.
  db.run("UPDATE messages SET folder_id='acc:Trash', deleted_at='2026-12-02', flag='red', answered=1, "
         "received_at='kept', body_plaintext='body', encrypted=1 WHERE id='ext:acc:INBOX:2'");
  // The same folder and UID give the same row id, so this record updates the row; the changed
  // subject proves that it was written.
  auto again = record(2, "INBOX");
  again.subject = "new subject";
  imapsync::upsert_external_messages(db, "acc", {again});
  EXPECT_EQ(column("ext:acc:INBOX:2", "folder_id"), "acc:INBOX");
  EXPECT_EQ(column("ext:acc:INBOX:2", "deleted_at"), "<null>");
  EXPECT_EQ(column("ext:acc:INBOX:2", "flag"), "<null>");
  EXPECT_EQ(column("ext:acc:INBOX:2", "answered"), "0");
  EXPECT_EQ(column("ext:acc:INBOX:2", "subject"), "new subject");
  // The record carries a real date, so the marker still standing shows that the update leaves this
  // column alone.
  EXPECT_EQ(column("ext:acc:INBOX:2", "received_at"), "kept");
  EXPECT_EQ(column("ext:acc:INBOX:2", "body_plaintext"), "body");
  EXPECT_EQ(column("ext:acc:INBOX:2", "encrypted"), "1");  // as its body's decoding found
}

// A fetch is written in statements of many rows: every row of a long list lands whatever
// batch it falls in, the folder of each row is its own (a Sent row among others still shows
// its recipient), a repeat in a later batch updates the earlier row, and the search index
// holds exactly the rows' words.
TEST_F(MailHeaderRows, ALongFetchSpansBatches) {
  std::vector<FetchedMessage> list;
  for (std::uint32_t uid = 1; uid <= 1203; ++uid) {
    // UIDs 400, 800 and 1200 go to the Sent folder, which leaves 1200 of the 1203 rows in the
    // inbox.
    auto m = record(uid, uid % 400 == 0 ? "Sent Items" : "INBOX");
    m.to = {{"to" + std::to_string(uid) + "@example.org", std::nullopt}};
    m.subject = "word" + std::to_string(uid);
    list.push_back(std::move(m));
  }
  // Entry 1204 of the list, far from the first record with UID 2, whose row it must update without
  // adding one.
  auto repeat = record(2, "INBOX");
  repeat.subject = "again";
  repeat.seen = true;
  list.push_back(repeat);
  imapsync::upsert_external_messages(db, "acc", list);

  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), 1203);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE folder_id='acc:INBOX'"), 1200);
  EXPECT_EQ(column("ext:acc:Sent Items:800", "from_email"), "to800@example.org");
  EXPECT_EQ(column("ext:acc:INBOX:799", "from_email"), "from@example.org");
  EXPECT_EQ(column("ext:acc:INBOX:1203", "subject"), "word1203");
  EXPECT_EQ(column("ext:acc:INBOX:2", "subject"), "again");
  EXPECT_EQ(column("ext:acc:INBOX:2", "is_read"), "1");
  EXPECT_EQ(column("ext:acc:INBOX:501", "headers_json"),
            R"({"cc":[],"from":[{"email":"from@example.org","name":"From"}],"subject":"word501",)"
            R"("to":[{"email":"to501@example.org","name":null}]})");
  // With rank 1, FTS5 also compares the index with the content table, and the statement fails if
  // they differ.
  db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'word1203'"), 1);
  // Only whole words match, so word20 or word200 don't count; zero means the replaced subject has
  // left the index.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'word2'"), 0);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'again'"), 1);
}

TEST_F(MailHeaderRows, ABatchIsWrittenWhollyOrNotAtAll) {
  // Refuses the row whose id ends in ":3", the third of four, so two good rows come before the
  // failure. ABORT undoes the statement that raised it.
  db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id LIKE '%:3' "
          "BEGIN SELECT RAISE(ABORT, 'refused row'); END");
  EXPECT_EQ(error_of([&] { imapsync::upsert_external_messages(db, "acc", {record(1, "INBOX"), record(2, "INBOX"),
                                                                            record(3, "INBOX"), record(4, "INBOX")}); }),
            "refused row");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), 0);
  // The trigger is still in force, so this list stops at UID 2. It shows that the connection can
  // write again after the failure.
  imapsync::upsert_external_messages(db, "acc", {record(1, "INBOX"), record(2, "INBOX")});
  EXPECT_EQ(db.query_int("SELECT count(*) FROM messages"), 2);
}

TEST_F(MailHeaderRows, FolderListRows) {
  store::ExternalAccountInput account;
  account.label = "Home";  // replaces the fixture's row
  account.email = "me@example.org";
  // A folder the server's list below doesn't name; its row is expected to stay, position 9
  // included.
  db.run("INSERT INTO folders(id,account_id,name,glyph,kind,parent_id,position,unread) "
         "VALUES('acc:Gone','acc','Gone','folder','system',NULL,9,0)");
  imapsync::write_folder_list(db, "acc", account, {"Work", "Entw&APw-rfe", "INBOX", "Sent", "Trash"});
  // Writing the same list again must update the rows in place, neither failing nor doubling them.
  imapsync::write_folder_list(db, "acc", account, {"Work", "Entw&APw-rfe", "INBOX", "Sent", "Trash"});
  auto st = db.prepare("SELECT id, name, glyph, kind, parent_id IS NULL, position, unread FROM folders "
                       "WHERE account_id='acc' ORDER BY position");
  std::vector<std::string> rows;
  while (st.step())
    rows.push_back(st.text(0) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "|" + st.text(4) + "|" +
                   st.text(5) + "|" + st.text(6));
  // Positions follow the sorted order, not the order given. The id keeps the raw mailbox name, and
  // only the name column is decoded.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "acc:INBOX|Inbox|inbox|system|1|0|0", "acc:Sent|Sent|sent|system|1|1|0",
                      "acc:Trash|Trash|trash|system|1|2|0", "acc:Entw&APw-rfe|Entwürfe|folder|system|1|3|0",
                      "acc:Work|Work|folder|system|1|4|0", "acc:Gone|Gone|folder|system|1|9|0"}));
  EXPECT_EQ(db.query_opt_text("SELECT label || '|' || address || '|' || kind FROM accounts WHERE id='acc'"),
            "Home|me@example.org|external");
}

}  // namespace
