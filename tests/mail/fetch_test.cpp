// The folder list, header fetch and folder refresh against a real Dovecot seeded over IMAP,
// written into a real encrypted store.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/mail_servers.h"
#include "imapsync/fetch.h"
#include "mail/imap_seed.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/mail.h"
#include "store/outbox.h"
#include "store/open.h"
#include "store/state.h"
#include "store/store_test_util.h"
#include "support/error_of.h"
#include "util/base64.h"

namespace {

using mail_test::message;

class MailFetch : public ::testing::Test {
 protected:
  fakes::Dovecot dovecot;
  mail_test::ImapSeeder seed{dovecot};
  store_test::TempDir dir;
  store::StoreState state;
  const std::string acc = "0123456789abcdef0123456789abcdef";
  store::ExternalAccountInput account;

  void SetUp() override {
    state.install(store::open(dir / "s.db", store_test::test_key()));
    account.label = "Home";
    account.email = "alice@example.org";
    account.protocol = "imap";
    account.in_host = "localhost";
    account.in_port = dovecot.imaps;
    account.in_security = "tls";
    account.in_username = fakes::Dovecot::kUser;
    account.in_password = fakes::Dovecot::kPassword;
    account.tls_pinned_cert = dovecot.certs().der;
  }

  // "uid|read|sender|subject|received_at" of the folder's rows, by UID.
  std::vector<std::string> rows(const std::string& folder) {
    return state.with_db([&](store::Db& db) {
      auto st = db.prepare(
          "SELECT id, is_read, coalesce(from_name,'-') || ' <' || from_email || '>', subject, received_at, "
          "deleted_at IS NOT NULL FROM messages WHERE folder_id=?1 ORDER BY CAST(substr(id, length(?2) + 1) AS INTEGER)");
      const std::string prefix = "ext:" + folder + ":";
      st.bind_all(folder, prefix);
      std::vector<std::string> out;
      while (st.step()) {
        const std::string id = st.text(0);
        EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
        out.push_back(id.substr(prefix.size()) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "|" +
                      st.text(4) + (st.integer(5) ? "|trashed" : ""));
      }
      return out;
    });
  }
};

TEST_F(MailFetch, EncodedWordsNeverLoseText) {
  const auto& cases = mail_test::encoded_header_cases();
  for (const auto& c : cases) seed.append("INBOX", message(c.from, "alice@example.org", c.subject));
  ASSERT_EQ(imapsync::fetch_into_store(state, acc, account), cases.size());
  const auto got = rows(acc + ":INBOX");
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string email = c.from.substr(c.from.rfind('<') + 1, c.from.size() - c.from.rfind('<') - 2);
    EXPECT_EQ(got[i].substr(0, got[i].rfind('|')),
              std::to_string(i + 1) + "|0|" + c.name + " <" + email + ">|" + c.decoded_subject);
  }
}

TEST_F(MailFetch, FolderListAndInboxFirstThenIncremental) {
  for (const char* m : {"Work", "Trash", "Entw&APw-rfe", "Sent Items", "Archive", "Sent", "Drafts"}) seed.create(m);
  seed.append("INBOX",
              message("=?utf-8?q?J=C3=BCrgen?= <j@example.org>", "alice@example.org", "=?UTF-8?B?SGVsbG8=?="),
              "(\\Seen \\Flagged)", "07-Jul-2026 02:44:25 -0730");
  seed.append("INBOX", message("bob@example.net", "alice@example.org", "second"));
  seed.append("Work", message("bob@example.net", "alice@example.org", "not in the inbox"));

  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 2u);
  const auto folders = state.with_db([&](store::Db& db) {
    auto st = db.prepare("SELECT id, name, glyph, kind, position FROM folders WHERE account_id=?1 ORDER BY position");
    st.bind(1, acc);
    std::vector<std::string> out;
    while (st.step())
      out.push_back(st.text(0).substr(acc.size() + 1) + "|" + st.text(1) + "|" + st.text(2) + "|" + st.text(3) + "|" +
                    st.text(4));
    return out;
  });
  EXPECT_EQ(folders, (std::vector<std::string>{
                         "INBOX|Inbox|inbox|system|0", "Drafts|Drafts|draft|system|1", "Sent|Sent|sent|system|2",
                         "Sent Items|Sent Items|sent|system|3", "Archive|Archive|folder|system|4",
                         "Trash|Trash|trash|system|5", "Entw&APw-rfe|Entwürfe|folder|system|6",
                         "Work|Work|folder|system|7"}));
  // Dovecot keeps the internal date as the file time and answers it in UTC.
  EXPECT_EQ(rows(acc + ":INBOX"),
            (std::vector<std::string>{"1|1|Jürgen <j@example.org>|Hello|2026-07-07T10:14:25+00:00",
                                      "2|0|- <bob@example.net>|second|2026-12-07T10:00:00+00:00"}));
  EXPECT_TRUE(rows(acc + ":Work").empty());  // other folders wait for their refresh

  // Later runs fetch only above the highest stored UID; with nothing new, nothing.
  seed.append("INBOX", message("carol@example.org", "alice@example.org", "third"), "(\\Seen)");
  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 1u);
  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 0u);
  EXPECT_EQ(rows(acc + ":INBOX").size(), 3u);
  EXPECT_EQ(rows(acc + ":INBOX")[2], "3|1|- <carol@example.org>|third|2026-12-07T10:00:00+00:00");

  // Failures of the connection leave the store as it was.
  auto wrong = account;
  wrong.in_password = "wrong";
  EXPECT_EQ(error_of([&] { imapsync::fetch_into_store(state, acc, wrong); }),
            "login failed: NO [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(rows(acc + ":INBOX").size(), 3u);
}

TEST_F(MailFetch, FolderRefreshFetchesNewHeadersAndPrunesRemovedMessages) {
  seed.create("Work");
  seed.create("Sent");
  for (int i = 1; i <= 4; ++i) seed.append("Work", message("bob@example.net", "alice@example.org", "w" + std::to_string(i)));
  seed.append("Sent", message("alice@example.org", "Carol <carol@example.org>, dan@example.org", "sent one"));
  ASSERT_EQ(imapsync::fetch_into_store(state, acc, account), 0u);  // account and folder rows

  const std::string work = acc + ":Work";
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 4u);
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, acc + ":Sent"), 1u);
  EXPECT_EQ(rows(acc + ":Sent"), (std::vector<std::string>{"1|0|Carol <carol@example.org>|sent one|2026-12-07T10:00:00+00:00"}));

  // UID 1 and 2 go on the server (2 is in the local trash), UID 5 arrives.
  state.with_db([&](store::Db& db) { store::set_deleted(db, "ext:" + work + ":2", "2026-12-08T00:00:00Z"); });
  seed.expunge("Work", {1, 2});
  seed.append("Work", message("bob@example.net", "alice@example.org", "w5"));
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 1u);
  const std::string at = "2026-12-07T10:00:00+00:00";
  EXPECT_EQ(rows(work), (std::vector<std::string>{"2|0|- <bob@example.net>|w2|" + at + "|trashed",
                                                  "3|0|- <bob@example.net>|w3|" + at, "4|0|- <bob@example.net>|w4|" + at,
                                                  "5|0|- <bob@example.net>|w5|" + at}));
  const auto log = state.with_db([](store::Db& db) { return store::recent_deletions(db, -1); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].reason, "authoritative_prune");
  EXPECT_EQ(log[0].detail, "ext:" + work + ":1");

  // An emptied mailbox removes every live row; the trashed one stays.
  seed.expunge("Work", {3, 4, 5});
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 0u);
  EXPECT_EQ(rows(work), (std::vector<std::string>{"2|0|- <bob@example.net>|w2|" + at + "|trashed"}));

  // A mailbox the server does not have fails the first step and changes nothing.
  EXPECT_EQ(error_of([&] { imapsync::refresh_folder(state, acc, account, acc + ":Nope"); }), "examine Nope");
}

// A mailbox deleted and made again on the server (by another client) starts a new
// UIDVALIDITY, and its new messages take UIDs from 1 again. The refresh drops the old rows
// and lists the new messages, including those under the old highest UID; a second refresh
// under the same UIDVALIDITY is incremental as before. The inbox follows the same rule.
TEST_F(MailFetch, RenumberedFolderIsListedAfresh) {
  seed.create("Work");
  for (int i = 1; i <= 3; ++i) seed.append("Work", message("bob@example.net", "alice@example.org", "old" + std::to_string(i)));
  const std::string work = acc + ":Work";
  ASSERT_EQ(imapsync::refresh_folder(state, acc, account, work), 3u);
  state.with_db([&](store::Db& db) { store::set_deleted(db, "ext:" + work + ":3", "2026-12-08T00:00:00Z"); });

  // A change queued meanwhile names an old UID.
  state.with_db([&](store::Db& db) { store::enqueue(db, std::string(32, 'a'), "mark_read", R"({"id":"ext:x:Work:1"})"); });
  const auto queued = state.with_db([](store::Db& db) { return store::outbox_stamp(db).first; });
  seed.remove("Work");
  seed.create("Work");
  EXPECT_EQ(seed.append("Work", message("carol@example.net", "alice@example.org", "new1")), 1u);
  EXPECT_EQ(seed.append("Work", message("carol@example.net", "alice@example.org", "new2")), 2u);
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 2u);
  const std::string at = "2026-12-07T10:00:00+00:00";
  const std::vector<std::string> renumbered = {"1|0|- <carol@example.net>|new1|" + at, "2|0|- <carol@example.net>|new2|" + at};
  EXPECT_EQ(rows(work), renumbered);
  const auto log = state.with_db([](store::Db& db) { return store::recent_deletions(db, -1); });
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].reason, "authoritative_prune");
  EXPECT_EQ(log[0].rows, 3);
  EXPECT_EQ(state.with_db([&](store::Db& db) { return imapsync::queued_before_renumbering(db, work); }), queued);
  EXPECT_GT(queued, 0);

  seed.append("Work", message("carol@example.net", "alice@example.org", "new3"));
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 1u);
  EXPECT_EQ(rows(work).size(), 3u);

  // The inbox can't be deleted: a server whose inbox index was rebuilt answers another
  // UIDVALIDITY, which the test stands in for by changing the kept one. The stale rows go
  // and the inbox is fetched whole again.
  seed.append("INBOX", message("dan@example.net", "alice@example.org", "in1"));
  seed.append("INBOX", message("dan@example.net", "alice@example.org", "in2"));
  ASSERT_EQ(imapsync::fetch_into_store(state, acc, account), 2u);
  const std::string inbox = acc + ":INBOX";
  state.with_db([&](store::Db& db) {
    const auto known = imapsync::stored_uid_validity(db, inbox);
    ASSERT_TRUE(known.has_value());
    store::set_kv(db, "imap_uidvalidity:" + inbox, std::to_string(*known - 1));
    db.run("UPDATE messages SET subject='stale' WHERE folder_id=?1", inbox);
  });
  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 2u);
  const auto subjects = state.with_db([&](store::Db& db) {
    auto st = db.prepare("SELECT subject FROM messages WHERE folder_id=?1 ORDER BY subject");
    st.bind(1, inbox);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  EXPECT_EQ(subjects, (std::vector<std::string>{"in1", "in2"}));
}

// A folder refreshed before the account's first folder-list fetch: the refresh writes the
// account row its messages belong to; the later fetch adds the folder rows.
TEST_F(MailFetch, FolderRefreshBeforeTheFirstFetch) {
  seed.create("Work");
  seed.append("Work", message("bob@example.net", "alice@example.org", "w1"));
  seed.append("Work", message("bob@example.net", "alice@example.org", "w2"));
  const std::string work = acc + ":Work";
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, work), 2u);
  EXPECT_EQ(rows(work).size(), 2u);
  auto account_rows = [&] {
    return state.with_db([&](store::Db& db) {
      auto st = db.prepare("SELECT label || '|' || address || '|' || kind FROM accounts WHERE id=?1");
      st.bind(1, acc);
      std::vector<std::string> out;
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  };
  EXPECT_EQ(account_rows(), (std::vector<std::string>{"Home|alice@example.org|external"}));
  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 0u);
  EXPECT_EQ(account_rows().size(), 1u);
  EXPECT_EQ(state.with_db([&](store::Db& db) { return db.query_int("SELECT count(*) FROM folders WHERE id=?1", work); }), 1);
  EXPECT_EQ(rows(work).size(), 2u);
}

// The wire forms, and a refresh whose second connection fails: a scripted server stands in
// for one that refuses the second login or the UID SEARCH.
TEST(MailFetchScripted, WireFormsAndNoPruneWithoutTheServersList) {
  using nlohmann::json;
  fakes::ScriptServer server;
  auto step = [](const char* key, json v) { return json{{key, std::move(v)}}; };
  auto ok = [&](const std::string& tag, const std::string& before = "") {
    return std::vector<json>{step("read", true), step("send", before + tag + " OK done\r\n")};
  };
  auto conn = [&](std::vector<std::vector<json>> parts) {
    json c = json::array({step("send", "* OK ready\r\n")});
    for (auto& p : parts)
      for (auto& s : p) c.push_back(std::move(s));
    c.push_back(step("close", true));
    return c;
  };
  const std::string fetch_answers =
      "* 1 FETCH (UID 3 FLAGS ())\r\n"  // the newest already stored: "4:*" still answers it
      "* 2 FETCH (FLAGS (\\Seen))\r\n"   // no UID
      "* 3 FETCH (UID 7 FLAGS (\\Seen) INTERNALDATE \"08-Dec-2026 09:30:00 +0100\" ENVELOPE "
      "(NIL \"s7\" ((NIL NIL \"bob\" \"example.net\")) NIL NIL NIL NIL NIL NIL NIL))\r\n";
  server.set_script(json::array({
      // Refresh 1: headers, then the second login is refused.
      conn({ok("A0001"), ok("A0002"), ok("A0003", fetch_answers), ok("A0004", "* BYE bye\r\n")}),
      conn({{step("read", true), step("send", "A0001 NO [AUTHENTICATIONFAILED] no\r\n")}}),
      // Refresh 2: nothing new, then UID SEARCH is rejected.
      conn({ok("A0001"), ok("A0002"), ok("A0003", "* 1 FETCH (UID 7 FLAGS ())\r\n"), ok("A0004")}),
      conn({ok("A0001"), ok("A0002"), {step("read", true), step("send", "A0003 BAD no search\r\n")}}),
      // The inbox fetch: LIST, then the inbox's headers.
      conn({ok("A0001"),
            ok("A0002", "* LIST (\\HasNoChildren) \"/\" inbox\r\n* LIST (\\Noselect) \"/\" {8}\r\n[Gmail] \r\n"),
            ok("A0003"), ok("A0004", "* 1 FETCH (UID 1 FLAGS ())\r\n"), ok("A0005")}),
  }));

  store_test::TempDir dir;
  store::StoreState state;
  state.install(store::open(dir / "s.db", store_test::test_key()));
  const std::string acc = "acc";
  store::ExternalAccountInput account;
  account.label = "Scripted";
  account.email = "me@example.org";
  account.protocol = "imap";
  account.in_host = "127.0.0.1";
  account.in_port = server.port;
  account.in_security = "none";
  account.in_username = "me";
  account.in_password = "pw";
  state.with_db([&](store::Db& db) {
    imapsync::write_folder_list(db, acc, account, {});
    imapsync::FetchedMessage stored;
    stored.uid = 3;
    stored.folder = "Work";
    imapsync::upsert_external_messages(db, acc, {stored});
  });
  auto ids = [&] {
    return state.with_db([&](store::Db& db) {
      auto st = db.prepare("SELECT id FROM messages ORDER BY id");
      std::vector<std::string> out;
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  };

  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, "acc:Work"), 1u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"ext:acc:Work:3", "ext:acc:Work:7"}));
  EXPECT_EQ(imapsync::refresh_folder(state, acc, account, "acc:Work"), 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"ext:acc:Work:3", "ext:acc:Work:7"}));
  EXPECT_EQ(imapsync::fetch_into_store(state, acc, account), 1u);

  std::map<int, std::vector<std::string>> lines;
  for (const auto& l : server.lines()) lines[l["conn"].get<int>()].push_back(l["line"]);
  using V = std::vector<std::string>;
  EXPECT_EQ(lines[0], (V{"A0001 LOGIN \"me\" \"pw\"", "A0002 EXAMINE \"Work\"",
                         "A0003 UID FETCH 4:* (UID ENVELOPE FLAGS INTERNALDATE)", "A0004 LOGOUT"}));
  EXPECT_EQ(lines[1], (V{"A0001 LOGIN \"me\" \"pw\""}));
  EXPECT_EQ(lines[2].at(2), "A0003 UID FETCH 8:* (UID ENVELOPE FLAGS INTERNALDATE)");
  EXPECT_EQ(lines[3].at(2), "A0003 UID SEARCH ALL");
  EXPECT_EQ(lines[4], (V{"A0001 LOGIN \"me\" \"pw\"", "A0002 LIST \"\" *", "A0003 EXAMINE \"INBOX\"",
                         "A0004 UID FETCH 1:* (UID ENVELOPE FLAGS INTERNALDATE)", "A0005 LOGOUT"}));
  const auto folders = state.with_db([&](store::Db& db) {
    auto st = db.prepare("SELECT id || '|' || name || '|' || position FROM folders ORDER BY position");
    V out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  });
  EXPECT_EQ(folders, (V{"acc:INBOX|Inbox|0", "acc:[Gmail] |[Gmail] |1"}));
}

// Mailbox names a hostile server lists: NUL, CR and LF inside literals, a modified UTF-7
// run that decodes to U+0000, bytes that are not UTF-8. The folder ids keep the server's
// bytes; the display names show every control character as U+FFFD. The store stays sound.
TEST(MailFetchScripted, HostileFolderNamesKeepTheirBytesAndShowNoControls) {
  using nlohmann::json;
  fakes::ScriptServer server;
  auto step = [](const char* key, json v) { return json{{key, std::move(v)}}; };
  const std::string nul("Nul\0Name", 8), crlf = "Line\r\nBreak", latin = "Caf\xE9", utf7 = "&AAA-x";
  auto lit = [](const std::string& name) { return "{" + std::to_string(name.size()) + "}\r\n" + name + "\r\n"; };
  const std::string list = "* LIST () \"/\" " + lit(nul) + "* LIST () \"/\" " + lit(crlf) + "* LIST () \"/\" " +
                           lit(latin) + "* LIST () \"/\" " + utf7 + "\r\n* LIST () \"/\" Tab\x7F" + "\r\nA0002 OK done\r\n";
  server.set_script(json::array({json::array({step("send", "* OK ready\r\n"), step("read", true),
                                              step("send", "A0001 OK done\r\n"), step("read", true),
                                              step("sendB64", util::b64_encode(list)), step("read", true),
                                              step("send", "A0003 OK done\r\n"), step("read", true),
                                              step("send", "A0004 OK done\r\n"), step("read", true),
                                              step("send", "A0005 OK done\r\n"), step("close", true)})}));
  store_test::TempDir dir;
  store::StoreState state;
  state.install(store::open(dir / "s.db", store_test::test_key()));
  store::ExternalAccountInput account;
  account.label = "Scripted";
  account.email = "me@example.org";
  account.protocol = "imap";
  account.in_host = "127.0.0.1";
  account.in_port = server.port;
  account.in_security = "none";
  account.in_username = "me";
  account.in_password = "pw";
  EXPECT_EQ(imapsync::fetch_into_store(state, "acc", account), 0u);

  const std::string fffd = "\xEF\xBF\xBD";
  const std::map<std::string, std::string> expected = {
      {"acc:" + nul, "Nul" + fffd + "Name"},
      {"acc:" + crlf, "Line" + fffd + fffd + "Break"},
      {"acc:" + latin, "Caf" + fffd},
      {"acc:" + utf7, fffd + "x"},
      {"acc:Tab\x7F", "Tab" + fffd},
  };
  const auto folders = state.with_db([&](store::Db& db) {
    std::map<std::string, std::string> out;
    auto st = db.prepare("SELECT CAST(id AS BLOB), name FROM folders");
    while (st.step()) {
      const auto id = st.blob(0);
      out[std::string(id.begin(), id.end())] = st.text(1);
    }
    return out;
  });
  EXPECT_EQ(folders, expected);
  state.with_db([&](store::Db& db) { EXPECT_EQ(db.query_opt_text("PRAGMA integrity_check"), "ok"); });
}

}  // namespace
