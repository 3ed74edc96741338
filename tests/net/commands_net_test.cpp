// The service-client commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "crypto/state.h"
#include "drive/mod.h"
#include "fakes/fake_service.h"
#include "ipc/dispatcher.h"
#include "net/http_client.h"
#include "spool/spool.h"
#include "store/kv.h"
#include "store/state.h"
#include "util/base64.h"

namespace {

using json = nlohmann::ordered_json;

// Runs each task on the calling thread before spawn returns, so a test can check the outcome
// straight after a call without waiting or locking.
struct InlineTasks : ipc::TaskRunner {
  void spawn(std::function<void()> task) override { task(); }
};

// Keeps broadcast events in the order they were sent, name with payload. Events for a single
// target are dropped, so a test that reads seen learns nothing about them.
struct RecordingEvents : util::Events {
  std::vector<std::pair<std::string, json>> seen;
  void emit_all(std::string_view e, const json& p) override { seen.emplace_back(std::string(e), p); }
  void emit_to(std::string_view, std::string_view, const json&) override {}
};

// Wires the real command registry, dispatcher and client to a fake service. The order of the
// members matters: client takes its options from fake, and dispatcher is built from registry,
// services and tasks, so those must come first. The pointers in services are filled in by the
// constructor body, after dispatcher has been built with it.
class NetCommands : public ::testing::Test {
 protected:
  fakes::FakeService fake;
  net::HttpClient client{fake.client_options()};
  store::StoreState store;
  crypto::CryptoState crypto;
  drive::DriveState drive;
  spool::SpoolState spool;
  RecordingEvents events;
  ipc::Services services;
  ipc::Registry registry = app::build_registry();
  InlineTasks tasks;
  ipc::Dispatcher dispatcher{registry, services, tasks};

  NetCommands() {
    services.http = &client;
    services.store = &store;
    services.crypto = &crypto;
    services.drive = &drive;
    services.spool = &spool;
    services.events = &events;
  }
  // Goes through the dispatcher by command name, as a page would. When ok is false, value holds
  // the error text, which is why the assertions print it.
  ipc::Answer call(const std::string& name, const json& args = json::object()) {
    return dispatcher.call(name, args);
  }
  // Puts an in-memory database into the store. The kv table is made by hand and before install,
  // because db is moved away there.
  void open_store() {
    auto db = store::Db::open_memory();
    db.exec("CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    store.install(std::move(db));
  }
  // Gets the cookie through the http_request command itself, so it lands in client as in a real
  // sign-in. The routes set here replace what the fake had; the "/" prefix entry answers any other
  // path. A failed ASSERT leaves only this helper, not the test that called it.
  void login() {
    fake.set_routes(json::array({{{"path", "/api/login"},
                                  {"headers", json::array({json::array({"Set-Cookie", "sid=s1; Path=/; Secure"})})}},
                                 {{"pathPrefix", "/"}}}));
    auto a = call("http_request", {{"req", {{"method", "POST"}, {"url", "https://api.quorvelle.com/api/login"},
                                            {"headers", json::array()}}}});
    ASSERT_TRUE(a.ok) << a.value;
  }
};

TEST_F(NetCommands, SetBase) {
  EXPECT_TRUE(call("net_set_base", {{"base", "https://eu.api.quorvelle.com/"}}).ok);
  EXPECT_EQ(client.base(), "https://eu.api.quorvelle.com/");
  // The refused address must leave the base as it was, so the earlier one is checked again at the
  // end.
  auto a = call("net_set_base", {{"base", "https://evil.example"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "refusing request to unknown host: Some(\"evil.example\")");
  EXPECT_EQ(client.base(), "https://eu.api.quorvelle.com/");
}

TEST_F(NetCommands, PersistSessionWritesTheKvRow) {
  login();
  // Being signed in is not enough: with no database installed the command fails, and the same call
  // succeeds once open_store has run.
  auto a = call("persist_session");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "store not open");
  open_store();
  a = call("persist_session");
  ASSERT_TRUE(a.ok) << a.value;
  auto row = store.with_db([](store::Db& db) { return store::get_kv(db, "session"); });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, client.export_cookies());
  EXPECT_NE(row->find("sid=s1"), std::string::npos);
}

TEST_F(NetCommands, SignOutClosesEverythingAndAnnouncesTheLock) {
  login();
  open_store();
  auto a = call("sign_out");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_FALSE(store.is_open());
  EXPECT_FALSE(crypto.is_unlocked());
  EXPECT_FALSE(client.has_cookies());
  ASSERT_FALSE(events.seen.empty());
  // Looks at the last event only, so others may come before it; the payload true means locked.
  EXPECT_EQ(events.seen.back(), (std::pair<std::string, json>("quorvelle://lock-state", true)));
  // Nothing open at all: still null and the event.
  events.seen.clear();
  EXPECT_TRUE(call("sign_out").ok);
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().first, "quorvelle://lock-state");
}

TEST_F(NetCommands, HttpRequestAnswersTheResponseRecord) {
  fake.set_routes(json::array({{{"path", "/api/x"}, {"status", 201}, {"body", "made"},
                                {"headers", json::array({json::array({"X-Id", "7"})})}}}));
  // Both body forms are given on purpose: bodyB64 wins over body, and the unknown field extra does
  // not make the arguments fail.
  auto a = call("http_request", {{"req",
                                  {{"method", "PUT"},
                                   {"url", "https://api.quorvelle.com/api/x"},
                                   {"headers", json::array({json::array({"Content-Type", "application/octet-stream"})})},
                                   {"body", "ignored"},
                                   {"bodyB64", util::b64_encode(std::string("bin"))},
                                   {"extra", 1}}}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["status"], 201);
  EXPECT_EQ(a.value["body"], "made");
  bool has_id = false;
  // The name sent as X-Id comes back in lower case. The loop searches the whole list because other
  // headers may stand beside it.
  for (const auto& h : a.value["headers"]) has_id |= h == json::array({"x-id", "7"});
  EXPECT_TRUE(has_id);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(fakes::FakeService::body_of(reqs[0]), "bin");
}

TEST_F(NetCommands, UndecodableArgumentsSendNothing) {
  auto a = call("http_request", {{"req", {{"url", "https://api.quorvelle.com/"}, {"headers", json::array()}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "invalid args `req` for command `http_request`: missing field `method`");
  // The file entry has three elements where four are needed; the base64 content is missing.
  a = call("http_request_multipart",
           {{"req", {{"method", "POST"}, {"url", "https://api.quorvelle.com/u"}, {"headers", json::array()},
                     {"fields", json::array()}, {"files", json::array({json::array({"f", "a", "text/plain"})})}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("invalid length 3"), std::string::npos) << a.value;
  // The line break inside the base64 text is byte 10 at offset 2, after "aG"; it is reported, not
  // skipped.
  a = call("http_request", {{"req", {{"method", "GET"}, {"url", "https://api.quorvelle.com/"},
                                     {"headers", json::array()}, {"bodyB64", "aG\nk="}}}});
  EXPECT_EQ(a.value, "bad body base64: Invalid symbol 10, offset 2.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(NetCommands, MultipartFilePartsAsArrays) {
  fake.set_routes(json::array({{{"path", "/api/u"}}}));
  // Here req is an array, its values matched by position: method, url, headers, fields, files.
  // Each file is name, file name, type and base64 content.
  auto a = call("http_request_multipart",
                {{"req", json::array({"POST", "https://api.quorvelle.com/api/u", json::array(),
                                      json::array({json::array({"k", "v"})}),
                                      json::array({json::array({"f", "a.txt", "text/plain", "aGk="})})})}});
  ASSERT_TRUE(a.ok) << a.value;
  auto body = fakes::FakeService::body_of(fake.requests().at(0));
  EXPECT_LT(body.find("name=\"k\""), body.find("name=\"f\"; filename=\"a.txt\""));
}

TEST_F(NetCommands, UpdateManifest) {
  // The first route serves one request and is then used up, so the second fetch falls through to
  // the 404. The body comes back as text, not as parsed JSON.
  fake.set_routes(json::array({{{"path", "/desktop-version.json"}, {"body", "{\"version\":\"2027.1\"}"}, {"times", 1}},
                               {{"path", "/desktop-version.json"}, {"status", 404}}}));
  auto a = call("fetch_update_manifest");
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, "{\"version\":\"2027.1\"}");
  a = call("fetch_update_manifest");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "manifest fetch failed: 404 Not Found");
}

}  // namespace
