// The change-feed pull against the fake service, on a real store file, with header blobs
// encrypted by the gpg tool to the session's key.
#include <gtest/gtest.h>

#include "applog/applog.h"
#include "syncing/fixture.h"
#include "syncing/pull.h"
#include "store/deletion_log.h"
#include "store/schema.h"

namespace {

using namespace sync_test;
using json = nlohmann::ordered_json;
namespace qs = syncing;

// Builds one feed entry. Without a mailbox the "mailboxId" key is left out, not sent as null. The
// extra fields are merged last, so they can add keys such as "parentId" or replace a default such
// as "receivedAt".
json change(const std::string& id, const std::string& folder, const std::optional<std::string>& mailbox,
            const std::string& blob, json extra = json::object()) {
  json c = {{"id", id},         {"folder", folder},   {"isRead", false}, {"hasAttachments", false},
            {"receivedAt", "2025-06-01T10:00:00Z"}, {"headersBlob", blob}};
  if (mailbox) c["mailboxId"] = *mailbox;
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// A null shares argument leaves the "shares" key out of the answer, so batches without share
// changes look the same as ones from a test that doesn't know about shares.
json batch(json changes, json tombstones, std::int64_t next, json shares = nullptr) {
  json b = {{"changes", changes}, {"tombstones", tombstones}, {"nextSeq", next}};
  if (!shares.is_null()) b["shares"] = shares;
  return b;
}

// Ties an answer to one feed position through the query. A test lists one route per cursor value
// it expects to be asked for, and the body goes in as dumped text.
json feed_route(std::int64_t since, const json& body, int status = 200) {
  return {{"path", "/api/sync/changes"}, {"query", "since=" + std::to_string(since)}, {"status", status},
          {"body", body.dump()}};
}

// An answer with no changes, tombstones or shares ends a pull. The tests put one at the last
// position so that the loop stops there.
json empty_batch(std::int64_t next) { return batch(json::array(), json::array(), next); }

class PullTest : public SyncFixture {
 protected:
  // Runs the pull on the fixture's own client, session, store and spool, so later checks through
  // row() and kv() read the same store.
  qs::PullSummary pull(qs::PullOptions opts = {}) { return qs::pull(client_, crypto_, store_, spool_, opts); }

  // The optional fields tell a NULL column from an empty string. The order of the fields matters,
  // because row() fills them by position.
  struct Row {
    std::string account, folder, received, from_email, subject, headers;
    std::optional<std::string> from_name, deleted_at, purged_at, flag;
    bool is_read = false;
  };
  // Reads one message back, or nothing when the id has no row. The column order in the SELECT, the
  // indexes 0 to 10 and the field order of Row must change together, since most of the fields are
  // plain strings and a swap would still compile.
  std::optional<Row> row(const std::string& id) {
    return db([&](store::Db& d) -> std::optional<Row> {
      auto st = d.prepare(
          "SELECT account_id,folder_id,received_at,from_email,subject,headers_json,from_name,deleted_at,"
          "server_purged_at,flag,is_read FROM messages WHERE id=?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return Row{st.text(0),      st.text(1),      st.text(2),      st.text(3),      st.text(4),       st.text(5),
                 st.opt_text(6), st.opt_text(7), st.opt_text(8), st.opt_text(9), st.integer(10) != 0};
    });
  }
};

TEST_F(PullTest, InsertsUpdatesMovesAndTombstonesAcrossBatches) {
  unlock();
  const std::string ann_headers =
      "{\"from\":[{\"name\":\"Ann\",\"email\":\"ann@example.org\"}],\r\n\"subject\":\"Hello\",\"x-list\":\"kept\"}";
  const std::string sent_headers =
      R"({"from":[{"email":"me@example.org"}],"to":[],"cc":[{"name":"Cy","email":"cy@example.org"}],"subject":"Out"})";
  const std::string bare_headers = R"({"subject":"No address"})";
  const std::string ann = key().encrypt(ann_headers);
  const std::string sent = key().encrypt(sent_headers);
  const std::string bare = key().encrypt(bare_headers);

  // Walks three positions, 0 to 5 to 9. The first batch mixes folder spellings, a parentId, an
  // entry without a mailbox and a tombstone for an id the store never had. The second updates m1
  // and removes m2 and m3.
  fake_.set_routes(json::array({
      feed_route(0, batch(json::array({change("m1", "Inbox", "acct", ann), change("m2", "SENT", "acct", sent),
                                        change("m3", "Drafts", "acct", bare),
                                        change("m4", "inbox", "acct", ann, {{"parentId", "f-9"}, {"flag", "red"}}),
                                        change("m5", "inbox", std::nullopt, ann)}),
                          json::array({{{"id", "not-here"}}}), 5)),
      feed_route(5, batch(json::array({change("m1", "Archive", "acct", bare,
                                              {{"isRead", true}, {"receivedAt", "later"}, {"deletedAt", "d1"}})}),
                          json::array({{{"id", "m2"}}, {{"id", "m3"}}}), 9)),
      feed_route(9, empty_batch(12)),
  }));

  auto summary = pull();
  // The counts are entries received, not rows written: 5 + 1 changes and 1 + 2 tombstones, with
  // the skipped m5 and the unmatched "not-here" among them.
  EXPECT_EQ(qs::to_json(summary).dump(), R"({"changes":6,"tombstones":3})");
  EXPECT_EQ(targets("/api/sync/"), (std::vector<std::string>{"/api/sync/changes?since=0", "/api/sync/changes?since=5",
                                                              "/api/sync/changes?since=9"}));
  EXPECT_EQ(kv("sync_cursor"), "9");  // the empty answer's nextSeq is not stored

  auto m1 = row("m1");
  ASSERT_TRUE(m1);
  // The feed's "Archive" becomes the account id, a colon and the name in lower case. The same rule
  // turns "SENT" into "acct:sent" below.
  EXPECT_EQ(m1->folder, "acct:archive");
  EXPECT_EQ(m1->received, "2025-06-01T10:00:00Z");  // kept from the first insert
  EXPECT_TRUE(m1->is_read);
  EXPECT_EQ(m1->deleted_at, "d1");
  EXPECT_EQ(m1->subject, "No address");
  // The second version of m1 has no "from", so the address becomes an empty string while the name
  // becomes NULL. Ann's values from the first batch don't survive the update.
  EXPECT_EQ(m1->from_email, "");
  EXPECT_FALSE(m1->from_name);

  auto m2 = row("m2");  // sent folder: the first cc when "to" is empty; then purged
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->folder, "acct:sent");
  EXPECT_EQ(m2->from_name, "Cy");
  EXPECT_EQ(m2->from_email, "cy@example.org");
  // This is the fixture's clock, 1750000000 seconds, written as UTC. The row stays and is only
  // marked.
  EXPECT_EQ(m2->purged_at, "2025-06-15T15:06:40+00:00");
  // m2 had no deletion time of its own, so the tombstone sets both columns to the same moment.
  EXPECT_EQ(m2->deleted_at, m2->purged_at);

  EXPECT_FALSE(row("m3"));  // a draft's tombstone deletes it
  auto m4 = row("m4");
  ASSERT_TRUE(m4);
  // A parentId wins over the folder name and is stored as it stands, without the account prefix.
  EXPECT_EQ(m4->folder, "f-9");
  EXPECT_EQ(m4->flag, "red");
  EXPECT_EQ(m4->from_name, "Ann");
  EXPECT_EQ(m4->subject, "Hello");
  // The decrypted document is stored as text with line ends normalised, not re-encoded.
  EXPECT_EQ(m4->headers,
            "{\"from\":[{\"name\":\"Ann\",\"email\":\"ann@example.org\"}],\n\"subject\":\"Hello\",\"x-list\":\"kept\"}");
  EXPECT_FALSE(row("m5"));  // no mailbox: skipped
  EXPECT_FALSE(row("not-here"));

  // Only the draft is logged, because only its row was really deleted. Marking m2 as purged and
  // the tombstone without a row leave no entry.
  auto log = db([](store::Db& d) { return store::recent_deletions(d, 10); });
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "message");
  EXPECT_EQ(log[0].rows, 1);
  EXPECT_EQ(log[0].reason, "server_tombstone");
  EXPECT_EQ(log[0].detail, "m3");

  // A later tombstone of the same message keeps the first purge mark.
  clock_.clock->advance(std::chrono::hours(5));
  // The pull resumes from the stored 9, not from the 12 of the empty answer. The clock now stands
  // five hours later, so a renewed mark would read 20:06:40 and the check below would catch it.
  fake_.set_routes(json::array({feed_route(9, batch(json::array(), json::array({{{"id", "m2"}}}), 10)),
                                feed_route(10, empty_batch(10))}));
  EXPECT_EQ(qs::to_json(pull()).dump(), R"({"changes":0,"tombstones":1})");
  EXPECT_EQ(row("m2")->purged_at, "2025-06-15T15:06:40+00:00");
  EXPECT_EQ(kv("sync_cursor"), "10");
}

// One batch is one transaction. a1 would be valid alone, but b1 names an account that doesn't
// exist, so a1, the tombstone of "old" and the new cursor 8 must all be missing afterwards. The
// next pull can then ask from 3 again.
TEST_F(PullTest, ABatchFailingInTheMiddleLeavesNothingAndKeepsTheCursor) {
  unlock();
  db([](store::Db& d) { store::set_kv(d, "sync_cursor", "3"); });
  db([](store::Db& d) {  // one message so that the cursor is not healed
    d.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES('old','acct','acct:inbox','t','','')");
  });
  const std::string blob = key().encrypt(R"({"subject":"x"})");
  fake_.set_routes(json::array({feed_route(
      3, batch(json::array({change("a1", "inbox", "acct", blob), change("b1", "inbox", "no-such-mailbox", blob)}),
               json::array({{{"id", "old"}}}), 8))}));
  EXPECT_EQ(error_of([&] { pull(); }), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(row("a1"));
  EXPECT_FALSE(row("old")->purged_at);
  EXPECT_EQ(kv("sync_cursor"), "3");
}

TEST_F(PullTest, StatusOtherThan200Fails) {
  unlock();
  // Other success codes fail too: the 201 answer carries a readable batch and is still refused.
  // The message names the status, so each round checks its own number.
  for (int status : {204, 304, 201, 500}) {
    json route = feed_route(0, empty_batch(1), status);
    if (status == 304 || status == 204) route["body"] = "";  // these answers carry no body
    fake_.set_routes(json::array({route}));
    EXPECT_EQ(error_of([&] { pull(); }), "sync delta returned " + std::to_string(status));
  }
  EXPECT_FALSE(kv("sync_cursor"));
}

// The reader's message, which quotes where it stopped, is for the log: the page (the sync
// tooltip) gets the short outer one.
TEST_F(PullTest, AnUnreadableAnswerFailsWithAShortMessage) {
  unlock();
  // Three ways to be unreadable: valid JSON without nextSeq, JSON cut off in the middle, and no
  // JSON at all. All give the same short text.
  for (const char* body : {R"({"changes":[],"tombstones":[]})", R"({"changes":[{"id":)", "<html>Bad gateway</html>"}) {
    fake_.set_routes(json::array({{{"path", "/api/sync/changes"}, {"body", body}}}));
    EXPECT_EQ(error_of([&] { pull(); }), "sync delta unreadable") << body;
  }
}

TEST_F(PullTest, LockedMailboxesAreSkippedButCounted) {
  unlock();
  const std::string blob = key().encrypt(R"({"subject":"secret"})");
  fake_.set_routes(json::array({feed_route(0, batch(json::array({change("l1", "inbox", "locked-box", blob)}), json::array(), 2)),
                                feed_route(2, empty_batch(2))}));
  EXPECT_EQ(qs::to_json(pull()).dump(), R"({"changes":1,"tombstones":0})");
  EXPECT_FALSE(row("l1"));
  // The cursor moves past the skipped entry, so an ordinary later pull won't ask for it again.
  // Getting it after the mailbox is unlocked takes a cursor set back to an earlier position.
  EXPECT_EQ(kv("sync_cursor"), "2");
}

// unlock() is not called here on purpose. An answer with nothing to decrypt needs no session, and
// its nextSeq of 44 is not stored.
TEST_F(PullTest, AnEmptyFirstAnswerSucceedsWhileLockedAndStoresNothing) {
  fake_.set_routes(json::array({feed_route(0, empty_batch(44))}));
  EXPECT_EQ(qs::to_json(pull()).dump(), R"({"changes":0,"tombstones":0})");
  EXPECT_FALSE(kv("sync_cursor"));
  // With entries to apply, the missing session is "locked" and nothing is written.
  const std::string blob = key().encrypt(R"({"subject":"x"})");
  fake_.set_routes(json::array({feed_route(0, batch(json::array({change("a", "inbox", "acct", blob)}), json::array(), 4))}));
  EXPECT_EQ(error_of([&] { pull(); }), "locked");
  EXPECT_FALSE(row("a"));
  EXPECT_FALSE(kv("sync_cursor"));
}

TEST_F(PullTest, ShareChangesRefreshTheKeysBeforeTheBatchApplies) {
  unlock();
  const std::string blob = key().encrypt(R"({"subject":"shared"})");
  // The first batch has a message and a share change, the second has only a share change. The
  // second shows that shares alone keep an answer from counting as empty: its cursor is stored and
  // the pull goes on to 4.
  fake_.set_routes(json::array({
      feed_route(0, batch(json::array({change("s1", "inbox", "acct", blob)}), json::array(), 3,
                          json::array({{{"shareId", "sh"}, {"change", "added"}}}))),
      feed_route(3, batch(json::array(), json::array(), 4, json::array({{{"shareId", "sh"}, {"change", "rotated"}}}))),
      feed_route(4, empty_batch(4)),
  }));
  std::vector<std::string> seen;  // what the store held when each refresh ran
  qs::PullOptions opts;
  opts.refresh = [&](net::HttpClient&, const std::string& base, crypto::CryptoState& c,
                     store::StoreState& s) -> std::optional<std::string> {
    EXPECT_EQ(base, client_.base());
    // The pull holds no lock while the refresh runs: both can be taken here.
    std::lock_guard cl(c.mutex);
    std::lock_guard sl(s.mutex);
    // Each snapshot reads as message count, "@", cursor. "0@none" means the refresh ran before the
    // first batch was written, and "1@3" means that batch and its cursor were stored before the
    // second refresh.
    seen.push_back(std::to_string(s.db->query_int("SELECT count(*) FROM messages")) + "@" +
                   store::get_kv(*s.db, "sync_cursor").value_or("none"));
    // A returned text reports a failed refresh, nullopt a good one. Failing only the first call
    // shows that the batch is applied either way.
    return seen.size() == 1 ? std::optional<std::string>("share service down") : std::nullopt;
  };
  EXPECT_EQ(qs::to_json(pull(opts)).dump(), R"({"changes":1,"tombstones":0})");
  EXPECT_EQ(seen, (std::vector<std::string>{"0@none", "1@3"}));
  EXPECT_TRUE(row("s1"));             // applied although the first refresh failed
  EXPECT_EQ(kv("sync_cursor"), "4");  // the shares-only batch stored its nextSeq
}

// A positive cursor with no messages would hide the older part of the feed, so the pull starts
// again from 0 and leaves a mark. The mark stops it from doing so at each pull of a mailbox that
// is simply empty.
TEST_F(PullTest, HealsAPositiveCursorOverAnEmptyStoreOnce) {
  unlock();
  db([](store::Db& d) { store::set_kv(d, "sync_cursor", "57"); });
  fake_.set_routes(json::array({feed_route(0, empty_batch(0)), feed_route(57, empty_batch(57))}));
  pull();
  // The 0 comes from the heal itself, since an empty answer doesn't store its nextSeq.
  EXPECT_EQ(kv("sync_cursor"), "0");
  EXPECT_EQ(kv("cursor_heal_done"), "2025-06-15T15:06:40+00:00");
  db([](store::Db& d) { store::set_kv(d, "sync_cursor", "57"); });
  pull();  // still empty: the mark keeps the cursor
  EXPECT_EQ(kv("sync_cursor"), "57");
  db([](store::Db& d) {
    d.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES('x','acct','acct:inbox','t','','')");
  });
  // The cursor stays at 57 because the store now has a row. The same pull also removes the mark.
  pull();  // a message: the mark goes
  EXPECT_FALSE(kv("cursor_heal_done"));
  EXPECT_EQ(targets("/api/sync/"), (std::vector<std::string>{"/api/sync/changes?since=0", "/api/sync/changes?since=57",
                                                              "/api/sync/changes?since=57"}));
}

TEST_F(PullTest, UnreadableCursorsAskFromTheirValue) {
  unlock();
  fake_.set_routes(json::array({feed_route(0, empty_batch(0)), feed_route(-3, empty_batch(0))}));
  // Only "-3" is used as a number. Letters, a leading space, a lone sign and a value too large for
  // 64 bits all ask from 0, so " 5" does not become 5.
  for (const char* c : {"abc", "-3", "0", " 5", "+", "99999999999999999999"}) {
    db([&](store::Db& d) { store::set_kv(d, "sync_cursor", c); });
    pull();
  }
  EXPECT_EQ(targets("/api/sync/"),
            (std::vector<std::string>{"/api/sync/changes?since=0", "/api/sync/changes?since=-3", "/api/sync/changes?since=0",
                                      "/api/sync/changes?since=0", "/api/sync/changes?since=0", "/api/sync/changes?since=0"}));
  // None of these values counts as a positive cursor, so the heal of an empty store never starts,
  // although the store has no messages.
  EXPECT_FALSE(kv("cursor_heal_done"));
}

TEST_F(PullTest, AFeedThatDoesNotAdvanceStopsThePull) {
  unlock();
  const std::string blob = key().encrypt(R"({"subject":"again"})");
  // The first batch moves from 0 to 6 and is kept. The second has an entry but repeats nextSeq 6,
  // which would make the pull ask for the same position for ever. It fails before r2 is written.
  // An empty answer may repeat its position, as other tests here do.
  fake_.set_routes(json::array({feed_route(0, batch(json::array({change("r1", "inbox", "acct", blob)}), json::array(), 6)),
                                feed_route(6, batch(json::array({change("r2", "inbox", "acct", blob)}), json::array(), 6))}));
  EXPECT_EQ(error_of([&] { pull(); }), "sync feed did not advance past 6 (nextSeq 6)");
  EXPECT_TRUE(row("r1"));
  EXPECT_FALSE(row("r2"));
  EXPECT_EQ(kv("sync_cursor"), "6");
}

// A resync (or a mailbox that stops being locked) sets the cursor back while a request is
// out: the answer to the old position must not store its nextSeq over the reset.
TEST_F(PullTest, ACursorSetBackDuringAPassIsNotOverwritten) {
  unlock();
  // The row "x" keeps the empty-store heal from resetting the cursor, so the first request really
  // asks from 10.
  db([](store::Db& d) {
    store::set_kv(d, "sync_cursor", "10");
    d.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) VALUES('x','acct','acct:inbox','t','','')");
  });
  const std::string blob = key().encrypt(R"({"subject":"s"})");
  const json shares = json::array({{{"shareId", "sh"}, {"change", "added"}}});
  // The answer to 10 carries shares, which makes the refresh run while that answer is in hand. If
  // its 20 were stored over the reset, the next request would ask from 20 and "old" would never
  // arrive.
  fake_.set_routes(json::array({
      feed_route(10, batch(json::array({change("new", "inbox", "acct", blob)}), json::array(), 20, shares)),
      feed_route(0, batch(json::array({change("old", "inbox", "acct", blob), change("new", "inbox", "acct", blob)}),
                          json::array(), 20)),
      feed_route(20, empty_batch(20)),
  }));
  int refreshes = 0;
  qs::PullOptions opts;
  opts.refresh = [&](net::HttpClient&, const std::string&, crypto::CryptoState&,
                     store::StoreState& s) -> std::optional<std::string> {
    // What store_resync_account does, run while the pull waits.
    std::lock_guard sl(s.mutex);
    // The reset happens on the first call only. Repeating it on later calls could send the pull
    // back to the start again.
    if (++refreshes == 1) store::reset_sync_cursor(*s.db);
    return std::nullopt;
  };
  pull(opts);
  EXPECT_EQ(targets("/api/sync/"), (std::vector<std::string>{"/api/sync/changes?since=10", "/api/sync/changes?since=0",
                                                              "/api/sync/changes?since=20"}));
  EXPECT_TRUE(row("old"));
  EXPECT_TRUE(row("new"));
  EXPECT_EQ(kv("sync_cursor"), "20");
}

TEST_F(PullTest, UndecryptableOrUnreadableHeadersSkipTheirEntry) {
  unlock();
  const std::string good = key().encrypt(R"({"subject":"fine"})");
  const std::string null_subject = key().encrypt(R"({"subject":null})");
  // "bad" fails at decryption. "badjson" decrypts, but its subject is null where text is needed.
  // Both are counted and the cursor passes them, so one broken entry can't block the feed.
  fake_.set_routes(json::array({
      feed_route(0, batch(json::array({change("bad", "inbox", "acct", "not an openpgp message"),
                                       change("badjson", "inbox", "acct", null_subject), change("ok", "inbox", "acct", good)}),
                          json::array(), 2)),
      feed_route(2, empty_batch(2)),
  }));
  const int saved_stderr = ::dup(2);  // the log takes over standard error
  applog::init_in(dir_.path());
  EXPECT_EQ(qs::to_json(pull()).dump(), R"({"changes":3,"tombstones":0})");
  applog::reset_for_tests();
  ::dup2(saved_stderr, 2);
  ::close(saved_stderr);
  std::ifstream in(dir_.path() / "app.log");
  // The extra parentheses around the first iterator are needed: without them C++ reads the line as
  // the declaration of a function named log.
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("sync: skipping message bad (header decrypt failed: "), std::string::npos) << log;
  // The reader's reason quotes decrypted text, so only the fact reaches the log.
  EXPECT_NE(log.find("sync: skipping message badjson (header parse failed)\n"), std::string::npos) << log;
  EXPECT_FALSE(row("bad"));
  EXPECT_FALSE(row("badjson"));
  EXPECT_TRUE(row("ok"));
  EXPECT_EQ(kv("sync_cursor"), "2");
}

TEST_F(PullTest, ClosedStoreAndRequestFailures) {
  store_.close();
  EXPECT_EQ(error_of([&] { pull(); }), "store not open");
  // The store is checked before anything is sent, so a closed store costs no request.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
