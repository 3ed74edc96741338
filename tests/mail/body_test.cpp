// imap_fetch_body through the dispatcher against Dovecot (and the scripted server for
// answers Dovecot does not give): the fetch leaves \Seen alone, stores what it decoded so
// the store commands serve it afterwards, checks sent mail against the account's own key,
// and fails with the page's texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/signatures.h"
#include "fakes/mail_servers.h"
#include "imapsync/client.h"
#include "imapsync/response.h"
#include "mailstream/limits.h"
#include "store/contacts.h"
#include "store/external_accounts.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/kv.h"
#include "support/account_keys_fixture.h"

namespace {

using nlohmann::ordered_json;
using Dovecot = fakes::Dovecot;

constexpr const char* kAccount = "acct";
constexpr const char* kOwnPass = "own key passphrase";

std::array<std::uint8_t, 32> store_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

class BodyFetch : public account_keys_test::Commands {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<Dovecot>(); }
  static void TearDownTestSuite() { server_.reset(); }

  BodyFetch() {
    stores.install(store::open(home + "/store.db", store_key()));
    account(server_->imap);
  }
  store::Db& db() { return *stores.db; }

  // The external account (plain IMAP on `port`) with its mail account row.
  void account(std::uint16_t port, const std::string& id = kAccount) {
    store::ExternalAccountInput in;
    in.label = "Home";
    in.email = "alice@example.org";
    in.protocol = "imap";
    in.in_host = "127.0.0.1";
    in.in_port = port;
    in.in_security = "none";
    in.in_username = Dovecot::kUser;
    in.in_password = Dovecot::kPassword;
    in.smtp_host = "127.0.0.1";
    in.smtp_port = 25;
    in.smtp_security = "none";
    store::insert_external_account(db(), id, in);
    db().run("INSERT INTO accounts(id,label,address,kind) VALUES(?1,'Home','alice@example.org','external')", id);
  }
  void row(const std::string& id, const std::string& folder, const std::string& from) {
    db().run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) "
             "VALUES(?1,?2,?3,'2026-12-15T10:00:00+01:00',?4,'s')",
             id, std::string(kAccount), folder, from);
  }

  static imapsync::Session login() {
    return imapsync::do_login(imapsync::connect("127.0.0.1", server_->imap, "none", std::nullopt), Dovecot::kUser,
                              Dovecot::kPassword);
  }
  // Appends `raw` to `mailbox` (made when missing) without flags; answers its UID.
  static std::uint32_t append(const std::string& mailbox, const std::string& raw) {
    auto s = login();
    s.run(imapsync::Command("CREATE").string(mailbox));
    auto reply = s.run(imapsync::Command("APPEND").string(mailbox).string(raw));
    EXPECT_TRUE(reply.ok()) << reply.description();
    s.logout();
    const auto& code = reply.done.code;
    return code.size() == 3 && code[0].is_atom("APPENDUID") ? code[2].number().value_or(0) : 0;
  }
  static std::string flags(const std::string& mailbox, std::uint32_t uid) {
    auto s = login();
    s.run(imapsync::Command("EXAMINE").string(mailbox));
    auto reply = s.run(imapsync::Command("UID FETCH").atom(std::to_string(uid)).atom("FLAGS"));
    s.logout();
    for (const auto& u : reply.untagged)
      if (u.data.size() >= 3 && u.data[1].is_atom("FETCH")) return u.line;
    return "";
  }
  std::string id_in(const std::string& mailbox, std::uint32_t uid) {
    return "ext:" + std::string(kAccount) + ":" + mailbox + ":" + std::to_string(uid);
  }

  static std::unique_ptr<Dovecot> server_;
};
std::unique_ptr<Dovecot> BodyFetch::server_;

const std::string kMixed =
    "From: Sam <sam@example.org>\r\nTo: alice@example.org\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report, attached.\r\n"
    "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The report, <i>attached</i>.</p>\r\n--a--\r\n"
    "--m\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--m--\r\n";

TEST_F(BodyFetch, FetchLeavesSeenAloneAndTheStoreServesWhatItDecoded) {
  const auto uid = append("INBOX", kMixed);
  ASSERT_NE(uid, 0u);
  const std::string id = id_in("INBOX", uid);
  row(id, std::string(kAccount) + ":INBOX", "sam@example.org");
  unlock_ann();

  for (int round = 0; round < 2; ++round) {  // a second open fetches and writes the same again
    auto a = call("imap_fetch_body", {{"id", id}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, "The report, attached.");
    EXPECT_EQ(flags("INBOX", uid).find("\\Seen"), std::string::npos) << flags("INBOX", uid);
  }

  // Read back from the store alone, with the server gone from the road.
  EXPECT_EQ(call("store_get_body", {{"id", id}}).value, "The report, attached.");
  EXPECT_EQ(call("store_get_html", {{"id", id}}).value, "<p>The report, <i>attached</i>.</p>");
  EXPECT_EQ(call("store_get_raw", {{"id", id}}).value, kMixed);
  const auto list = call("store_list_attachments", {{"messageId", id}});
  ASSERT_TRUE(list.ok) << list.value.dump();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["filename"], "r.pdf");
  EXPECT_EQ(list.value[0]["mime"], "application/pdf");
  EXPECT_EQ(list.value[0]["size"], 9);
  EXPECT_EQ(db().query_opt_text("SELECT sig_status||encrypted||has_attachments FROM messages WHERE id=?1", id),
            "none01");
}

// Mail with only an HTML body (a newsletter) is kept with the text its HTML shows, so the
// plain view and search meet the words as written.
TEST_F(BodyFetch, HtmlOnlyMailIsFoundByTheWordsItShows) {
  const std::string raw =
      "From: Sam <sam@example.org>\r\nTo: alice@example.org\r\nSubject: news\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><head><style>p{margin:0}</style></head><body><p>Ask&nbsp;O&#39;Brien at AT&amp;T</p>"
      "<p>It&#8217;s&nbsp;done</p></body></html>\r\n";
  const auto uid = append("INBOX", raw);
  ASSERT_NE(uid, 0u);
  const std::string id = id_in("INBOX", uid);
  row(id, std::string(kAccount) + ":INBOX", "sam@example.org");
  unlock_ann();
  auto a = call("imap_fetch_body", {{"id", id}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, "Ask O'Brien at AT&T\n\nIt\u2019s done");
  for (const char* words : {"O'Brien", "AT&T", "it's done"}) {
    const auto hits = call("store_search_messages", {{"query", words}, {"limit", 10}});
    ASSERT_TRUE(hits.ok) << hits.value.dump();
    ASSERT_EQ(hits.value.size(), 1u) << words;
    EXPECT_EQ(hits.value[0]["id"], id) << words;
  }
}

// Sent rows name the recipient as sender: their signatures count only against our own key.
TEST_F(BodyFetch, SentMailIsCheckedAgainstTheAccountsOwnKey) {
  const auto own = crypto::generate_key("Alice <alice@example.org>", kOwnPass);
  store::set_external_key(db(), kAccount, {own.private_key_armored, kOwnPass, own.public_key_armored});
  // The recipient's contact key is someone else's: checked against it, the verdict would fail.
  store::replace_contact_keys(db(), {{"bob@example.org", account_keys_test::ann_key().public_key_armored}});
  const std::string part = "Content-Type: text/plain\r\n\r\nSigned by me.";
  const auto session = crypto::Session::unlock(own.private_key_armored, kOwnPass);
  const std::string raw =
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: signed\r\n"
      "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" +
      part + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" + crypto::sign_detached(session, part) +
      "\r\n--s--\r\n";
  for (const std::string mailbox : {"Sent", "INBOX"}) {
    const auto uid = append(mailbox, raw);
    const std::string id = id_in(mailbox, uid);
    row(id, std::string(kAccount) + ":" + mailbox, "bob@example.org");
    // The app stays locked: the own key does the work.
    auto a = call("imap_fetch_body", {{"id", id}});
    ASSERT_TRUE(a.ok) << mailbox << ": " << a.value.dump();
    EXPECT_EQ(db().query_opt_text("SELECT sig_status FROM messages WHERE id=?1", id),
              mailbox == "Sent" ? "good" : "failed")
        << mailbox;
  }
}

TEST_F(BodyFetch, FailuresReadAsThePageSeesThem) {
  const auto uid = append("INBOX", kMixed);
  const std::string inbox = std::string(kAccount) + ":INBOX";
  row("ext:acct:INBOX:0000abc", inbox, "sam@example.org");
  row("ext:acct:INBOX:x:17", inbox, "sam@example.org");
  row("ext:acct:Work:2024:7", std::string(kAccount) + ":Work:2024", "sam@example.org");
  row(id_in("INBOX", 4000000), inbox, "sam@example.org");
  row("ext:acct:INBOX:4294967296", inbox, "sam@example.org");
  row(id_in("INBOX", uid), inbox, "sam@example.org");
  const struct {
    std::string id, error;
  } cases[] = {
      {"ext:acct:INBOX:999999", "message not found"},
      {"ext:acct:INBOX:0000abc", "bad external message id"},  // a POP3 unique id
      {"ext:acct:INBOX:x:17", "bad external message id"},     // one holding ":", no UID 17
      {"ext:acct:INBOX:4294967296", "bad external message id"},
      {"ext:acct:Work:2024:7", "examine Work:2024"},  // only the account prefix is cut off
      {id_in("INBOX", 4000000), "message body not found (uid 4000000)"},
      // No own key and the app locked: the answer comes after the whole exchange, with
      // nothing written.
      {id_in("INBOX", uid), "locked"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("imap_fetch_body", {{"id", c.id}}), c.error) << c.id;
  EXPECT_EQ(db().query_opt_text("SELECT COALESCE(body_plaintext,'-') FROM messages WHERE id=?1", id_in("INBOX", uid)),
            "-");
  // A row fetched under another UIDVALIDITY than the mailbox's now: its UID may name
  // another message, whose body is not shown under this row's headers.
  const auto renumbered = append("Renumbered", kMixed);
  row(id_in("Renumbered", renumbered), std::string(kAccount) + ":Renumbered", "sam@example.org");
  store::set_kv(db(), "imap_uidvalidity:acct:Renumbered", "1");
  EXPECT_EQ(error_of("imap_fetch_body", {{"id", id_in("Renumbered", renumbered)}}),
            "the server renumbered this folder's messages; refresh the folder to open them");
  stores.close();
  EXPECT_EQ(error_of("imap_fetch_body", {{"id", id_in("INBOX", uid)}}), "store not open");
}

// Answers Dovecot never gives, from the scripted server.
TEST_F(BodyFetch, ScriptedAnswers) {
  fakes::ScriptServer script;
  db().run("DELETE FROM external_accounts");
  db().run("DELETE FROM accounts");
  account(script.port);
  row("ext:acct:INBOX:5", std::string(kAccount) + ":INBOX", "sam@example.org");
  unlock_ann();
  auto upto_fetch = [](const ordered_json& fetch_answer) {
    return ordered_json::array({{{"send", "* OK ready\r\n"}},
                                {{"readUntil", "A0001"}},
                                {{"send", "A0001 OK logged in\r\n"}},
                                {{"readUntil", "A0002"}},
                                {{"send", "* 1 EXISTS\r\nA0002 OK [READ-ONLY] done\r\n"}},
                                {{"readUntil", "A0003"}},
                                fetch_answer,
                                {{"readUntil", "A0004"}},
                                {{"send", "* BYE bye\r\nA0004 OK done\r\n"}},
                                {{"stall", true}}});
  };
  const struct {
    const char* name;
    ordered_json fetch_answer;
    std::string error;
    bool logout;
  } cases[] = {
      {"flags only", {{"send", "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\nA0003 OK done\r\n"}},
       "message body not found (uid 5)", true},
      {"one byte over the cap", {{"send", "* 1 FETCH (UID 5 BODY[] {629145601}\r\n"}},
       "message body exceeds 629145600 bytes (uid 5)", false},
      {"refused", {{"send", "A0003 NO [SERVERBUG] try later\r\n"}}, "NO [SERVERBUG] try later", false},
  };
  for (const auto& c : cases) {
    script.set_script(ordered_json::array({upto_fetch(c.fetch_answer)}));
    const auto before = script.lines().size();
    EXPECT_EQ(error_of("imap_fetch_body", {{"id", "ext:acct:INBOX:5"}}), c.error) << c.name;
    bool logout = false;
    const auto lines = script.lines();
    for (std::size_t i = before; i < lines.size(); ++i) logout |= lines[i]["line"] == "A0004 LOGOUT";
    EXPECT_EQ(logout, c.logout) << c.name;
    if (std::string_view(c.name) == "flags only") {
      EXPECT_EQ(lines[before + 2]["line"], "A0003 UID FETCH 5 BODY.PEEK[]");
    }
  }
}

// Hostile answers to the body fetch, with the bounds scaled down (a 4 KiB message cap): a
// response that spreads more than the cap over several literals, bodies of other UIDs and
// sections before the one asked for, a body at and just past the cap. After each trial the
// store passes its integrity check, opens again, and the row's earlier content is whole.
TEST_F(BodyFetch, HostileAnswersAreBoundAndMatchedToTheAskedUid) {
  fakes::ScriptServer script;
  db().run("DELETE FROM external_accounts");
  db().run("DELETE FROM accounts");
  account(script.port);
  const std::string id = "ext:acct:INBOX:5";
  row(id, std::string(kAccount) + ":INBOX", "sam@example.org");
  row("ext:acct:INBOX:6", std::string(kAccount) + ":INBOX", "sam@example.org");
  db().run("UPDATE messages SET body_plaintext='earlier', raw_eml='earlier raw' WHERE id IN (?1, 'ext:acct:INBOX:6')",
           id);
  unlock_ann();
  auto serve = [&](const std::string& answer) {
    script.set_script(ordered_json::array({ordered_json::array({{{"send", "* OK ready\r\n"}},
                                                                {{"readUntil", "A0001"}},
                                                                {{"send", "A0001 OK logged in\r\n"}},
                                                                {{"readUntil", "A0002"}},
                                                                {{"send", "* 1 EXISTS\r\nA0002 OK done\r\n"}},
                                                                {{"readUntil", "A0003"}},
                                                                {{"send", answer}},
                                                                {{"readUntil", "A0004"}},
                                                                {{"send", "A0004 OK bye\r\n"}},
                                                                {{"stall", true}}})}));
  };
  {
    // Literals of 64 KiB and more are read out of the line buffer: two of them, with items
    // between and after, in one response at the real bounds.
    std::string big = "Subject: big\r\n\r\n";
    while (big.size() < 300000) big += "a line of a big message\r\n";
    const std::string other(100000, 'z');
    serve("* 2 FETCH (UID 5 BODY[1] {" + std::to_string(other.size()) + "}\r\n" + other + " FLAGS (\\Seen) BODY[] {" +
          std::to_string(big.size()) + "}\r\n" + big + " RFC822.SIZE 1)\r\nA0003 OK done\r\n");
    auto a = call("imap_fetch_body", {{"id", id}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(db().query_opt_text("SELECT raw_eml FROM messages WHERE id=?1", id), big);
  }
  const imapsync::ScopedLimits small({4096, 1024, 4096 + 1024});

  auto message = [](char fill, std::size_t size) {
    std::string m = "Subject: x\r\n\r\n";
    m += std::string(size - m.size(), fill);
    return m;
  };
  auto literal = [](const std::string& item, const std::string& bytes) {
    return item + " {" + std::to_string(bytes.size()) + "}\r\n" + bytes;
  };
  const std::string ours = message('o', 2000), theirs = message('t', 2000);
  const std::string at_cap = message('c', 4096), past_cap = message('p', 4097);
  const struct {
    const char* name;
    std::string answer;
    std::string raw;    // the message stored ("" when the fetch fails)
    std::string error;  // the failure ("" when it succeeds)
  } cases[] = {
      // Three literals of 2000 bytes each in one response: each under the cap, 6000 together.
      {"one response past the cap",
       "* 1 FETCH (UID 5 " + literal("BODY[1]", theirs) + " " + literal("BODY[2]", theirs) + " " +
           literal("BODY[]", ours) + ")\r\nA0003 OK done\r\n",
       "", "message body exceeds 4096 bytes (uid 5)"},
      {"another uid first",
       "* 1 FETCH (UID 99 " + literal("BODY[]", theirs) + ")\r\n* 2 FETCH (UID 5 " + literal("BODY[]", ours) +
           ")\r\nA0003 OK done\r\n",
       ours, ""},
      {"another section first",
       "* 2 FETCH (UID 5 " + literal("BODY[TEXT]", theirs) + ")\r\n* 2 FETCH (" + literal("BODY[]", ours) +
           " UID 5)\r\nA0003 OK done\r\n",
       ours, ""},
      {"a body without its uid", "* 2 FETCH (" + literal("BODY[]", theirs) + ")\r\nA0003 OK done\r\n", "",
       "message body not found (uid 5)"},
      {"a body at the cap", "* 2 FETCH (UID 5 " + literal("BODY[]", at_cap) + ")\r\nA0003 OK done\r\n",
       at_cap, ""},
      {"a body past the cap", "* 2 FETCH (UID 5 " + literal("BODY[]", past_cap) + ")\r\nA0003 OK done\r\n", "",
       "message body exceeds 4096 bytes (uid 5)"},
  };
  for (const auto& c : cases) {
    db().run("UPDATE messages SET body_plaintext='earlier', raw_eml='earlier raw' WHERE id=?1", id);
    serve(c.answer);
    auto a = call("imap_fetch_body", {{"id", id}});
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.value.dump();
      EXPECT_EQ(a.value, c.raw.substr(14)) << c.name;  // after "Subject: x" and the blank line
      EXPECT_EQ(db().query_opt_text("SELECT raw_eml FROM messages WHERE id=?1", id), c.raw) << c.name;
    } else {
      EXPECT_EQ(a.ok ? "" : a.value.get<std::string>(), c.error) << c.name;
      EXPECT_EQ(db().query_opt_text("SELECT body_plaintext||'/'||raw_eml FROM messages WHERE id=?1", id),
                "earlier/earlier raw")
          << c.name;
    }
    EXPECT_EQ(db().query_opt_text("PRAGMA integrity_check"), "ok") << c.name;
    EXPECT_EQ(db().query_opt_text("SELECT body_plaintext||'/'||raw_eml FROM messages WHERE id='ext:acct:INBOX:6'"),
              "earlier/earlier raw")
        << c.name;
  }
  // A write that fails half-way (the attachment rows refused after the text and source
  // went in) leaves the row as it was: text and source stand or fall together.
  db().run("UPDATE messages SET body_plaintext='earlier', raw_eml='earlier raw' WHERE id=?1", id);
  db().exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string with_attachment =
      "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nnew text"
      "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n--b--\r\n";
  script.set_script(ordered_json::array({ordered_json::array(
      {{{"send", "* OK ready\r\n"}}, {{"readUntil", "A0001"}}, {{"send", "A0001 OK logged in\r\n"}},
       {{"readUntil", "A0002"}}, {{"send", "A0002 OK done\r\n"}}, {{"readUntil", "A0003"}},
       {{"send", "* 2 FETCH (UID 5 " + literal("BODY[]", with_attachment) + ")\r\nA0003 OK done\r\n"}},
       {{"readUntil", "A0004"}}, {{"send", "A0004 OK bye\r\n"}}, {{"stall", true}}})}));
  EXPECT_EQ(error_of("imap_fetch_body", {{"id", id}}), "disk full");
  EXPECT_EQ(db().query_opt_text("SELECT body_plaintext||'/'||raw_eml FROM messages WHERE id=?1", id),
            "earlier/earlier raw");
  db().exec("DROP TRIGGER refuse");
  // The file opens again as it was left.
  stores.close();
  stores.install(store::open(home + "/store.db", store_key()));
  EXPECT_EQ(db().query_opt_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db().query_opt_text("SELECT body_plaintext FROM messages WHERE id='ext:acct:INBOX:6'"), "earlier");
}

}  // namespace
