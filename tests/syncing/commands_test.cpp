// The flag of a service message on its whole road through the commands: the page's local
// update, the queued change, the push to the service, and the server's view coming back
// with the next pull.
#include <gtest/gtest.h>

#include <mutex>

#include "app/commands.h"
#include "ipc/dispatcher.h"
#include "syncing/fixture.h"

namespace {

using namespace sync_test;
using json = nlohmann::ordered_json;

// Keeps the names of emitted events in order, broadcast and targeted alike, without target or
// payload. The tests use it to show that the commands emitted nothing.
class RecordingEvents : public util::Events {
 public:
  void emit_all(std::string_view e, const json&) override {
    std::lock_guard l(mu);
    seen.emplace_back(e);
  }
  void emit_to(std::string_view, std::string_view e, const json&) override {
    std::lock_guard l(mu);
    seen.emplace_back(e);
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

class NoTasks : public ipc::TaskRunner {
 public:
  // Runs the task on the caller's thread, so its work is done before spawn returns and the tests
  // need no waiting.
  void spawn(std::function<void()> task) override { task(); }
};

class SyncCommandsTest : public SyncFixture {
 protected:
  // The services point at members of this fixture and its base, so they are valid only while the
  // fixture lives.
  SyncCommandsTest() {
    services_.crypto = &crypto_;
    services_.store = &store_;
    services_.spool = &spool_;
    services_.http = &client_;
    services_.events = &events_;
  }
  ipc::Answer call(const std::string& name, const json& args = json::object()) { return dispatcher_.call(name, args); }

  RecordingEvents events_;
  ipc::Registry registry_ = app::build_registry();
  ipc::Services services_;
  NoTasks tasks_;
  // Members are initialised in declaration order, so the registry, services and task runner it is
  // given must stay above it.
  ipc::Dispatcher dispatcher_{registry_, services_, tasks_};
};

TEST_F(SyncCommandsTest, TheFlagOfAServiceMessageEndToEnd) {
  unlock();
  // The row sets neither flag nor is_read, which leaves both to be changed by the steps below.
  db([](store::Db& d) {
    d.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) "
          "VALUES('msg-1','acct','acct:inbox','2025-06-01T10:00:00Z','ann@example.org','Hi')");
  });
  // Encrypted to the same key the session was unlocked with, so the session holds the secret
  // needed to read it.
  const std::string blob = key().encrypt(R"({"from":[{"email":"ann@example.org"}],"subject":"Hi"})");
  json feed_change = {{"id", "msg-1"},         {"folder", "inbox"},    {"mailboxId", "acct"},
                      {"isRead", true},        {"hasAttachments", false}, {"receivedAt", "2025-06-01T10:00:00Z"},
                      {"headersBlob", blob},   {"flag", "red"}};
  // The two mutation tokens differ, so the header check further down shows which one was sent. The
  // change feed is keyed by its query: since=0 gives the one change and nextSeq 31, while since=31
  // gives nothing new and the same nextSeq.
  fake_.set_routes(json::array({
      {{"path", "/api/auth/csrf-token"}, {"body", R"({"mailboxMutate":"mbx-token","filesMutate":"files-token"})"}},
      {{"method", "POST"}, {"path", "/api/mailbox/messages/msg-1/flag"}, {"body", R"({"ok":true})"}},
      {{"path", "/api/sync/changes"}, {"query", "since=0"},
       {"body", json({{"changes", json::array({feed_change})}, {"tombstones", json::array()}, {"nextSeq", 31}}).dump()}},
      {{"path", "/api/sync/changes"}, {"query", "since=31"}, {"body", R"({"changes":[],"tombstones":[],"nextSeq":31})"}},
  }));

  // 1-2: the page's local copy, then the queued change with a new operation id.
  ASSERT_TRUE(call("store_set_flag", {{"id", "msg-1"}, {"flag", "red"}}).ok);
  auto queued = call("outbox_enqueue", {{"kind", "flag"}, {"payloadJson", R"({"id":"msg-1","flag":"red"})"}});
  ASSERT_TRUE(queued.ok) << queued.value;
  const std::string op_id = queued.value;
  EXPECT_EQ(op_id.size(), 32u);

  // 3-6: the push sends it with the mailbox token and deletes the row.
  auto pushed = call("sync_push");
  ASSERT_TRUE(pushed.ok) << pushed.value;
  EXPECT_EQ(pushed.value, json::parse(R"({"pushed":1,"dropped":0,"failed":0,"lastError":null})"));
  auto reqs = fake_.requests();
  // An assertion that stops the test, because the lines below index both requests. The order
  // matters too: the token has to be fetched before the change that carries it.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "/api/auth/csrf-token");
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["target"], "/api/mailbox/messages/msg-1/flag");
  EXPECT_EQ(fakes::FakeService::body_of(reqs[1]), R"({"flag":"red"})");
  json headers = reqs[1]["headers"];
  // Headers are recorded as name and value pairs. The name must match exactly, and a missing
  // header yields "(none)", so the comparison fails with a readable value.
  auto value_of = [&](const std::string& n) {
    for (auto& h : headers)
      if (h[0] == n) return std::string(h[1]);
    return std::string("(none)");
  };
  EXPECT_EQ(value_of("X-CSRF-Token"), "mbx-token");
  EXPECT_EQ(value_of("User-Agent"), "Quorvelle-Desktop");
  EXPECT_EQ(value_of("Sec-Fetch-Site"), "same-origin");
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  EXPECT_TRUE(events_.seen.empty());

  // The server's view comes back with the next pull.
  auto pulled = call("sync_pull");
  ASSERT_TRUE(pulled.ok) << pulled.value;
  EXPECT_EQ(pulled.value, json::parse(R"({"changes":1,"tombstones":0})"));
  // The flag was already red from the local update, so is_read is the column that ties this row to
  // the feed's isRead of true.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id='msg-1' AND flag='red' AND is_read=1"), 1);
  // The stored cursor is the feed's nextSeq, kept as text.
  EXPECT_EQ(kv("sync_cursor"), "31");
  EXPECT_TRUE(events_.seen.empty());
}

// The session is not unlocked here either, so the expected text shows that the closed store is
// what gets reported when both are unavailable.
TEST_F(SyncCommandsTest, ClosedStoreAndLockedSession) {
  store_.close();
  auto push = call("sync_push");
  EXPECT_FALSE(push.ok);
  EXPECT_EQ(push.value, "store not open");
  auto pull = call("sync_pull");
  EXPECT_EQ(pull.value, "store not open");
}

}  // namespace
