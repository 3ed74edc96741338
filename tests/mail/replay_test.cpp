// Queued changes of external messages replayed to IMAP, and the folder commands: their
// effect on a real Dovecot mailbox, the outcome of every kind of failure, the whole road
// through the outbox push, and the exact commands sent to a scripted server that lacks
// MOVE and UIDPLUS.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imapsync/fetch.h"
#include "imapsync/names.h"
#include "mail/external_fixture.h"
#include "net/http_client.h"
#include "store/kv.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "syncing/imap_replay.h"

namespace {

using nlohmann::json;

std::string text_of(const syncing::ReplayVerdict& v) {
  if (!v) return "error: " + v.error().outer();
  switch (*v) {
    case syncing::ReplayOutcome::Done:
      return "done";
    case syncing::ReplayOutcome::Discard:
      return "discarded";
    case syncing::ReplayOutcome::Retry:
      return "transient";
  }
  return "?";
}

std::string replay(store::StoreState& state, const std::string& kind, const std::string& id,
                   std::optional<std::string> payload = std::nullopt) {
  store::OutboxEntry e;
  e.id = 1;
  e.op_id = "op";
  e.kind = kind;
  e.payload_json = payload ? *payload : json{{"id", id}}.dump();
  return text_of(syncing::replay_imap_entry(state, e, id));
}

class ReplayDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dovecot_ = std::make_unique<fakes::Dovecot>(); }
  static void TearDownTestSuite() { dovecot_.reset(); }
  ReplayDovecot() : a_(mail_test::dovecot_account(*dovecot_)) { store_.add("acc", a_); }
  std::string replay(const std::string& kind, const std::string& id, std::optional<std::string> payload = std::nullopt) {
    return ::replay(store_.state, kind, id, std::move(payload));
  }
  static std::string id(const std::string& folder, std::uint32_t uid) {
    return "ext:acc:" + folder + ":" + std::to_string(uid);
  }

  static std::unique_ptr<fakes::Dovecot> dovecot_;
  mail_test::StoreWithAccounts store_;
  store::ExternalAccountInput a_;
};
std::unique_ptr<fakes::Dovecot> ReplayDovecot::dovecot_;

TEST_F(ReplayDovecot, EachKindChangesTheServer) {
  for (const char* box : {"Archive", "Trash", "Junk", "Entw&APw-rfe"}) mail_test::ensure_mailbox(a_, box);

  // Read and unread, also in a folder whose raw name is modified UTF-7.
  const auto m1 = mail_test::append(a_, "INBOX", "one");
  EXPECT_EQ(replay("mark_read", id("INBOX", m1)), "done");
  EXPECT_TRUE(mail_test::contents(a_, "INBOX").back().has("\\Seen"));
  EXPECT_EQ(replay("unread", id("INBOX", m1)), "done");
  EXPECT_FALSE(mail_test::contents(a_, "INBOX").back().has("\\Seen"));
  const auto w = mail_test::append(a_, "Entw&APw-rfe", "draft");
  EXPECT_EQ(replay("mark_read", id("Entw&APw-rfe", w)), "done");
  EXPECT_TRUE(mail_test::contents(a_, "Entw&APw-rfe").back().has("\\Seen"));

  // Moves: the target with or without the account prefix; another account's prefix is a
  // folder name of its own (which does not exist here: the server refuses, kept queued).
  const auto m2 = mail_test::append(a_, "INBOX", "two");
  EXPECT_EQ(replay("move", id("INBOX", m1), json{{"id", id("INBOX", m1)}, {"parentId", "acc:Archive"}}.dump()), "done");
  EXPECT_EQ(replay("move", id("INBOX", m2), json{{"id", id("INBOX", m2)}, {"parentId", "other:Archive"}}.dump()),
            "transient");
  EXPECT_EQ(replay("move", id("INBOX", m2), json{{"id", id("INBOX", m2)}, {"parentId", "Archive"}}.dump()), "done");
  EXPECT_TRUE(mail_test::uids(a_, "INBOX").empty());
  EXPECT_EQ(mail_test::uids(a_, "Archive").size(), 2u);

  // Trash (found by its name: Dovecot lists no \Trash here).
  const auto archived = mail_test::uids(a_, "Archive");
  EXPECT_EQ(replay("trash", id("Archive", archived[0])), "done");
  EXPECT_EQ(mail_test::uids(a_, "Archive").size(), 1u);
  EXPECT_EQ(mail_test::uids(a_, "Trash").size(), 1u);

  // Delete for good removes this message only, not another one already marked \Deleted.
  const auto keep = mail_test::append(a_, "INBOX", "marked elsewhere", "\\Deleted");
  const auto gone = mail_test::append(a_, "INBOX", "delete me");
  EXPECT_EQ(replay("delete_forever", id("INBOX", gone)), "done");
  EXPECT_EQ(mail_test::uids(a_, "INBOX"), (std::vector<std::uint32_t>{keep}));

  // Emptying a folder removes everything in it.
  mail_test::append(a_, "Junk", "spam 1");
  mail_test::append(a_, "Junk", "spam 2", "\\Seen");
  EXPECT_EQ(replay("empty_folder", "ext:acc:Junk:0"), "done");
  EXPECT_TRUE(mail_test::uids(a_, "Junk").empty());
}

TEST_F(ReplayDovecot, OutcomeTable) {
  auto pop = a_;
  pop.protocol = "pop3";
  store_.add("pop", pop);
  auto caps = a_;
  caps.protocol = "IMAP";
  store_.add("caps", caps);
  auto wrong = a_;
  wrong.in_password = "wrong";
  store_.add("wrong", wrong);
  const auto m = mail_test::append(a_, "INBOX", "outcomes");

  struct Case {
    std::string kind, id;
    std::optional<std::string> payload;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"unread", "ext:acc:INBOX:", {}, "discarded"},
      {"unread", "ext:acc:INBOX:-1", {}, "discarded"},
      {"unread", "ext:acc:42", {}, "discarded"},
      {"unread", "EXT:acc:INBOX:1", {}, "discarded"},
      {"unread", "ext::INBOX:1", {}, "discarded"},
      {"mark_read", "ext:pop:INBOX:1", {}, "discarded"},
      {"mark_read", "ext:caps:INBOX:1", {}, "discarded"},
      {"flag", "ext:acc:INBOX:1", {}, "discarded"},
      {"move", "ext:acc:INBOX:1", R"({"id":"ext:acc:INBOX:1","parentId":null})", "discarded"},
      {"move", "ext:acc:INBOX:1", R"({"id":"ext:acc:INBOX:1"})", "discarded"},
      {"move", "ext:acc:INBOX:1", "not json", "discarded"},
      {"mark_read", "ext:acc:No such folder:1", {}, "transient"},
      {"mark_read", "ext:acc:Bad\r\nname:1", {}, "transient"},
      // A UID that is gone: the STORE ends with OK, so the change counts as done.
      {"mark_read", "ext:acc:INBOX:+0000" + std::to_string(m + 1000), {}, "done"},
      {"delete_forever", "ext:acc:INBOX:4294967295", {}, "done"},
      // Last: Dovecot slows the logins after a failed one.
      {"mark_read", "ext:wrong:INBOX:1", {}, "transient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id);
    EXPECT_EQ(replay(c.kind, c.id, c.payload), c.outcome);
  }
  EXPECT_EQ(mail_test::uids(a_, "INBOX").back(), m);

  store_.state.close();
  EXPECT_EQ(replay("mark_read", "ext:acc:INBOX:1"), "error: store not open");
}

// A change queued for a UID fetched under another UIDVALIDITY than the folder's now (the
// mailbox was made again or rebuilt: the UID may name another message) changes nothing on
// the server and is dropped; under the same UIDVALIDITY it goes as before.
TEST_F(ReplayDovecot, ChangesOfAUidFromAnotherNumberingAreDropped) {
  for (const char* box : {"Renumbered", "Archive", "Trash"}) mail_test::ensure_mailbox(a_, box);
  const auto m = mail_test::append(a_, "Renumbered", "another message now");
  // Dovecot's UIDVALIDITY is the time a mailbox was made: never 1.
  store_.state.with_db([&](store::Db& db) { store::set_kv(db, "imap_uidvalidity:acc:Renumbered", "1"); });
  EXPECT_EQ(replay("mark_read", id("Renumbered", m)), "discarded");
  EXPECT_EQ(replay("move", id("Renumbered", m), json{{"id", id("Renumbered", m)}, {"parentId", "acc:Archive"}}.dump()),
            "discarded");
  EXPECT_EQ(replay("trash", id("Renumbered", m)), "discarded");
  EXPECT_EQ(replay("delete_forever", id("Renumbered", m)), "discarded");
  ASSERT_EQ(mail_test::uids(a_, "Renumbered"), std::vector<std::uint32_t>{m});
  EXPECT_FALSE(mail_test::contents(a_, "Renumbered").back().has("\\Seen"));

  // Fetched under the server's own UIDVALIDITY, the change goes.
  imapsync::refresh_folder(store_.state, "acc", a_, "acc:Renumbered");
  EXPECT_EQ(replay("mark_read", id("Renumbered", m)), "done");
  EXPECT_TRUE(mail_test::contents(a_, "Renumbered").back().has("\\Seen"));

  // Changes queued before a refresh found the folder renumbered (up to outbox row 5) were
  // made on the old numbering's messages, though the kept UIDVALIDITY is the new one now.
  store_.state.with_db([&](store::Db& db) { store::set_kv(db, "imap_renumbered_before:acc:Renumbered", "5"); });
  auto replay_row = [&](std::int64_t row, const std::string& kind) {
    store::OutboxEntry e;
    e.id = row;
    e.op_id = "op";
    e.kind = kind;
    e.payload_json = json{{"id", id("Renumbered", m)}}.dump();
    return text_of(syncing::replay_imap_entry(store_.state, e, id("Renumbered", m)));
  };
  EXPECT_EQ(replay_row(5, "delete_forever"), "discarded");
  EXPECT_EQ(mail_test::uids(a_, "Renumbered"), std::vector<std::uint32_t>{m});
  EXPECT_EQ(replay_row(6, "unread"), "done");
  EXPECT_FALSE(mail_test::contents(a_, "Renumbered").back().has("\\Seen"));
}

TEST_F(ReplayDovecot, ThePushCarriesExternalChangesToTheServer) {
  const auto m = mail_test::append(a_, "INBOX", "queued");
  const std::string mid = id("INBOX", m);
  auto enqueue = [&](const std::string& kind, const json& payload) {
    store_.state.with_db([&](store::Db& db) { store::enqueue_op(db, nullptr, kind, payload.dump()); });
  };
  enqueue("mark_read", {{"id", mid}});
  enqueue("move", {{"id", mid}, {"parentId", "acc:Nowhere"}});  // refused: stays queued
  enqueue("unread", {{"id", mid}});                             // waits behind the move
  enqueue("trash", {{"id", "ext:nobody:INBOX:1"}});             // discarded

  net::HttpClient client;
  const auto summary = syncing::to_json(syncing::push(client, store_.state));
  EXPECT_EQ(summary, nlohmann::ordered_json::parse(
                         R"({"pushed":1,"dropped":1,"failed":1,"lastError":"A queued 'trash' change could not be applied and was discarded."})"));
  EXPECT_TRUE(mail_test::contents(a_, "INBOX").back().has("\\Seen"));
  const auto left = store_.state.with_db([](store::Db& db) { return store::list_outbox(db); });
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, "move");
  EXPECT_EQ(left[0].attempts, 1);
  EXPECT_EQ(left[1].kind, "unread");
  EXPECT_EQ(left[1].attempts, 0);
}

TEST_F(ReplayDovecot, FolderCommandsWithNonAsciiNames) {
  // The user's names; the server holds them in modified UTF-7.
  const std::string name = "Entw\xC3\xBC" "rfe & 2024";
  const std::string renamed = "\xC4\x8C\xC3\xADsla \"quoted\" \\ back";
  const std::string raw = "Entw&APw-rfe &- 2024", raw_renamed = "&AQwA7Q-sla \"quoted\" \\ back";
  EXPECT_EQ(error_of([&] { imapsync::create_folder(a_, name); }), "");
  auto boxes = mail_test::mailboxes(a_);
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), raw), boxes.end());
  EXPECT_TRUE(error_of([&] { imapsync::create_folder(a_, name); }).starts_with("no response: [ALREADYEXISTS] "));

  EXPECT_EQ(error_of([&] { imapsync::rename_folder(a_, name, renamed); }), "");
  boxes = mail_test::mailboxes(a_);
  EXPECT_EQ(std::find(boxes.begin(), boxes.end(), raw), boxes.end());
  EXPECT_NE(std::find(boxes.begin(), boxes.end(), raw_renamed), boxes.end());
  EXPECT_EQ(imapsync::display_mailbox_name(raw_renamed), renamed);

  EXPECT_EQ(error_of([&] { imapsync::delete_folder(a_, renamed); }), "");
  EXPECT_TRUE(error_of([&] { imapsync::delete_folder(a_, renamed); }).starts_with("no response: "));
  for (const auto& bad : {"a\rb", "a\nb"}) {
    EXPECT_EQ(error_of([&] { imapsync::create_folder(a_, bad); }),
              std::string("validate: invalid character in input: '") + (bad[1] == '\r' ? "\\r" : "\\n") + "'");
    EXPECT_TRUE(error_of([&] { imapsync::rename_folder(a_, "x", bad); }).starts_with("validate: "));
    EXPECT_TRUE(error_of([&] { imapsync::delete_folder(a_, bad); }).starts_with("validate: "));
  }
  boxes = mail_test::mailboxes(a_);
  EXPECT_EQ(std::count_if(boxes.begin(), boxes.end(), [](const std::string& b) { return b.starts_with("a"); }), 0);
}

// A server without MOVE and UIDPLUS, scripted: one list of answers per connection, the
// login first; the answers carry the tags the client uses (A0001, A0002, ...).
class ReplayScript : public ::testing::Test {
 protected:
  ReplayScript() {
    store::ExternalAccountInput a;
    a.protocol = "imap";
    a.in_host = "127.0.0.1";
    a.in_port = script_.port;
    a.in_security = "none";
    a.in_username = "u";
    a.in_password = "p";
    store_.add("scr", a);
  }
  static json conn(const std::vector<std::string>& answers) {
    json c = json::array({{{"send", "* OK ready\r\n"}}});
    for (const auto& a : answers) {
      c.push_back({{"read", true}});
      c.push_back({{"send", a}});
    }
    c.push_back({{"stall", true}});
    return c;
  }
  // The lines the client sent on one connection, the login left out.
  std::vector<std::string> sent(int n) {
    std::vector<std::string> out;
    for (const auto& l : script_.lines())
      if (l["conn"] == n && !l["line"].get<std::string>().starts_with("A0001 LOGIN")) out.push_back(l["line"]);
    return out;
  }
  std::string replay(const std::string& kind, const std::string& id) { return ::replay(store_.state, kind, id); }

  fakes::ScriptServer script_;
  mail_test::StoreWithAccounts store_;
};

TEST_F(ReplayScript, TrashWithoutMoveStaysQueued) {
  script_.set_script(json::array({
      conn({"A0001 OK in\r\n",
            "* LIST (\\HasNoChildren) \"/\" Trash\r\n* LIST (\\HasNoChildren \\Trash) \"/\" \"Deleted Items\"\r\n"
            "A0002 OK listed\r\n",
            "A0003 OK [READ-WRITE] selected\r\n", "A0004 BAD unknown command\r\n"}),
      conn({"A0001 OK in\r\n", "* LIST () \"/\" INBOX\r\nA0002 OK listed\r\n", "* BYE\r\nA0003 OK bye\r\n"}),
  }));
  EXPECT_EQ(replay("trash", "ext:scr:Lists:Work:7"), "transient");
  EXPECT_EQ(sent(0), (std::vector<std::string>{"A0002 LIST \"\" *", "A0003 SELECT \"Lists:Work\"",
                                               "A0004 UID MOVE 7 \"Deleted Items\""}));
  // No Trash at all: LOGOUT, and the entry stays queued.
  EXPECT_EQ(replay("trash", "ext:scr:INBOX:7"), "transient");
  EXPECT_EQ(sent(1), (std::vector<std::string>{"A0002 LIST \"\" *", "A0003 LOGOUT"}));
}

TEST_F(ReplayScript, DeleteForeverWithoutUidplusSparesOtherDeletedMessages) {
  script_.set_script(json::array({
      conn({"A0001 OK in\r\n", "* CAPABILITY IMAP4rev1 uidplus\r\nA0002 OK caps\r\n", "A0003 OK selected\r\n",
            "* 2 FETCH (FLAGS (\\Deleted))\r\nA0004 OK stored\r\n", "* SEARCH 3 5 9 10\r\nA0005 OK searched\r\n",
            "A0006 OK stored\r\n", "* 1 EXPUNGE\r\nA0007 OK expunged\r\n", "A0008 OK stored\r\n",
            "* BYE\r\nA0009 OK bye\r\n"}),
      // The unmarking is refused: nothing is expunged, the entry stays queued.
      conn({"A0001 OK in\r\n", "A0002 BAD no capability here\r\n", "A0003 OK selected\r\n", "A0004 OK stored\r\n",
            "* SEARCH 5 6\r\nA0005 OK searched\r\n", "A0006 NO read-only\r\n"}),
  }));
  EXPECT_EQ(replay("delete_forever", "ext:scr:Fo\"o\\:5"), "done");
  EXPECT_EQ(sent(0), (std::vector<std::string>{
                         "A0002 CAPABILITY", "A0003 SELECT \"Fo\\\"o\\\\\"", "A0004 UID STORE 5 +FLAGS (\\Deleted)",
                         "A0005 UID SEARCH DELETED", "A0006 UID STORE 3,9:10 -FLAGS.SILENT (\\Deleted)", "A0007 EXPUNGE",
                         "A0008 UID STORE 3,9:10 +FLAGS.SILENT (\\Deleted)", "A0009 LOGOUT"}));
  EXPECT_EQ(replay("delete_forever", "ext:scr:INBOX:5"), "transient");
  const auto second = sent(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.back(), "A0006 UID STORE 6 -FLAGS.SILENT (\\Deleted)");
}

// An answer to CAPABILITY that cannot be read leaves the server taken as one without
// UIDPLUS; the connection goes on at the response after the unreadable one.
TEST_F(ReplayScript, DeleteForeverGoesOnAfterAnUnreadableCapabilityAnswer) {
  const std::vector<std::string> unreadable = {
      "* CAPABILITY IMAP4rev1 UIDPLUS \"open\r\nA0002 OK caps\r\n",
      "* CAPABILITY IMAP4rev1 UIDPLUS\r\nA0002 WHAT caps\r\n",
      "* CAPABILITY " + std::string(200, '(') + "\r\nA0002 OK caps\r\n",
  };
  json script = json::array();
  for (const auto& caps : unreadable)
    script.push_back(conn({"A0001 OK in\r\n", caps, "A0003 OK selected\r\n", "A0004 OK stored\r\n",
                           "* SEARCH 5\r\nA0005 OK searched\r\n", "* 1 EXPUNGE\r\nA0006 OK expunged\r\n",
                           "* BYE\r\nA0007 OK bye\r\n"}));
  script_.set_script(script);
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    EXPECT_EQ(replay("delete_forever", "ext:scr:INBOX:5"), "done") << unreadable[i];
    EXPECT_EQ(sent(static_cast<int>(i)),
              (std::vector<std::string>{"A0002 CAPABILITY", "A0003 SELECT \"INBOX\"",
                                        "A0004 UID STORE 5 +FLAGS (\\Deleted)", "A0005 UID SEARCH DELETED",
                                        "A0006 EXPUNGE", "A0007 LOGOUT"}))
        << unreadable[i];
  }
}

TEST_F(ReplayScript, StoreRefusalsStillCountAsDone) {
  script_.set_script(json::array({
      conn({"A0001 OK in\r\n", "A0002 OK selected\r\n", "A0003 NO read-only folder\r\n", "A0004 OK bye\r\n"}),
      conn({"A0001 OK in\r\n", "A0002 OK selected\r\n", "A0003 OK stored\r\n", "A0004 NO whatever\r\n",
            "A0005 OK bye\r\n"}),
      conn({"A0001 OK in\r\n", "A0002 NO no such folder\r\n"}),
  }));
  EXPECT_EQ(replay("mark_read", "ext:scr:INBOX:42"), "done");
  EXPECT_EQ(sent(0), (std::vector<std::string>{"A0002 SELECT \"INBOX\"", "A0003 UID STORE 42 +FLAGS (\\Seen)", "A0004 LOGOUT"}));
  EXPECT_EQ(replay("empty_folder", "ext:scr:Junk:0"), "done");
  EXPECT_EQ(sent(1), (std::vector<std::string>{"A0002 SELECT \"Junk\"", "A0003 UID STORE 1:* +FLAGS (\\Deleted)",
                                               "A0004 EXPUNGE", "A0005 LOGOUT"}));
  EXPECT_EQ(replay("unread", "ext:scr:Gone:1"), "transient");
  EXPECT_EQ(sent(2), (std::vector<std::string>{"A0002 SELECT \"Gone\""}));
}

}  // namespace
