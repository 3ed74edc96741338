// The outbox replay against the fake service: row order, retries that hold back later
// changes of the same message, discards, the CSRF tokens and the summary.
#include <gtest/gtest.h>

#include "store/offline_queue.h"
#include "store/outbox.h"
#include "syncing/fixture.h"
#include "syncing/push.h"

namespace {

using namespace sync_test;
using json = nlohmann::ordered_json;
namespace qs = syncing;

// One answer carries both tokens. Mailbox requests are expected to send "mtok" and file requests
// "ftok", so a mix-up shows in the recorded headers.
const json kCsrf = {{"path", "/api/auth/csrf-token"}, {"body", R"({"mailboxMutate":"mtok","filesMutate":"ftok"})"}};

json answer(const std::string& method, const std::string& path, int status) {
  return {{"method", method}, {"path", path}, {"status", status}, {"body", "{}"}};
}

class PushTest : public SyncFixture {
 protected:
  // Returns the id of the queued operation, which a send later carries as its Idempotency-Key. The
  // payload is stored as text and need not be JSON; some tests rely on that.
  std::string enqueue(const std::string& kind, const std::string& payload) {
    return db([&](store::Db& d) { return store::enqueue_op(d, nullptr, kind, payload); });
  }
  std::vector<store::OutboxEntry> queue() {
    return db([](store::Db& d) { return store::list_outbox(d); });
  }
  // Gives the summary as JSON. The ordered type compares objects with their key order, so the
  // expected texts below also fix the order of the four fields.
  json push(qs::ImapReplay* imap = nullptr) { return qs::to_json(qs::push(client_, store_, imap)); }
  // Recorded requests other than the token fetches.
  std::vector<json> replays() {
    std::vector<json> out;
    for (auto& r : fake_.requests())
      if (r["path"] != "/api/auth/csrf-token") out.push_back(r);
    return out;
  }
  // Compares names exactly, upper and lower case included, and gives "(none)" for a missing
  // header, so that a test can also check for absence.
  static std::string header(const json& req, const std::string& name) {
    for (auto& h : req["headers"])
      if (h[0] == name) return h[1];
    return "(none)";
  }
};

// Answers a fixed verdict for every external row and records the ids it saw.
class ScriptedImap : public qs::ImapReplay {
 public:
  explicit ScriptedImap(qs::ReplayVerdict v) : verdict(std::move(v)) {}
  // The note is taken first, so a call is recorded even when it then closes the store.
  qs::ReplayVerdict replay_imap_entry(store::StoreState& s, const store::OutboxEntry& e, const std::string& id) override {
    seen.push_back(e.kind + " " + id);
    if (close_store) s.close();
    return verdict;
  }
  // Holds either an outcome such as Done or a failure with its text. Tests below use both.
  qs::ReplayVerdict verdict;
  std::vector<std::string> seen;
  // When set, the store closes after the entry was replayed but before the push can record the
  // result.
  bool close_store = false;
};

TEST_F(PushTest, NothingToReplayMakesNoRequest) {
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":0,"failed":0,"lastError":null})"));
  enqueue("compose", "{}");
  enqueue("file_upload", R"({"id":"f"})");
  // The payload "x" is not JSON, yet the row is left alone and not reported. The kind decides
  // before the payload is read.
  enqueue("contact_delete", "x");
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":0,"failed":0,"lastError":null})"));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(queue().size(), 3u);  // the page's kinds stay for the page
}

TEST_F(PushTest, ARetryHoldsBackLaterChangesOfTheSameMessage) {
  fake_.set_routes(json::array({kCsrf, answer("POST", "/api/mailbox/messages/m1/mark-read", 503),
                                answer("POST", "/api/mailbox/messages/m2/flag", 200)}));
  enqueue("mark_read", R"({"id":"m1"})");
  enqueue("move", R"({"id":"m1","parentId":"f"})");
  enqueue("flag", R"({"id":"m2","flag":"red"})");
  // "failed" counts only rows that were tried: the 503 for m1. The move of m1 waits untried and is
  // in no count, while m2 goes out. A status that asks for a retry leaves lastError null.
  EXPECT_EQ(push(), json::parse(R"({"pushed":1,"dropped":0,"failed":1,"lastError":null})"));
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].kind, "mark_read");
  EXPECT_EQ(q[0].attempts, 1);
  EXPECT_EQ(q[0].last_attempt_at, std::to_string(kT0));
  EXPECT_EQ(q[1].kind, "move");
  // Holding a row back is not an attempt, so its counter stays at 0. Sending the move first could
  // change the order in which the service sees the changes of m1.
  EXPECT_EQ(q[1].attempts, 0);
  EXPECT_EQ(targets("/api/"), (std::vector<std::string>{"/api/auth/csrf-token", "/api/mailbox/messages/m1/mark-read",
                                                         "/api/mailbox/messages/m2/flag"}));
  auto r = replays();
  // The id is already in the path, so the body has only the flag.
  EXPECT_EQ(fakes::FakeService::body_of(r[1]), R"({"flag":"red"})");
}

TEST_F(PushTest, StatusVerdicts) {
  struct Case {
    int status;
    bool stays;
  };
  // Three groups: 2xx removes the row as done; 401, 408, 425, 429, 5xx and the redirect keep it
  // for a later push; 400, 404 and 422 discard it, since the same request would be refused again.
  for (Case c : {Case{200, false}, Case{204, false}, Case{401, true}, Case{408, true}, Case{425, true}, Case{429, true},
                 Case{422, false}, Case{404, false}, Case{400, false}, Case{500, true}, Case{503, true}, Case{302, true}}) {
    SCOPED_TRACE(c.status);
    // Rows kept by the round before would otherwise be replayed too and spoil the counts.
    db([](store::Db& d) { d.run("DELETE FROM outbox"); });
    json route = answer("DELETE", "/api/mailbox/messages/t1", c.status);
    if (c.status == 204) route["body"] = "";  // no body may follow a 204 head
    if (c.status == 302) route["headers"] = json::array({json::array({"Location", "https://api.quorvelle.com/x"})});
    fake_.set_routes(json::array({kCsrf, route}));
    enqueue("trash", R"({"id":"t1"})");
    auto s = push();
    EXPECT_EQ(queue().size(), c.stays ? 1u : 0u);
    bool done = c.status >= 200 && c.status < 300;
    EXPECT_EQ(s["pushed"], done ? 1 : 0);
    EXPECT_EQ(s["failed"], c.stays ? 1 : 0);
    EXPECT_EQ(s["dropped"], (!done && !c.stays) ? 1 : 0);
    // Only a discard tells the user something, because only then is the change lost. A kept row
    // will be tried again.
    EXPECT_EQ(s["lastError"], (!done && !c.stays) ? json("A queued 'trash' change could not be applied and was discarded.")
                                                  : json(nullptr));
  }
}

TEST_F(PushTest, RequestsOfEachKind) {
  // The token route stands before the prefix route, which covers its path as well but answers "{}"
  // without tokens.
  fake_.set_routes(json::array({kCsrf, {{"pathPrefix", "/api/"}, {"status", 200}, {"body", "{}"}}}));
  // The double space and the character outside ASCII would show if the payload were parsed and
  // written again. A send has to pass it on byte for byte.
  const std::string send_payload = R"({"to":["x@example.org"],  "blob":"…"})";
  const std::string op = enqueue("send", send_payload);
  // The slash in the id must be escaped as %2F, or it would split the path. The missing parentId
  // is sent as an explicit null.
  enqueue("move", R"({"id":"m/1"})");
  // A flag goes to the service even for an "ext:" id, unlike the moves and deletions of such
  // messages, which go to the IMAP replay.
  enqueue("flag", R"({"id":"ext:acc:INBOX:5"})");
  enqueue("unread", R"({"id":"m3"})");
  enqueue("restore", R"({"id":"m4"})");
  enqueue("file_move", R"({"id":"f1","parentId":"d2"})");
  enqueue("file_rename", R"({"id":"f2","headersBlob":"HB"})");
  enqueue("file_trash", R"({"id":"f3"})");
  // Escaping the slash keeps "../f4" within one path segment, so the id can't lead the request to
  // another address.
  enqueue("file_delete", R"({"id":"../f4"})");
  enqueue("file_restore", R"({"id":"f5"})");
  EXPECT_EQ(push(), json::parse(R"({"pushed":10,"dropped":0,"failed":0,"lastError":null})"));
  auto r = replays();
  ASSERT_EQ(r.size(), 10u);
  auto line = [&](std::size_t i) { return std::string(r[i]["method"]) + " " + std::string(r[i]["target"]); };
  EXPECT_EQ(line(0), "POST /api/mailbox/send");
  // Fixes the full list of header names and their order, so an added or lost header fails here.
  EXPECT_EQ(fakes::FakeService::header_names(r[0]),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding", "Content-Length", "X-CSRF-Token",
                                      "Idempotency-Key", "Content-Type", "Sec-Fetch-Site"}));
  // The key is the id of the queued row, so a send repeated from the same row carries the same
  // key.
  EXPECT_EQ(header(r[0], "Idempotency-Key"), op);
  EXPECT_EQ(header(r[0], "X-CSRF-Token"), "mtok");
  EXPECT_EQ(fakes::FakeService::body_of(r[0]), send_payload);
  EXPECT_EQ(line(1), "PATCH /api/mailbox/messages/m%2F1");
  EXPECT_EQ(fakes::FakeService::body_of(r[1]), R"({"parentId":null})");
  EXPECT_EQ(header(r[1], "Content-Type"), "application/json");
  EXPECT_EQ(line(2), "POST /api/mailbox/messages/ext%3Aacc%3AINBOX%3A5/flag");
  EXPECT_EQ(fakes::FakeService::body_of(r[2]), R"({"flag":null})");
  EXPECT_EQ(line(3), "POST /api/mailbox/messages/m3/mark-unread");
  // A request without a body sends no Content-Type.
  EXPECT_EQ(header(r[3], "Content-Type"), "(none)");
  EXPECT_EQ(line(4), "POST /api/mailbox/messages/m4/restore");
  EXPECT_EQ(line(5), "PATCH /api/files/f1");
  EXPECT_EQ(header(r[5], "X-CSRF-Token"), "ftok");
  EXPECT_EQ(fakes::FakeService::body_of(r[5]), R"({"parentId":"d2"})");
  EXPECT_EQ(line(6), "PATCH /api/files/f2");
  EXPECT_EQ(fakes::FakeService::body_of(r[6]), R"({"headersBlob":"HB"})");
  EXPECT_EQ(line(7), "DELETE /api/files/f3");
  EXPECT_EQ(line(8), "DELETE /api/files/..%2Ff4/permanent");
  EXPECT_EQ(line(9), "POST /api/files/f5/restore");
  EXPECT_EQ(targets("/api/auth/csrf-token").size(), 1u);  // fetched once
  EXPECT_TRUE(queue().empty());
}

// A file made on this device is renamed, moved, trashed, restored or deleted before its first
// upload: the change is queued for its "local:" id, which the service doesn't know. While the
// upload is queued the change waits for the page's upload drain, which gives it to the file
// the upload makes; it is neither sent nor reported as discarded. Without a queued upload it
// goes as before (here answered 404: a real discard, with its message).
TEST_F(PushTest, ChangesOfALocalFileWaitWhileItsUploadIsQueued) {
  // The file route's prefix ends before the colon, because the id is escaped in the path and
  // "local:a" is sent as "local%3Aa".
  fake_.set_routes(json::array({kCsrf, answer("DELETE", "/api/mailbox/messages/t1", 503),
                                {{"pathPrefix", "/api/files/local"}, {"status", 404}, {"body", "{}"}}}));
  enqueue("file_upload", R"({"headersBlob":"H","id":"local:a","parentId":null,"sizeBytes":3})");
  for (const char* kind : {"file_rename", "file_move", "file_trash", "file_restore", "file_delete"})
    enqueue(kind, R"({"headersBlob":"H2","id":"local:a","parentId":"d1"})");
  enqueue("trash", R"({"id":"t1"})");
  // Only the trash of t1 is tried and fails with 503. The five file changes wait and are in no
  // count, so all 7 rows remain: the upload, the five changes and the trash.
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":0,"failed":1,"lastError":null})"));
  ASSERT_EQ(replays().size(), 1u);
  EXPECT_EQ(queue().size(), 7u);

  // With the upload gone, nothing holds the five changes back. Each is sent, gets 404 and is
  // dropped, and lastError names the first of them.
  db([](store::Db& d) { d.run("DELETE FROM outbox WHERE kind IN ('file_upload','trash')"); });
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":5,"failed":0,"lastError":"A queued 'file_rename' change could not be applied and was discarded."})"));
  EXPECT_TRUE(queue().empty());
}

TEST_F(PushTest, UnknownKindsAreDiscardedWithoutARequest) {
  fake_.set_routes(json::array({kCsrf}));
  enqueue("empty_folder", R"({"id":"acct:trash"})");
  // The payload can't be read, but the unknown kind is found first, so the row is discarded and
  // not kept as unreadable.
  enqueue("frobnicate", "not json");
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":2,"failed":0,"lastError":"A queued 'empty_folder' change could not be applied and was discarded."})"));
  // replays() leaves token fetches out, so this says only that no change was sent.
  EXPECT_TRUE(replays().empty());
  EXPECT_TRUE(queue().empty());
}

TEST_F(PushTest, UnreadablePayloadsAndTheFirstErrorWins) {
  fake_.set_routes(json::array({kCsrf, answer("DELETE", "/api/mailbox/messages/t9", 404)}));
  enqueue("file_trash", "{}");
  enqueue("trash", R"({"id":"t9"})");
  enqueue("move", R"({"id":7})");
  // The first row has no id and the third has a number as its id: both stay and count as failed.
  // The second gets 404 and is dropped, but its message doesn't replace the one already set by the
  // first.
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":1,"failed":2,"lastError":"A queued 'file_trash' change could not be read."})"));
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].attempts, 1);
  EXPECT_EQ(q[1].kind, "move");
  EXPECT_EQ(q[1].attempts, 1);
}

TEST_F(PushTest, ATokenAnswerWithoutBothTokensFailsEveryServiceRow) {
  // The answer has the mailbox token but not the file token. It is refused as a whole, so even the
  // mailbox rows fail.
  fake_.set_routes(json::array({{{"path", "/api/auth/csrf-token"}, {"status", 500}, {"body", R"({"mailboxMutate":"m"})"}}}));
  enqueue("trash", R"({"id":"a"})");
  enqueue("file_trash", R"({"id":"b"})");
  enqueue("send", "{}");
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":0,"failed":3,"lastError":"no csrf token"})"));
  EXPECT_EQ(targets("/api/auth/csrf-token").size(), 3u);  // tried again for each row
  EXPECT_TRUE(replays().empty());
  for (auto& e : queue()) EXPECT_EQ(e.attempts, 1);
}

TEST_F(PushTest, AFailedTokenFetchIsRetriedByTheNextRow) {
  // The first fetch gets the unreadable page once, later ones get the tokens. Row a fails, b
  // fetches again and is sent, and the second change of a waits behind the first, which leaves two
  // rows.
  fake_.set_routes(json::array({{{"path", "/api/auth/csrf-token"}, {"times", 1}, {"body", "<html>"}}, kCsrf,
                                answer("DELETE", "/api/mailbox/messages/b", 200)}));
  enqueue("trash", R"({"id":"a"})");
  enqueue("trash", R"({"id":"b"})");
  enqueue("trash", R"({"id":"a"})");  // held back behind the failed first row
  EXPECT_EQ(push(), json::parse(R"({"pushed":1,"dropped":0,"failed":1,"lastError":"no csrf token"})"));
  EXPECT_EQ(targets("/api/"), (std::vector<std::string>{"/api/auth/csrf-token", "/api/auth/csrf-token",
                                                         "/api/mailbox/messages/b"}));
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(PushTest, ATransportFailureFillsTheLastError) {
  fake_.set_routes(json::array({kCsrf, {{"path", "/api/mailbox/messages/a/restore"}, {"dropConnection", true}}}));
  enqueue("restore", R"({"id":"a"})");
  // Unlike a 503, a connection lost without an answer fills lastError. The row still stays, with
  // one attempt counted.
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":0,"failed":1,"lastError":"Could not reach Quorvelle. Check your connection and try again."})"));
  EXPECT_EQ(queue()[0].attempts, 1);
}

TEST_F(PushTest, ExternalChangesGoToTheImapReplayWithoutATokenFetch) {
  // Two external accounts, one IMAP on a local port where the test expects no answer and one POP3.
  // The rows below also name an account that doesn't exist and an id without its parts.
  db([](store::Db& d) {
    d.run("INSERT INTO external_accounts(id,label,email,protocol,in_host,in_port,in_security,in_username,in_password,"
          "smtp_host,smtp_port,smtp_security,smtp_username,smtp_password,created_at) "
          "VALUES('imapacc','L','e@x','imap','127.0.0.1',1,'tls','u','p','s',465,'tls','u','p','1'),"
          "('popacc','L','e@x','pop3','h',995,'tls','u','p','s',465,'tls','u','p','1')");
  });
  enqueue("move", R"({"id":"ext:imapacc:INBOX:7","parentId":"imapacc:Archive"})");
  enqueue("trash", R"({"id":"ext:imapacc:INBOX:7"})");  // held back behind the move
  enqueue("trash", R"({"id":"ext:popacc:INBOX:8"})");
  enqueue("mark_read", R"({"id":"ext:ghost:INBOX:9"})");
  enqueue("unread", R"({"id":"ext:broken"})");
  // The IMAP account's server can't be reached: its rows wait for the next push.
  EXPECT_EQ(push(), json::parse(R"({"pushed":0,"dropped":3,"failed":1,"lastError":"A queued 'trash' change could not be applied and was discarded."})"));
  EXPECT_TRUE(fake_.requests().empty());
  auto q = queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].kind, "move");
  EXPECT_EQ(q[0].attempts, 1);
  EXPECT_EQ(q[1].attempts, 0);
}

TEST_F(PushTest, AnImapRetryHoldsBackTheServiceFlagOfTheSameMessage) {
  fake_.set_routes(json::array({kCsrf}));
  // A failure given back by the replay keeps the row and puts its text into lastError.
  ScriptedImap imap(util::fail("store not open"));
  enqueue("delete_forever", R"({"id":"ext:a:INBOX:1"})");
  enqueue("flag", R"({"id":"ext:a:INBOX:1","flag":"blue"})");
  EXPECT_EQ(push(&imap), json::parse(R"({"pushed":0,"dropped":0,"failed":1,"lastError":"store not open"})"));
  // Holding back goes by message id, not by route: the flag would go to the service, yet it waits
  // behind the failed IMAP change.
  EXPECT_EQ(imap.seen, (std::vector<std::string>{"delete_forever ext:a:INBOX:1"}));
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PushTest, AStoreClosedDuringThePushStopsIt) {
  ScriptedImap imap(qs::ReplayOutcome::Done);
  imap.close_store = true;
  enqueue("trash", R"({"id":"ext:a:INBOX:1"})");
  // The replay reports Done, but the store is closed by then and the result can't be recorded. The
  // push ends with an error and gives no summary.
  EXPECT_EQ(error_of([&] { push(&imap); }), "store not open");
  store_.close();
  // Here the store is closed from the start, and the push fails with the same message.
  EXPECT_EQ(error_of([&] { push(); }), "store not open");
}

}  // namespace
