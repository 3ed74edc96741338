// The share-key refresh against the fake service, with real account keys (GnuPG-made),
// wraps made by the owner's session and a real store file.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/commands.h"
#include "app/services_root.h"
#include "applog/applog.h"
#include "crypto/session.h"
#include "crypto/share_keys.h"
#include "crypto/state.h"
#include "fakes/fake_service.h"
#include "ipc/dispatcher.h"
#include "net/http_client.h"
#include "share_keys/refresh.h"
#include "spool/spool.h"
#include "store/open.h"
#include "store/pinned_keys.h"
#include "store/state.h"
#include "store/store_test_util.h"
#include "support/gpg_home.h"
#include "syncing/pull.h"
#include "util/events.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kPass = "share refresh pass";
constexpr const char* kOddSigner = "bob smith/x";  // a user name that needs percent-encoding

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

// Alice refreshes; Bob owns the shares and makes the wraps; Carol's key is a wrong one.
class Refresh : public ::testing::Test {
 protected:
  Refresh() : client(fake.client_options()) {
    applog::init_in(dir.path());
    alice_pub = account("Alice <alice@example.org>", &alice_secret, nullptr);
    bob_pub = account("Bob <bob@example.org>", &bob_secret, &bob_fpr);
    carol_pub = account("Carol <carol@example.org>", nullptr, nullptr);
    crypto::Session bob = crypto::Session::unlock(bob_secret, kPass);
    // Folder shares signed by their owner, chat shares signed by a member with an odd name.
    for (const auto& [share, kind, signer] : {std::tuple{"s1", "folder", "bob"}, {"s2", "folder", "bob"},
                                              {"c1", "chat", kOddSigner}, {"c2", "chat", kOddSigner},
                                              {"c3", "chat", "dave"}}) {
      fpr[share] = crypto::share_keys::generate(bob, share, 1).second;
      wrapped[share] = crypto::share_keys::wrap(bob, share, 1, kind, "alice", alice_pub, signer);
      meta[share] = {kind, signer};
    }
    store.install(store::open(dir / "store.db", store_test::test_key()));
  }
  ~Refresh() override { applog::reset_for_tests(); }

  std::string account(const std::string& uid, std::string* secret, std::string* fingerprint) {
    std::string f = gpg.generate(uid, kPass);
    gpg.add_subkey(f, kPass);
    if (secret) *secret = gpg.export_secret(f, kPass);
    if (fingerprint) *fingerprint = f;
    return gpg.export_public(f);
  }
  void unlock() { crypto.session.emplace(crypto::Session::unlock(alice_secret, kPass)); }

  // A served wrap of `share`, with `signer_key` as its signer key (none: member left out).
  json served(const std::string& share, const std::optional<std::string>& signer_key = std::nullopt) {
    json w = {{"shareId", share},          {"kind", meta[share].first}, {"version", 1},
              {"wrappedPrivateKey", wrapped[share]}, {"ownerUsername", "bob"}, {"signerUsername", meta[share].second},
              {"shareFingerprint", fpr[share]}};
    if (signer_key) w["signerPublicKeyArmored"] = *signer_key;
    return w;
  }
  store::ShareWrapRow row(const std::string& share) {
    return {share, 1, meta[share].first, "bob", meta[share].second, fpr[share], wrapped[share]};
  }
  static json with(json o, const char* key, json value) {
    o[key] = std::move(value);
    return o;
  }
  static json route(const std::string& path, json answer) {
    answer["path"] = path;
    return answer;
  }
  static json list_route(const json& keys) {
    return route("/api/shares/keys", {{"body", json{{"keys", keys}}.dump()}});
  }

  util::Result<std::vector<crypto::share_keys::LoadResult>> run() {
    return share_keys::refresh(client, crypto, store, client.base());
  }
  // "share/version:ok" or "share/version:reason" per result.
  static std::vector<std::string> outcomes(const std::vector<crypto::share_keys::LoadResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs)
      out.push_back(r.share_id + "/" + std::to_string(r.version) + ":" + (r.ok ? "ok" : r.reason));
    return out;
  }
  std::vector<std::string> loaded() {
    std::vector<std::string> out;
    for (const auto& f : crypto::share_keys::fingerprints(*crypto.session)) {
      EXPECT_EQ(f.fingerprint, fpr[f.share_id]);
      out.push_back(f.share_id + "/" + std::to_string(f.version));
    }
    return out;
  }
  std::vector<std::string> cached() {
    std::vector<std::string> out;
    store.with_db([&](store::Db& db) {
      for (const auto& r : store::share_wraps(db)) {
        EXPECT_EQ(r.wrapped, wrapped[r.share_id]);
        out.push_back(r.share_id + "/" + std::to_string(r.version) + " by " + r.signer_username);
      }
    });
    return out;
  }
  void pin_bob() {
    store.with_db([&](store::Db& db) { ASSERT_TRUE(store::pin_key(db, "bob", bob_fpr, bob_pub)); });
  }
  std::vector<std::string> targets(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (std::string t = r["target"]; t.starts_with(prefix)) out.push_back(t);
    return out;
  }
  // The "share key check failed" lines of the application log, without their time stamps.
  std::vector<std::string> log_lines() {
    std::ifstream in(dir / "app.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (auto at = line.find("share key check failed"); at != std::string::npos) out.push_back(line.substr(at));
    return out;
  }

  store_test::TempDir dir;
  testing_gpg::GpgHome gpg;
  fakes::FakeService fake;
  net::HttpClient client;
  crypto::CryptoState crypto;
  store::StoreState store;
  std::string alice_secret, bob_secret, bob_fpr, alice_pub, bob_pub, carol_pub;
  std::map<std::string, std::string> fpr, wrapped;
  std::map<std::string, std::pair<std::string, std::string>> meta;  // kind, signer
};

TEST_F(Refresh, ServedListReplacesTheCacheAndTheLoadedKeys) {
  unlock();
  store.with_db([&](store::Db& db) { store::replace_share_wraps(db, {row("s2"), row("c1")}); });

  // Two wraps of one signer, only the second carrying the key: it serves for both.
  fake.set_routes(json::array({list_route(json::array({served("s1"), served("s2", bob_pub)}))}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(outcomes(*r), (std::vector<std::string>{"s1/1:ok", "s2/1:ok"}));
  EXPECT_EQ(loaded(), (std::vector<std::string>{"s1/1", "s2/1"}));
  EXPECT_EQ(cached(), (std::vector<std::string>{"s1/1 by bob", "s2/1 by bob"}));
  EXPECT_TRUE(targets("/api/keys/").empty());
  EXPECT_EQ(targets("/api/shares/keys"), std::vector<std::string>{"/api/shares/keys"});
  store.with_db([&](store::Db& db) { EXPECT_EQ(store::pinned_key(db, "bob"), bob_pub); });

  // The next list drops s1 from the session and the cache; an empty list empties both.
  fake.set_routes(json::array({list_route(json::array({served("s2")}))}));
  r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(loaded(), std::vector<std::string>{"s2/1"});
  EXPECT_EQ(cached(), std::vector<std::string>{"s2/1 by bob"});

  fake.set_routes(json::array({list_route(json::array())}));
  r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(loaded().empty());
  EXPECT_TRUE(cached().empty());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Refresh, NoUsableAnswerLoadsTheCachedWraps) {
  unlock();
  pin_bob();
  // s1 and s2 by the pinned owner; c1 by a member with no pin, whose key is never fetched
  // while the list was not served.
  store.with_db([&](store::Db& db) { store::replace_share_wraps(db, {row("s2"), row("c1"), row("s1")}); });
  json no_version = served("s1", bob_pub);
  no_version.erase("version");
  const std::vector<std::pair<std::string, std::string>> unusable_base_cases = {
      {"refused host", "https://files.example.org"},
      {"plain http", "http://api.quorvelle.com"},
  };
  const std::vector<std::pair<std::string, json>> cases = {
      {"status 500", route("/api/shares/keys", {{"status", 500}, {"body", "{\"keys\":[]}"}})},
      {"status 201", route("/api/shares/keys", {{"status", 201}, {"body", "{\"keys\":[]}"}})},
      {"no route (404)", json::object({{"path", "/elsewhere"}})},
      {"dropped connection", route("/api/shares/keys", {{"dropConnection", true}})},
      {"not JSON", route("/api/shares/keys", {{"body", "<html>"}})},
      {"keys not a list", route("/api/shares/keys", {{"body", "{\"keys\":{}}"}})},
      {"no keys member", route("/api/shares/keys", {{"body", "{\"wraps\":[]}"}})},
      {"a wrap without version", list_route(json::array({served("s2", bob_pub), no_version}))},
      {"a null required member", list_route(json::array({with(served("s1"), "kind", nullptr)}))},
      {"a signer key of the wrong type", list_route(json::array({with(served("s1"), "signerPublicKeyArmored", 7)}))},
      {"negative version", list_route(json::array({with(served("s1"), "version", -1)}))},
  };
  auto expect_cached_load = [&](const std::string& what, const std::string& base) {
    // Emptied first, so the cached load visibly fills the session again.
    crypto.session->loaded_share_keys.clear();
    auto r = share_keys::refresh(client, crypto, store, base);
    ASSERT_TRUE(r) << what << ": " << r.error().outer();
    EXPECT_EQ(outcomes(*r), (std::vector<std::string>{"c1/1:signer_key_unknown", "s1/1:ok", "s2/1:ok"})) << what;
    EXPECT_EQ(loaded(), (std::vector<std::string>{"s1/1", "s2/1"})) << what;
    EXPECT_EQ(cached(), (std::vector<std::string>{"c1/1 by bob smith/x", "s1/1 by bob", "s2/1 by bob"})) << what;
    EXPECT_TRUE(targets("/api/keys/").empty()) << what;
  };
  for (const auto& [what, answer] : cases) {
    fake.set_routes(json::array({answer}));
    expect_cached_load(what, client.base());
  }
  const auto sent = fake.requests().size();
  for (const auto& [what, base] : unusable_base_cases) expect_cached_load(what, base);
  EXPECT_EQ(fake.requests().size(), sent);  // refused URLs never leave the client
}


TEST_F(Refresh, SignerKeysPinnedFirstThenServedThenFetchedOnce) {
  unlock();
  pin_bob();
  // Bob is pinned, so the wrong key served for him is ignored; the chat member has neither
  // a pin nor a served key and is fetched once, under a percent-encoded path segment.
  fake.set_routes(json::array({list_route(json::array({served("s1", carol_pub), served("c1"), served("c2")})),
                               route("/api/keys/bob%20smith%2Fx/public", {{"body", json{{"publicKeyArmored", bob_pub}}.dump()}})}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(outcomes(*r), (std::vector<std::string>{"s1/1:ok", "c1/1:ok", "c2/1:ok"}));
  EXPECT_EQ(targets("/api/keys/"), std::vector<std::string>{"/api/keys/bob%20smith%2Fx/public"});
  EXPECT_EQ(loaded(), (std::vector<std::string>{"s1/1", "c1/1", "c2/1"}));
  store.with_db([&](store::Db& db) { EXPECT_EQ(store::pinned_key(db, kOddSigner), bob_pub); });
}

TEST_F(Refresh, OneLogLinePerRefusedWrap) {
  unlock();
  // c1: signed by its member but served with Carol's key; c3: its member's key is not found.
  fake.set_routes(json::array({list_route(json::array({served("c1", carol_pub), served("s1", bob_pub), served("c3"),
                                                       served("s2")})),
                               route("/api/keys/dave/public", {{"status", 404}, {"body", "{}"}})}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(outcomes(*r),
            (std::vector<std::string>{"c1/1:bad_signature", "s1/1:ok", "c3/1:signer_key_unknown", "s2/1:ok"}));
  EXPECT_EQ(targets("/api/keys/"), std::vector<std::string>{"/api/keys/dave/public"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"share key check failed: share c1 v1 (bad_signature)",
                                                   "share key check failed: share c3 v1 (signer_key_unknown)"}));
  // The refused wraps are cached all the same: the cache mirrors the served list.
  EXPECT_EQ(cached().size(), 4u);
  EXPECT_EQ(share_keys::check_failed_line({"s9", 3, "bob", false, ""}), "share key check failed: share s9 v3 (unknown)");
}

TEST_F(Refresh, LockedAfterTheNetworkStepsChangesNothing) {
  store.with_db([&](store::Db& db) { store::replace_share_wraps(db, {row("s2")}); });
  fake.set_routes(json::array({list_route(json::array({served("s1"), served("c1")}))}));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "locked");
  EXPECT_EQ(targets("/api/shares/keys").size(), 1u);
  EXPECT_EQ(targets("/api/keys/").size(), 2u);  // both signers, looked up before the lock
  EXPECT_EQ(cached(), std::vector<std::string>{"s2/1 by bob"});
  store.with_db([&](store::Db& db) { EXPECT_EQ(store::pinned_key(db, "bob"), std::nullopt); });
}

TEST_F(Refresh, StoreClosed) {
  unlock();
  fake.set_routes(json::array({list_route(json::array({served("s1", bob_pub)}))}));
  ASSERT_TRUE(run());
  ASSERT_EQ(loaded(), std::vector<std::string>{"s1/1"});
  store.close();

  // Unreachable and closed: an empty list, and the session is left without share keys.
  fake.set_routes(json::array({route("/api/shares/keys", {{"status", 503}})}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(loaded().empty());

  // A served list is checked without pins: a key that came only with the wrap is not
  // trusted, so nothing loads; nothing is cached or pinned.
  fake.set_routes(json::array({list_route(json::array({served("s2", bob_pub)}))}));
  r = run();
  ASSERT_TRUE(r) << r.error().outer();
  EXPECT_EQ(outcomes(*r), std::vector<std::string>{"s2/1:signer_key_unknown"});
  EXPECT_TRUE(loaded().empty());
  store.install(store::open(dir / "store.db", store_test::test_key()));
  EXPECT_EQ(cached(), std::vector<std::string>{"s1/1 by bob"});
}

TEST_F(Refresh, StoreFailuresEndTheCallWithTheStoresMessage) {
  unlock();
  store.with_db([&](store::Db& db) { store::replace_share_wraps(db, {row("s2")}); });

  // The same wrap served twice: both load, the cache can't take the list and keeps its rows,
  // and no line is logged.
  fake.set_routes(json::array({list_route(json::array({served("s1", bob_pub), served("s1"), served("c1")}))}));
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "UNIQUE constraint failed: share_wraps.share_id, share_wraps.version");
  EXPECT_EQ(cached(), std::vector<std::string>{"s2/1 by bob"});
  EXPECT_EQ(loaded(), (std::vector<std::string>{"s1/1", "s1/1"}));
  EXPECT_TRUE(log_lines().empty());

  // An unreadable cache without a served list: its error, and the loaded keys stay.
  store.with_db([&](store::Db& db) { db.exec("DROP TABLE share_wraps"); });
  fake.set_routes(json::array({route("/api/shares/keys", {{"status", 500}})}));
  r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outer(), "no such table: share_wraps");
  EXPECT_EQ(loaded(), (std::vector<std::string>{"s1/1", "s1/1"}));
}

TEST_F(Refresh, CommandAnswersThePerWrapResults) {
  ipc::Services services;
  services.crypto = &crypto;
  services.store = &store;
  services.http = &client;
  InlineTasks tasks;
  ipc::Registry registry = app::build_registry();
  ipc::Dispatcher dispatcher(registry, services, tasks);
  fake.set_routes(json::array({list_route(json::array({served("s1", bob_pub), served("c1", carol_pub)}))}));

  auto locked = dispatcher.call("share_refresh", json::object());
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value, "locked");

  unlock();
  auto a = dispatcher.call("share_refresh", json::object());
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, json::parse(R"([
    {"shareId": "s1", "version": 1, "owner": "bob", "ok": true},
    {"shareId": "c1", "version": 1, "owner": "bob", "ok": false, "reason": "bad_signature"}])"));
}

// The composition root wires the refresh into the change-feed pull: a batch that reports
// share changes loads the served wraps before it is applied.
TEST_F(Refresh, FeedBatchWithShareChangesRefreshesThroughTheRoot) {
  util::NullEvents events;
  app::RootOptions options;
  options.http_trust_anchor_pem = fake.ca_pem();
  for (const auto& m : fake.client_options().host_map) options.http_host_map.push_back({m.host, m.port, m.local_port});
  app::ServicesRoot root{events, options};
  ipc::Services& s = root.services();
  s.crypto->session.emplace(crypto::Session::unlock(alice_secret, kPass));
  s.store->install(store::open(dir / "store.db", store_test::test_key()));
  store.close();

  auto feed = [](std::int64_t since, json body) {
    return json{{"path", "/api/sync/changes"}, {"query", "since=" + std::to_string(since)}, {"body", body.dump()}};
  };
  fake.set_routes(json::array(
      {feed(0, {{"changes", json::array()}, {"tombstones", json::array()}, {"nextSeq", 5},
                {"shares", json::array({{{"shareId", "s1"}, {"change", "rotated"}}})}}),
       feed(5, {{"changes", json::array()}, {"tombstones", json::array()}, {"nextSeq", 5}}),
       list_route(json::array({served("s1", bob_pub)}))}));
  syncing::pull(*s.http, *s.crypto, *s.store, *s.spool);

  ASSERT_EQ(crypto::share_keys::fingerprints(*s.crypto->session).size(), 1u);
  EXPECT_EQ(crypto::share_keys::fingerprints(*s.crypto->session)[0].fingerprint, fpr["s1"]);
  s.store->with_db([&](store::Db& db) { EXPECT_EQ(store::share_wraps(db).size(), 1u); });
  auto t = targets("/api/");
  EXPECT_EQ(t, (std::vector<std::string>{"/api/sync/changes?since=0", "/api/shares/keys", "/api/sync/changes?since=5"}));
}

}  // namespace
