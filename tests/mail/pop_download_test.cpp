// The POP3 download: the retrieval against real Dovecot and the scripted server (listing,
// dot-unstuffing, the size cap, cut connections), and the store phase over a real store
// file (rows, bodies, runs that stop part-way and are completed by the next run).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encrypt.h"
#include "crypto/keygen.h"
#include "crypto/state.h"
#include "fakes/mail_servers.h"
#include "imapsync/names.h"
#include "mail/imap_seed.h"
#include "mailstream/limits.h"
#include "pop/download.h"
#include "pop/pop.h"
#include "store/contacts.h"
#include "store/external_accounts.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/state.h"
#include "store/store_test_util.h"
#include "support/crash_trial.h"
#include "support/error_of.h"
#include "util/error.h"

namespace {

using json = nlohmann::ordered_json;

// Puts a CR before every LF without looking for one already there, so the input must use bare LF:
// "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n". The tests use it to work out what a
// message passed to deliver() looks like after retrieval.
std::string crlf(const std::string& lf) {
  std::string out;
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Drops a message into a Dovecot user's maildir as a new delivery (LF line ends, as
// delivery agents write them; Dovecot sends CR LF). Names sort in delivery order.
void deliver(const fakes::Dovecot& d, const std::string& user, const std::string& lf_message) {
  // The counter is shared by every test in the process, so file names stay distinct across
  // mailboxes and servers. The number keeps ten digits as it grows, so sorting names as text
  // matches sorting by number, and with it the order of the calls.
  static std::atomic<int> counter{0};
  const auto root = d.dir() / "home" / user / "Maildir";
  const passwd* nobody = getpwnam("nobody");
  // Parents come before children so that each new directory is handed to nobody in turn. Later
  // calls find the directories in place and only repeat the ownership change.
  for (const auto& sub : {root.parent_path(), root, root / "new", root / "cur", root / "tmp"}) {
    std::filesystem::create_directories(sub);
    chown(sub.c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  const auto name = std::to_string(1700000000 + counter++) + ".M1P" + std::to_string(getpid()) + ".qv";
  const auto path = root / "new" / name;
  // The stream is a temporary that closes at the end of this statement, so the whole message is
  // written out before ownership changes. Binary mode keeps the LF line ends as given.
  std::ofstream(path, std::ios::binary) << lf_message;
  chown(path.c_str(), nobody->pw_uid, nobody->pw_gid);
}

// Builds a message whose sender, subject and seconds all follow from n, so a stored row can be
// traced back to its delivery. The remainder keeps the seconds at two digits: n = 1 gives 09:30:01
// and n = 12 gives 09:30:02. The body is appended as it stands after the blank line, so it must
// bring its own final LF.
std::string message(int n, const std::string& body) {
  return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
         "@example.org>\nTo: alice@example.org\nSubject: message " + std::to_string(n) +
         "\nDate: Wed, 1 May 2024 09:30:0" + std::to_string(n % 10) + " +0200\n\n" + body;
}

// A body whose lines begin with dots: the server stuffs them, the client must unstuff.
const std::string kDotted = "first\n.\n..\n.hidden\n...\nlast\n";

// One Dovecot serves the whole suite, so anything delivered to a mailbox is still there for later
// tests that use the same user.
class PopDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::Dovecot>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static fakes::Dovecot& srv() { return *server_; }
  static pop::Settings settings(std::uint16_t port, const std::string& security,
                                const std::string& user = fakes::Dovecot::kUser,
                                const std::string& password = fakes::Dovecot::kPassword) {
    return {"127.0.0.1", port, security, srv().certs().der, user, password};
  }
  static std::unique_ptr<fakes::Dovecot> server_;
};
std::unique_ptr<fakes::Dovecot> PopDovecot::server_;

// The same two messages are fetched three times over one mailbox. A mode that deleted or altered
// anything would therefore show up in the rounds after it.
TEST_F(PopDovecot, RetrievesEveryListedMessageInEveryModeAndLeavesTheMailbox) {
  deliver(srv(), fakes::Dovecot::kUser8, message(1, "plain body\n"));
  deliver(srv(), fakes::Dovecot::kUser8, message(2, kDotted));
  std::vector<std::string> first_uids;
  // STARTTLS begins on the plain port and upgrades there, so it shares pop3 with "none", while
  // "tls" needs the port that is encrypted from the first byte. The first element spells out the
  // pair type, and the other two convert to it.
  for (auto [port, mode] : {std::pair{srv().pop3, "none"}, {srv().pop3s, "tls"}, {srv().pop3, "starttls"}}) {
    const auto got = pop::fetch(settings(port, mode, fakes::Dovecot::kUser8, fakes::Dovecot::kPassword8));
    // This must stop the test on failure, because the lines below index both messages.
    ASSERT_EQ(got.size(), 2u) << mode;
    EXPECT_EQ(got[0].raw, crlf(message(1, "plain body\n"))) << mode;
    EXPECT_EQ(got[1].raw, crlf(message(2, kDotted))) << mode;  // unstuffed, CR LF after every line
    std::vector<std::string> uids{got[0].uid, got[1].uid};
    EXPECT_NE(uids[0], uids[1]);
    EXPECT_EQ(uids[0].size(), 16u);  // the server's UIDL format: UID and UIDVALIDITY in hex
    // The first round sets the baseline and so compares equal to itself; the check has force from
    // the second round on.
    if (first_uids.empty()) first_uids = uids;
    EXPECT_EQ(uids, first_uids) << mode;  // nothing was deleted or renumbered
  }
}

class PopScripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<fakes::ScriptServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static fakes::ScriptServer& srv() { return *server_; }
  static pop::Settings settings() { return {"127.0.0.1", server_->port, "none", std::nullopt, "u", "p"}; }
  // The lines the server received on its latest connection, once it has `want` of them
  // (QUIT is written without waiting for an answer, so the server may still be reading it).
  static std::vector<std::string> last_lines(std::size_t want) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      out.clear();
      // Lines of earlier cases are still in the log, so only those with the same connection number
      // as the newest line are kept. With an empty log the loop body never runs, so back() is not
      // called on an empty list.
      const auto lines = srv().lines();
      for (const auto& l : lines)
        if (l["conn"] == lines.back()["conn"]) out.push_back(l["line"]);
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  static std::unique_ptr<fakes::ScriptServer> server_;
};
std::unique_ptr<fakes::ScriptServer> PopScripted::server_;

// Each helper makes one step of a server script. The doubled braces matter: the JSON library turns
// a list of pairs that start with a string into an object, so this gives {"send": s} and not an
// array.
json send(const std::string& s) { return {{"send", s}}; }
json read_line() { return {{"read", true}}; }
json close_conn() { return {{"close", true}}; }
// Unlike close_conn(), this leaves the connection open and silent, so the client ends through its
// own time limit and not through an end of stream.
json stall() { return {{"stall", true}}; }
// Greeting, USER and PASS accepted.
json signed_in(json more) {
  json steps = json::array({send("+OK ready\r\n"), read_line(), send("+OK\r\n"), read_line(), send("+OK\r\n")});
  for (auto& s : more) steps.push_back(s);
  return steps;
}

TEST_F(PopScripted, ListingRulesRetrievalAndCutConnections) {
  // Only the entries for 1 and 2 survive. The blank line, the "7" without a UID, the non-number
  // "x" and the negative -3 are skipped, and 4294967296 is 2^32, one more than 32 unsigned bits
  // hold. "+2" is read as 2, and its UID is just the next word, "two", with the rest of the line
  // dropped.
  const std::string listing =
      "+OK\r\n1 one\r\n\r\n7\r\nx bad\r\n+2 two extra pieces\r\n-3 neg\r\n4294967296 big\r\n.\r\n";
  // An empty `error` means that the fetch must succeed. A case that expects an error lists no
  // `raws`, because a failed fetch returns none of the messages it had already read.
  struct Case {
    const char* what;
    json steps;
    std::string error;
    std::vector<std::string> raws;  // retrieved, in order
    std::vector<std::string> sent;  // what the server received (empty: not checked)
  };
  // In the first case the announced 9 octets are ignored: the result has 17 bytes. Line by line,
  // ".." becomes ".", ".a" becomes "a", and "b" with two CRs ends in a single CR LF. The second
  // reply has no lines, which gives an empty message and not an error. A listing cut short is
  // taken as complete, so the failure comes from the next command, whose reply is empty; that is
  // why nothing follows "POP3 error: ". Refusals lose trailing blanks but keep inner ones.
  const Case cases[] = {
      {"listing rules and unstuffing",
       signed_in({read_line(), send(listing), read_line(), send("+OK 9 octets\r\nA: 1\r\n\r\n..\r\n.a\r\nb\r\r\n.\r\n"),
                  read_line(), send("+OK\r\n.\r\n"), read_line(), close_conn()}),
       "",
       {"A: 1\r\n\r\n.\r\na\r\nb\r\n", ""},
       {"USER u", "PASS p", "UIDL", "RETR 1", "RETR 2", "QUIT"}},
      {"empty mailbox", signed_in({read_line(), send("+OK\r\n.\r\n"), read_line(), close_conn()}), "", {}, {"USER u", "PASS p", "UIDL", "QUIT"}},
      {"listing cut short counts as read",
       signed_in({read_line(), send("+OK\r\n1 one\r\n"), close_conn()}), "POP3 error: ", {}, {}},
      {"message cut short", signed_in({read_line(), send("+OK\r\n1 one\r\n.\r\n"), read_line(), send("+OK\r\nhalf a\r\n"), close_conn()}),
       "connection closed during RETR", {}, {}},
      {"message refused",
       signed_in({read_line(), send("+OK\r\n1 one\r\n.\r\n"), read_line(), send("-ERR  no such message \r\n")}),
       "POP3 error: -ERR  no such message", {}, {}},
      {"listing refused", signed_in({read_line(), send("-ERR not now\r\n")}), "POP3 error: -ERR not now", {}, {}},
      {"password refused", json::array({send("+OK\r\n"), read_line(), send("+OK\r\n"), read_line(), send("-ERR [AUTH] bad\r\n")}),
       "POP3 error: -ERR [AUTH] bad", {}, {}},
      {"listing stalls", signed_in({read_line(), send("+OK\r\n1 one\r\n"), stall()}), "UIDL timed out after 120s", {}, {}},
      {"message stalls", signed_in({read_line(), send("+OK\r\n1 one\r\n.\r\n"), read_line(), send("+OK\r\nhalf"), stall()}),
       "RETR timed out after 120s", {}, {}},
  };
  // Only the waiting time shrinks; the error texts still give the unscaled 120 s.
  mailstream::set_time_scale(0.002);  // 120 s -> 240 ms
  for (const auto& c : cases) {
    // The outer array wraps the steps of a single connection, and each case replaces the script
    // before it connects.
    srv().set_script(json::array({c.steps}));
    std::vector<pop::PopMessage> got;
    // error_of() gives an empty string when nothing is thrown, so one comparison covers successes
    // and failures alike.
    EXPECT_EQ(error_of([&] { got = pop::fetch(settings()); }), c.error) << c.what;
    std::vector<std::string> raws;
    for (const auto& m : got) raws.push_back(m.raw);
    EXPECT_EQ(raws, c.raws) << c.what;
    if (!c.sent.empty()) {
      EXPECT_EQ(last_lines(c.sent.size()), c.sent) << c.what;
    }
    // Only the first case returns two messages; there, each UID must stay with the message
    // retrieved under its number.
    if (c.raws.size() == 2) {
      EXPECT_EQ(got[0].uid + "," + got[1].uid, "one,two");
    }
  }
  // The checks in the loop do not end the test, so this is reached even after a failed case.
  // Without it, later tests in the process would run with 240 ms limits.
  mailstream::set_time_scale(1.0);
}

TEST_F(PopScripted, SizeCapCountsReassembledBytes) {
  // 76,800 lines of 8,190 bytes and CR LF are exactly the cap; one more byte is over it.
  const std::string line = std::string(8190, 'm') + "\r\n";
  // The repeated lines supply 76,799 x 8,192 bytes and `last` completes the total. With 8,190
  // characters that is 629,145,600 bytes, and with 8,191 it is 629,145,601. The status line and
  // the closing dot do not count.
  auto retr = [&](const std::string& last) {
    return signed_in({read_line(), send("+OK\r\n1 big\r\n.\r\n"), read_line(), send("+OK\r\n"),
                      {{"sendRepeat", line}, {"count", 76799}}, send(last + "\r\n.\r\n"), read_line(), close_conn()});
  };
  srv().set_script(json::array({retr(std::string(8190, 'z'))}));
  auto got = pop::fetch(settings());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].raw.size(), pop::kRetrieveCap);
  EXPECT_TRUE(got[0].raw.ends_with("z\r\n"));
  // Frees the 600 MiB message before the next download builds another of that size.
  got.clear();
  got.shrink_to_fit();
  srv().set_script(json::array({retr(std::string(8191, 'z'))}));
  EXPECT_EQ(error_of([&] { pop::fetch(settings()); }), "RETR response exceeds 629145600 bytes");
}

// The store phase: a real store file, the key session, and Dovecot per test (its mailbox
// is the test's own).
class PopStore : public ::testing::Test {
 protected:
  // The store is opened but no session is created, so every test starts with the app locked and
  // calls unlock() where it needs the account key.
  PopStore() {
    auto key = store_test::test_key();
    store.install(store::open(dir / "s.db", key));
  }
  // Generated on first use and then kept for the whole process, so unlock() and the signature test
  // work with the same key pair.
  static const crypto::GeneratedKey& account_key() {
    static const crypto::GeneratedKey k = crypto::generate_key("Alice <alice@example.org>", "account pass");
    return k;
  }
  void unlock() { crypto.session.emplace(crypto::Session::unlock(account_key().private_key_armored, "account pass")); }
  // Carries no own key. The SMTP values only complete the record, as no test here sends mail.
  store::ExternalAccountInput account(std::uint16_t port) const {
    store::ExternalAccountInput a;
    a.label = "Home POP";
    a.email = "alice@example.org";
    a.protocol = "POP3";
    a.in_host = "127.0.0.1";
    a.in_port = port;
    a.in_security = "none";
    a.in_username = fakes::Dovecot::kUser;
    a.in_password = fakes::Dovecot::kPassword;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = 25;
    a.smtp_security = "none";
    return a;
  }
  // Deletes any row with this id first, so an id can be added again within one test.
  std::string add_account(const std::string& id, std::uint16_t port) {
    db().run("DELETE FROM external_accounts WHERE id=?1", id);
    store::insert_external_account(db(), id, account(port));
    return id;
  }
  // The settings passed here never hold an own key, so a key set with set_external_key() takes
  // effect only because the run looks it up in the store by `id`.
  std::uint64_t run(const std::string& id, std::uint16_t port) {
    return pop::pop3_fetch_into_store(crypto, store, id, account(port));
  }
  store::Db& db() { return *store.db; }
  // `where` is pasted into the SQL text, so pass only fixed conditions, not data.
  std::int64_t count(const std::string& where) { return db().query_int("SELECT count(*) FROM messages WHERE " + where); }

  // Members are destroyed in reverse order, so the store closes its file before the directory that
  // holds it is removed.
  store_test::TempDir dir;
  store::StoreState store;
  crypto::CryptoState crypto;
  fakes::Dovecot dovecot;
};

TEST_F(PopStore, StoresNewMessagesOnceAndCompletesARunThatStoppedPartWay) {
  const std::string attached =
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\n"
      "see attached\n--b\nContent-Type: application/pdf; name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\n"
      "JVBERi0xLjQK\n--b--\n";
  deliver(dovecot, fakes::Dovecot::kUser, message(1, "plain body\n"));
  // This message has a bare sender address and no Date header, unlike those from message(), to
  // cover the fallbacks checked below.
  deliver(dovecot, fakes::Dovecot::kUser, "From: s2@example.org\nTo: Ann <ann@example.org>\nSubject: with file\n" + attached);
  const auto id = add_account("acct", dovecot.pop3);
  unlock();
  EXPECT_EQ(run(id, dovecot.pop3), 2u);
  // add_account() fills external_accounts only; the rows in accounts and folders are made by the
  // run itself.
  EXPECT_EQ(db().query_opt_text("SELECT label||'|'||address||'|'||kind FROM accounts WHERE id='acct'"),
            "Home POP|alice@example.org|external");
  EXPECT_EQ(db().query_opt_text("SELECT id||'|'||name||'|'||glyph||'|'||kind||'|'||coalesce(parent_id,'-')||'|'||"
                                "position||'|'||unread FROM folders WHERE account_id='acct'"),
            "acct:INBOX|Inbox|inbox|system|-|0|0");

  // A separate fetch learns the UIDs that Dovecot assigned, because the ids of the stored rows are
  // built from them.
  const auto uids = pop::fetch({"127.0.0.1", dovecot.pop3, "none", std::nullopt, fakes::Dovecot::kUser,
                                fakes::Dovecot::kPassword});
  ASSERT_EQ(uids.size(), 2u);
  // The id depends only on account, folder and UID, which is how a later run recognises a message
  // it has already stored. Account "s" with UID "u-one" gives "ext:s:INBOX:u-one".
  const std::string first = imapsync::message_id("acct", "INBOX", std::string_view(uids[0].uid));
  const std::string second = imapsync::message_id("acct", "INBOX", std::string_view(uids[1].uid));
  // In SQLite, joining with || gives NULL as soon as one operand is NULL, so callers wrap columns
  // that may be NULL in coalesce.
  auto column = [&](const std::string& id, const std::string& expr) {
    return db().query_opt_text("SELECT " + expr + " FROM messages WHERE id=?1", id).value_or("(no row)");
  };
  EXPECT_EQ(column(first, "folder_id||'|'||received_at||'|'||from_name||'|'||from_email||'|'||subject||'|'||"
                          "is_read||has_attachments||encrypted||signed_ok||sig_status"),
            "acct:INBOX|2024-05-01T09:30:01+02:00|Sender 1|s1@example.org|message 1|000" "0none");
  // Compared as text, so key order counts. An absent Cc becomes an empty list, and an address
  // without a display name gets a null name.
  EXPECT_EQ(column(first, "headers_json"),
            R"({"cc":[],"from":[{"email":"s1@example.org","name":"Sender 1"}],"subject":"message 1",)"
            R"("to":[{"email":"alice@example.org","name":null}]})");
  EXPECT_EQ(column(first, "body_plaintext"), "plain body\r\n");
  EXPECT_EQ(column(first, "coalesce(body_html,'-')"), "-");
  EXPECT_EQ(column(first, "raw_eml"), crlf(message(1, "plain body\n")));
  // Without a Date header received_at is empty text, not NULL, or the joined result would be NULL.
  // The bare address leaves from_name NULL, which shows as "-".
  EXPECT_EQ(column(second, "received_at||'|'||coalesce(from_name,'-')||'|'||has_attachments"), "|-|1");
  // The size is that of the decoded file: 12 base64 characters without padding make 12 / 4 x 3 = 9
  // bytes.
  EXPECT_EQ(db().query_opt_text("SELECT filename||'|'||mime||'|'||size FROM attachments WHERE message_id=?1", second),
            "a.pdf|application/pdf|9");

  // The user reads the first message; two more arrive; the app is locked. The run writes
  // the next message's row, then stops: without an own key its body needs the session.
  store::set_read(db(), first, true);
  deliver(dovecot, fakes::Dovecot::kUser, message(3, "third\n"));
  deliver(dovecot, fakes::Dovecot::kUser, message(4, "fourth\n"));
  crypto::wipe(crypto);
  EXPECT_EQ(error_of([&] { run(id, dovecot.pop3); }), "locked");
  // The two earlier messages plus the row of message 3. Message 4 has no row, because the failure
  // ended the run before reaching it.
  EXPECT_EQ(count("account_id='acct'"), 3);
  EXPECT_EQ(count("account_id='acct' AND body_plaintext IS NULL"), 1);

  unlock();
  EXPECT_EQ(run(id, dovecot.pop3), 4u);  // every listed message counts
  EXPECT_EQ(count("account_id='acct'"), 4);
  // The run has filled in the body of message 3, whose row already existed, and added message 4
  // from scratch.
  EXPECT_EQ(count("account_id='acct' AND body_plaintext IS NOT NULL AND raw_eml IS NOT NULL"), 4);
  EXPECT_EQ(count("subject='message 3' AND body_plaintext='third\r\n'"), 1);
  EXPECT_EQ(column(first, "is_read"), "1");  // stored messages are not written again
  EXPECT_EQ(db().query_int("SELECT count(*) FROM attachments"), 1);

  // A message removed from the local copy comes back with the next run.
  store::delete_message_local(db(), second);
  // The 7 is a marker for the run to overwrite. The run sets unread to 0 and does not count: newly
  // stored messages start with is_read 0, yet the folder still shows 0.
  db().run("UPDATE folders SET unread=7 WHERE id='acct:INBOX'");
  EXPECT_EQ(run(id, dovecot.pop3), 4u);
  EXPECT_EQ(count("account_id='acct'"), 4);
  EXPECT_EQ(column(second, "subject"), "with file");
  EXPECT_EQ(db().query_int("SELECT unread FROM folders WHERE id='acct:INBOX'"), 0);
}

TEST_F(PopStore, EncodedWordsNeverLoseText) {
  const auto& cases = mail_test::encoded_header_cases();  // senders a@, b@, j@ in this order
  for (const auto& c : cases) {
    std::string subject = c.subject;
    // Folded subjects contain CR LF, while deliver() wants bare LF. Each pass erases only the CR,
    // so the fold itself stays, and the loop ends when no pair is left.
    for (auto at = subject.find("\r\n"); at != std::string::npos; at = subject.find("\r\n")) subject.erase(at, 1);
    deliver(dovecot, fakes::Dovecot::kUser, "From: " + c.from + "\nTo: ann@example.org\nSubject: " + subject + "\n\nbody\n");
  }
  const auto id = add_account("acct", dovecot.pop3);
  unlock();
  ASSERT_EQ(run(id, dovecot.pop3), cases.size());
  std::vector<std::string> got, want;
  // Sorting by sender address restores the order of the cases, so the two lists can be compared
  // position by position.
  auto st = db().prepare("SELECT from_name, subject FROM messages WHERE account_id=?1 ORDER BY from_email");
  st.bind(1, id);
  while (st.step()) got.push_back(st.text(0) + "|" + st.text(1));
  for (const auto& c : cases) want.push_back(c.name + "|" + c.decoded_subject);
  EXPECT_EQ(got, want);
}

TEST_F(PopStore, EmptyMailboxAndNothingNewNeedNoSession) {
  const auto id = add_account("empty", dovecot.pop3);
  EXPECT_EQ(run(id, dovecot.pop3), 0u);  // the app is locked
  // The folder row is written even when there is no message to store.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM folders WHERE id='empty:INBOX' AND name='Inbox'"), 1);

  deliver(dovecot, fakes::Dovecot::kUser, message(1, "x\n"));
  unlock();
  EXPECT_EQ(run(id, dovecot.pop3), 1u);
  crypto::wipe(crypto);
  EXPECT_EQ(run(id, dovecot.pop3), 1u);  // nothing new: no session needed

  store.close();
  EXPECT_EQ(error_of([&] { run(id, dovecot.pop3); }), "store not open");
}

// unlock() is never called here, so a body can be opened only with the key stored for the account.
TEST_F(PopStore, AnOwnKeyDecryptsWithTheAppLockedAndTheSendersKeyChecksTheSignature) {
  const auto own = crypto::generate_key("Home <alice@example.org>", "own pass");
  // Sent by the holder of the account key (as s1@example.org), signed, to the own key.
  const auto sender = crypto::Session::unlock(account_key().private_key_armored, "account pass");
  const std::string secret = "the plaintext only the own key opens\n";
  const std::string armoured =
      crypto::encrypt(&sender, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()}, false,
                      {own.public_key_armored}, true, false);
  // Drops any CR from the armoured text, because deliver() takes messages with LF line ends.
  std::string lf;
  for (char c : armoured)
    if (c != '\r') lf += c;
  deliver(dovecot, fakes::Dovecot::kUser, message(1, lf));
  const auto good = add_account("own", dovecot.pop3);
  store::set_external_key(db(), good, {own.private_key_armored, "own pass", own.public_key_armored});
  // Both accounts read the same mailbox, but the account id is part of each message id, so their
  // rows stay apart.
  const auto bad = add_account("badpass", dovecot.pop3);
  store::set_external_key(db(), bad, {own.private_key_armored, "not it", own.public_key_armored});

  EXPECT_EQ(run(good, dovecot.pop3), 1u);
  EXPECT_EQ(db().query_opt_text("SELECT body_plaintext||'|'||encrypted||sig_status FROM messages WHERE account_id='own'"),
            "the plaintext only the own key opens\n|1none");  // no key known for the sender yet

  store::replace_contact_keys(db(), {{"S1@Example.org", account_key().public_key_armored}});
  // Clearing the body makes the row count as incomplete. Otherwise the next run would skip the
  // message and its signature would not be checked against the new key.
  db().run("UPDATE messages SET body_plaintext=NULL WHERE account_id='own'");
  EXPECT_EQ(run(good, dovecot.pop3), 1u);
  EXPECT_EQ(db().query_opt_text("SELECT encrypted||sig_status||signed_ok FROM messages WHERE account_id='own'"),
            "1good1");

  EXPECT_EQ(error_of([&] { run(bad, dovecot.pop3); }), "wrong passphrase");
  // As with a locked session, the row is written before decryption, so a wrong passphrase leaves a
  // row that a later run can complete.
  EXPECT_EQ(count("account_id='badpass' AND body_plaintext IS NULL"), 1);  // the row, no body
}

// Killed at random points of a download: every message in the store is whole (a body
// only with its source and attachment), a finished run has stored all of them, and the next
// run completes the rest without a second copy of anything.
TEST_F(PopStore, CrashTrials) {
  constexpr int kMessages = 24;
  for (int n = 1; n <= kMessages; ++n) {
    deliver(dovecot, fakes::Dovecot::kUser,
            "From: s" + std::to_string(n) + "@example.org\nSubject: trial " + std::to_string(n) +
                "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n"
                "text " + std::to_string(n) + "\n--b\nContent-Type: application/octet-stream; name=f.bin\n"
                "Content-Transfer-Encoding: base64\n\n" + std::string(76, 'A') + "\n--b--\n");
  }
  const auto& key = account_key();
  const auto settings = account(dovecot.pop3);
  // Set by the first callback below and read by the other two, so the preparation of a trial has
  // to come first.
  std::filesystem::path path;
  auto complete = [&](store::Db& db) {
    return db.query_int("SELECT count(*) FROM messages WHERE account_id='t' AND body_plaintext IS NOT NULL");
  };
  crash_trial::run(
      "pop3_download",
      [&](int i) {
        // Each trial gets its own file, so nothing from an earlier kill carries over. The handle
        // opened here closes when the callback returns, before the download opens the file again.
        path = dir / ("trial-" + std::to_string(i) + ".db");
        auto db = store::open(path, store_test::test_key());
        store::insert_external_account(db, "t", settings);
      },
      [&](const crash_trial::Acker& ack) {
        // Opens its own store and session and does not use those of the fixture.
        store::StoreState st;
        st.install(store::open(path, store_test::test_key()));
        crypto::CryptoState cs;
        cs.session.emplace(crypto::Session::unlock(key.private_key_armored, "account pass"));
        // Acknowledges only after the download has returned, so an acknowledgement means that
        // every message should be in the store.
        ack.ack(std::to_string(pop::pop3_fetch_into_store(cs, st, "t", settings)));
      },
      [&](const crash_trial::Outcome& o) -> std::size_t {
        store::StoreState st;
        st.install(store::open(path, store_test::test_key()));
        std::size_t lost = 0;
        st.with_db([&](store::Db& db) {
          EXPECT_EQ(db.query_opt_text("PRAGMA integrity_check"), "ok");
          // Each message carries exactly one attachment, so a row with a body also needs its
          // source, the flag and one attachment row. Rows without a body are allowed, since they
          // are what the next run completes.
          EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE account_id='t' AND body_plaintext IS NOT NULL AND "
                                 "(raw_eml IS NULL OR has_attachments=0 OR "
                                 "(SELECT count(*) FROM attachments a WHERE a.message_id=messages.id)<>1)"),
                    0);  // half-written
          // Missing messages count as lost only after an acknowledged run: 23 complete rows would
          // then give a loss of 1. A run killed earlier may have stored any number of them.
          if (!o.acked.empty()) lost = static_cast<std::size_t>(kMessages - complete(db));
        });
        crypto::CryptoState cs;
        cs.session.emplace(crypto::Session::unlock(key.private_key_armored, "account pass"));
        EXPECT_EQ(pop::pop3_fetch_into_store(cs, st, "t", settings), static_cast<std::uint64_t>(kMessages));
        st.with_db([&](store::Db& db) {
          EXPECT_EQ(complete(db), kMessages);
          // Counts rows without the body condition, so a duplicate or a leftover incomplete row
          // would push the total past 24.
          EXPECT_EQ(db.query_int("SELECT count(*) FROM messages WHERE account_id='t'"), kMessages);
          EXPECT_EQ(db.query_int("SELECT count(*) FROM attachments"), kMessages);
        });
        return lost;
      });
}

TEST_F(PopScripted, ACutConnectionStoresNothingAndTheNextRunStoresEverything) {
  store_test::TempDir dir;
  store::StoreState store;
  auto key = store_test::test_key();
  store.install(store::open(dir / "s.db", key));
  crypto::CryptoState crypto;
  crypto.session.emplace(crypto::Session::unlock(
      crypto::generate_key("A <a@example.org>", "p").private_key_armored, "p"));
  store::ExternalAccountInput a;
  a.label = "L";
  a.email = "a@example.org";
  a.protocol = "pop3";
  a.in_host = "127.0.0.1";
  a.in_port = srv().port;
  a.in_security = "none";
  a.in_username = "u";
  a.in_password = "p";
  store.with_db([&](store::Db& db) { store::insert_external_account(db, "s", a); });

  const std::string listing = "+OK\r\n1 u-one\r\n2 u-two\r\n3 u-three\r\n.\r\n";
  auto msg = [](int n) { return "+OK\r\nSubject: m" + std::to_string(n) + "\r\n\r\nbody\r\n.\r\n"; };
  const json whole = signed_in({read_line(), send(listing), read_line(), send(msg(1)), read_line(), send(msg(2)),
                                read_line(), send(msg(3)), read_line(), close_conn()});
  // Message 1 arrives whole and the connection closes inside message 2, so there is something that
  // could have been stored when the failure comes.
  const json cut = signed_in({read_line(), send(listing), read_line(), send(msg(1)), read_line(),
                              send("+OK\r\nSubject: m2\r\n"), close_conn()});
  srv().set_script(json::array({cut}));
  EXPECT_EQ(error_of([&] { pop::pop3_fetch_into_store(crypto, store, "s", a); }), "connection closed during RETR");
  // Packs two counts into one number, messages x 10 + accounts: 31 means three messages and one
  // account. This reads correctly while there are fewer than ten accounts.
  auto rows = [&] {
    return store.with_db([](store::Db& db) {
      return db.query_int("SELECT count(*) FROM messages") * 10 + db.query_int("SELECT count(*) FROM accounts");
    });
  };
  // Not even message 1 was written, because the store phase begins only after every retrieval has
  // succeeded.
  EXPECT_EQ(rows(), 0);  // the store is untouched
  srv().set_script(json::array({whole}));
  EXPECT_EQ(pop::pop3_fetch_into_store(crypto, store, "s", a), 3u);
  // The same script serves this second connection too. All three messages are downloaded again and
  // counted, but no row is added.
  EXPECT_EQ(pop::pop3_fetch_into_store(crypto, store, "s", a), 3u);
  EXPECT_EQ(rows(), 31);
  // The rows are sorted by id as text, so "u-three" comes before "u-two" and the subjects appear
  // as m1, m3, m2.
  EXPECT_EQ(store.with_db([](store::Db& db) {
              return db.query_opt_text("SELECT group_concat(id||'='||subject, ',') FROM (SELECT * FROM messages ORDER BY id)");
            }),
            "ext:s:INBOX:u-one=m1,ext:s:INBOX:u-three=m3,ext:s:INBOX:u-two=m2");
}

}  // namespace
