// Share keys against real GnuPG: generation, wraps, the checks of loading, pinning and
// decryption with the loaded keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "crypto/share_keys.h"
#include "share_keys/gpg.h"
#include "store/db.h"
#include "store/pinned_keys.h"
#include "store/schema.h"
#include "util/error.h"
#include "support/error_of.h"

namespace {

using share_test::Gpg;

constexpr const char* kPass = "correct horse battery";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

store::Db open_store() {
  store::Db db = store::Db::open_memory();
  db.exec(store::baseline_script());
  store::apply_migrations(db);
  return db;
}

crypto::share_keys::Pins pins_of(store::Db& db) {
  return {[&db](const std::string& u) { return store::pinned_key(db, u); },
          [&db](const std::string& u, const std::string& f, const std::string& k) {
            return store::pin_key(db, u, f, k);
          }};
}

// Alice loads; Bob owns the share and makes the wraps; Carol is a third account.
class ShareKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_fpr = gpg.make_key("Alice <alice@example.org>", kPass);
    bob_fpr = gpg.make_key("Bob <bob@example.org>", kPass);
    carol_fpr = gpg.make_key("Carol <carol@example.org>", kPass);
    alice_pub = gpg.public_key(alice_fpr);
    bob_pub = gpg.public_key(bob_fpr);
    carol_pub = gpg.public_key(carol_fpr);
  }
  crypto::Session session(const std::string& fpr) { return crypto::Session::unlock(gpg.secret_key(fpr, kPass), kPass); }

  crypto::share_keys::WrapIn wrap_in(const std::string& wrapped, const std::string& fpr, std::uint32_t version = 1) {
    crypto::share_keys::WrapIn w;
    w.share_id = "s1";
    w.version = version;
    w.kind = "folder";
    w.owner_username = "bob";
    w.signer_username = "bob";
    w.signer_public_key_armored = bob_pub;
    w.share_fingerprint = fpr;
    w.wrapped = wrapped;
    return w;
  }

  Gpg gpg;
  std::string alice_fpr, bob_fpr, carol_fpr, alice_pub, bob_pub, carol_pub;
};

TEST_F(ShareKeys, GeneratedKeyAndWrapAsGnupgSeesThem) {
  crypto::Session bob = session(bob_fpr);
  auto [pub, fpr] = crypto::share_keys::generate(bob, "s1", 1);
  EXPECT_EQ(fpr.size(), 40u);
  EXPECT_TRUE(bob.loaded_share_keys.empty());
  ASSERT_EQ(bob.generated_share_keys.size(), 1u);

  // The public certificate: one user id, Ed25519 certify+sign, one Curve25519 encryption
  // subkey, no expiry, no secret parts.
  Gpg other;
  other.import(pub);
  std::string colons = other.ok({"--with-colons", "--fixed-list-mode", "--list-keys", fpr}).out;
  std::istringstream in(colons);
  std::string line;
  std::vector<std::string> pubs, subs, uids;
  while (std::getline(in, line)) {
    if (line.rfind("pub:", 0) == 0) pubs.push_back(line);
    if (line.rfind("sub:", 0) == 0) subs.push_back(line);
    if (line.rfind("uid:", 0) == 0) uids.push_back(line);
  }
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(subs.size(), 1u);
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_NE(uids[0].find(":Quorvelle share:"), std::string::npos) << uids[0];
  auto field = [](const std::string& l, int n) {
    std::istringstream s(l);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(s, f, ':');
    return f;
  };
  EXPECT_EQ(field(pubs[0], 3), "22");  // EdDSA
  EXPECT_EQ(field(pubs[0], 6), "");    // no expiry
  EXPECT_NE(field(pubs[0], 11).find('s'), std::string::npos);
  EXPECT_NE(field(pubs[0], 11).find('c'), std::string::npos);
  EXPECT_EQ(field(subs[0], 3), "18");  // ECDH
  EXPECT_EQ(field(subs[0], 6), "");
  EXPECT_EQ(field(subs[0], 11), "e");
  EXPECT_EQ(other.run({"--list-secret-keys", fpr}).rc, 2);
  // Key flags as written: certify+sign on the primary; the library's "encrypt" usage sets
  // both encryption flags (communications and storage) on the subkey.
  share_test::spit(other.path("share.asc"), pub);
  std::string packets = other.ok({"--list-packets", other.path("share.asc")}).out;
  EXPECT_NE(packets.find("(key flags: 03)"), std::string::npos) << packets;
  EXPECT_NE(packets.find("(key flags: 0C)"), std::string::npos) << packets;

  // The wrap for Alice: gpg decrypts it with her key and verifies Bob's signature.
  std::string w = crypto::share_keys::wrap(bob, "s1", 1, "folder", "alice", alice_pub, "bob");
  EXPECT_EQ(w.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  gpg.ok({"--import"}, bob_pub);
  share_test::Run r = gpg.run({"--passphrase", kPass, "--status-fd", "2", "--decrypt"}, w);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.err.find("[GNUPG:] GOODSIG"), std::string::npos);
  EXPECT_NE(r.err.find("[GNUPG:] VALIDSIG " + [&] {
              std::string u = bob_fpr;
              for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              return u;
            }()),
            std::string::npos);
  const std::string& body = r.out;
  std::string prefix = R"({"v":1,"share":"s1","version":1,"kind":"folder","member":"alice","signer":"bob",)"
                       R"("memberFingerprint":")" + alice_fpr + R"(","shareFingerprint":")" + fpr +
                       R"(","privateKey":"-----BEGIN PGP PRIVATE KEY BLOCK-----)";
  EXPECT_EQ(body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(nlohmann::ordered_json::parse(body).dump(), body) << "compact body";
  auto j = nlohmann::ordered_json::parse(body);
  auto sk = crypto::share_keys::ShareKey::from_cert("s1", 1, j["privateKey"].get<std::string>());
  EXPECT_EQ(sk.fingerprint(), fpr);

  // Two members: same key and fingerprint, their own member fingerprints.
  std::string w2 = crypto::share_keys::wrap(bob, "s1", 1, "folder", "carol", carol_pub, "bob");
  share_test::Run r2 = gpg.run({"--passphrase", kPass, "--decrypt"}, w2);
  ASSERT_EQ(r2.rc, 0) << r2.err;
  auto j2 = nlohmann::ordered_json::parse(r2.out);
  EXPECT_EQ(j2["privateKey"], j["privateKey"]);
  EXPECT_EQ(j2["memberFingerprint"], carol_fpr);

  EXPECT_EQ(error_of([&] { crypto::share_keys::wrap(bob, "s1", 3, "folder", "alice", alice_pub, "bob"); }),
            "share key not held");
  EXPECT_EQ(error_of([&] { crypto::share_keys::wrap(bob, "s1", 1, "folder", "alice", "", "bob"); }),
            "parse member key");
}

TEST_F(ShareKeys, GenerationReplacesTheShareAndFromCertRules) {
  crypto::Session bob = session(bob_fpr);
  auto first = crypto::share_keys::generate(bob, "s1", 1);
  auto second = crypto::share_keys::generate(bob, "s1", 2);
  crypto::share_keys::generate(bob, "s2", 1);
  ASSERT_EQ(bob.generated_share_keys.size(), 2u);
  EXPECT_EQ(bob.generated_share_keys[0].version(), 2u);
  EXPECT_NE(first.second, second.second);
  EXPECT_EQ(error_of([&] { crypto::share_keys::ShareKey::from_cert("s", 1, bob_pub); }), "not a private key");
  EXPECT_EQ(error_of([&] { crypto::share_keys::ShareKey::from_cert("s", 1, gpg.secret_key(bob_fpr, kPass)); }),
            "share key has no usable decryption key");
}

// A body signed by Bob and encrypted to `to`, for the checks after decryption.
std::string sealed(const crypto::Session& bob, const nlohmann::ordered_json& body, const std::string& to) {
  std::string text = body.dump();
  return crypto::encrypt(&bob, bytes(text), false, {to}, true, false);
}

TEST_F(ShareKeys, EveryCheckInItsOrder) {
  crypto::Session bob = session(bob_fpr);
  crypto::Session alice = session(alice_fpr);
  crypto::Session carol = session(carol_fpr);
  auto [share_pub, fpr] = crypto::share_keys::generate(bob, "s1", 1);
  std::string good = crypto::share_keys::wrap(bob, "s1", 1, "folder", "alice", alice_pub, "bob");
  std::string private_key = bob.generated_share_keys[0].private_key_armored();
  auto body = [&] {
    nlohmann::ordered_json b;
    b["v"] = 1;
    b["share"] = "s1";
    b["version"] = 1;
    b["kind"] = "folder";
    b["member"] = "alice";
    b["signer"] = "bob";
    b["memberFingerprint"] = alice_fpr;
    b["shareFingerprint"] = fpr;
    b["privateKey"] = private_key;
    return b;
  };
  auto with = [&](const char* k, nlohmann::ordered_json v) {
    auto b = body();
    b[k] = std::move(v);
    return sealed(bob, b, alice_pub);
  };
  auto unsigned_wrap = crypto::encrypt(nullptr, bytes(body().dump()), false, {alice_pub}, false, false);

  struct Case {
    const char* name;
    crypto::share_keys::WrapIn w;
    const char* reason;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, crypto::share_keys::WrapIn w, const char* reason) {
    cases.push_back({name, std::move(w), reason});
  };
  {
    auto w = wrap_in(good, fpr);
    w.owner_username = "carol";
    add("signer is not the owner", w, "signer_not_owner");
    w.owner_username = "Bob";
    add("owner differs in case", w, "signer_not_owner");
  }
  {
    auto w = wrap_in(good, fpr);
    w.signer_public_key_armored.reset();
    add("no signer key and nothing pinned", w, "signer_key_unknown");
    w.signer_public_key_armored = "";
    add("empty signer key", w, "signer_key_unknown");
    w.signer_public_key_armored = "not a key";
    add("signer key text is no certificate", w, "signer_key_unknown");
  }
  add("wrap for another account",
      wrap_in(crypto::share_keys::wrap(bob, "s1", 1, "folder", "carol", carol_pub, "bob"), fpr), "unwrap_failed");
  {
    auto w = wrap_in(good, fpr);
    w.signer_public_key_armored = carol_pub;
    add("signed by another key", w, "bad_signature");
    add("unsigned", wrap_in(unsigned_wrap, fpr), "bad_signature");
  }
  add("format version 2", wrap_in(with("v", 2), fpr), "bad_wrap");
  add("body names another signer", wrap_in(with("signer", "mallory"), fpr), "bad_wrap");
  add("body names another kind", wrap_in(with("kind", "chat"), fpr), "bad_wrap");
  add("body is not JSON", wrap_in(crypto::encrypt(&bob, bytes(std::string("{\"v\":1")), false, {alice_pub}, true, false), fpr),
      "bad_wrap");
  {
    std::string dup = body().dump();
    dup.insert(1, "\"v\":1,");
    add("repeated member", wrap_in(crypto::encrypt(&bob, bytes(dup), false, {alice_pub}, true, false), fpr), "bad_wrap");
  }
  add("fractional version", wrap_in(with("version", 1.5), fpr), "bad_wrap");
  add("body names another version", wrap_in(with("version", 4), fpr, 3), "wrong_share");
  add("body names another share", wrap_in(with("share", "s9"), fpr), "wrong_share");
  add("addressed to another key", wrap_in(with("memberFingerprint", carol_fpr), fpr), "not_for_this_key");
  add("private key without secrets", wrap_in(with("privateKey", share_pub), fpr), "bad_wrap");
  add("body fingerprint differs", wrap_in(with("shareFingerprint", carol_fpr), fpr), "fingerprint_mismatch");
  {
    std::string upper = fpr;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    add("metadata fingerprint in upper case", wrap_in(good, upper), "fingerprint_mismatch");
    add("metadata fingerprint empty", wrap_in(good, ""), "fingerprint_mismatch");
  }
  add("member names someone else", wrap_in(with("member", "zoe"), fpr), "");
  add("good", wrap_in(good, fpr), "");
  {
    auto w = wrap_in(crypto::share_keys::wrap(bob, "s1", 1, "chat", "alice", alice_pub, "bob"), fpr);
    w.kind = "chat";
    w.owner_username = "carol";
    add("chat wraps may come from any member", w, "");
  }

  store::Db db = open_store();
  auto pins = pins_of(db);
  std::vector<crypto::share_keys::WrapIn> all;
  for (const auto& c : cases) {
    auto r = crypto::share_keys::check(alice, c.w, &pins);
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.key.has_value(), std::string(c.reason).empty()) << c.name;
    all.push_back(c.w);
  }

  // A whole load: one result per wrap in order; exactly the accepted keys are loaded.
  store::Db fresh = open_store();
  auto fresh_pins = pins_of(fresh);
  auto results = crypto::share_keys::load(alice, all, &fresh_pins);
  ASSERT_EQ(results.size(), cases.size());
  std::size_t ok = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].reason, cases[i].reason) << cases[i].name;
    EXPECT_EQ(results[i].owner, cases[i].w.owner_username);
    ok += results[i].ok;
  }
  EXPECT_EQ(alice.loaded_share_keys.size(), ok);
  EXPECT_EQ(crypto::share_keys::fingerprints(alice).size(), ok);
  (void)carol;
}

TEST_F(ShareKeys, PinOnFirstUseThenChangedKeyRefused) {
  store::Db db = open_store();
  auto pins = pins_of(db);
  crypto::Session bob = session(bob_fpr);
  crypto::Session alice = session(alice_fpr);
  auto [pub, fpr] = crypto::share_keys::generate(bob, "s1", 1);
  std::string good = crypto::share_keys::wrap(bob, "s1", 1, "folder", "alice", alice_pub, "bob");

  // A wrap that fails after the signature check still pins its signer.
  auto w = wrap_in(good, fpr, 2);
  EXPECT_EQ(crypto::share_keys::check(alice, w, &pins).reason, "wrong_share");
  EXPECT_EQ(store::pinned_key(db, "bob"), bob_pub);
  EXPECT_EQ(db.query_opt_text("SELECT fingerprint FROM pinned_keys WHERE username='bob'"), bob_fpr);

  // With the store, a wrap without a signer key uses the pinned one.
  auto w2 = wrap_in(good, fpr);
  w2.signer_public_key_armored.reset();
  EXPECT_EQ(crypto::share_keys::check(alice, w2, &pins).reason, "");

  // Another key calling itself "bob", with a wrap that verifies with it: refused.
  std::string mallory_fpr = gpg.make_key("Mallory <mallory@example.org>", kPass);
  crypto::Session mallory = session(mallory_fpr);
  auto [mpub, mfpr] = crypto::share_keys::generate(mallory, "s1", 1);
  auto w3 = wrap_in(crypto::share_keys::wrap(mallory, "s1", 1, "folder", "alice", alice_pub, "bob"), mfpr);
  w3.signer_public_key_armored = gpg.public_key(mallory_fpr);
  EXPECT_EQ(crypto::share_keys::check(alice, w3, &pins).reason, "signer_key_changed");
  EXPECT_EQ(store::pinned_key(db, "bob"), bob_pub);
  // Without a store nothing can be pinned or checked: refused, even with the key given.
  EXPECT_EQ(crypto::share_keys::check(alice, wrap_in(good, fpr), nullptr).reason, "signer_key_unknown");
  auto other_owner = wrap_in(good, fpr);
  other_owner.owner_username = "carol";
  EXPECT_EQ(crypto::share_keys::check(alice, other_owner, nullptr).reason, "signer_not_owner");

  // A failing pin store counts as a changed key; a failing lookup as no key.
  crypto::share_keys::Pins broken{
      [](const std::string&) -> std::optional<std::string> { throw util::Error("disk I/O error"); },
      [](const std::string&, const std::string&, const std::string&) -> bool { throw util::Error("disk I/O error"); }};
  EXPECT_EQ(crypto::share_keys::check(alice, wrap_in(good, fpr), &broken).reason, "signer_key_changed");
  EXPECT_EQ(crypto::share_keys::check(alice, w2, &broken).reason, "signer_key_unknown");
}

TEST_F(ShareKeys, LoadedKeysDecryptAndReplaceEachOther) {
  store::Db db = open_store();
  auto pins = pins_of(db);
  crypto::Session bob = session(bob_fpr);
  crypto::Session alice = session(alice_fpr);
  auto [pub1, fpr1] = crypto::share_keys::generate(bob, "s1", 1);
  std::string w1 = crypto::share_keys::wrap(bob, "s1", 1, "folder", "alice", alice_pub, "bob");
  auto [pub2, fpr2] = crypto::share_keys::generate(bob, "s1", 2);
  std::string w2 = crypto::share_keys::wrap(bob, "s1", 2, "folder", "alice", alice_pub, "bob");
  auto [pub3, fpr3] = crypto::share_keys::generate(bob, "s2", 1);
  std::string w3 = crypto::share_keys::wrap(bob, "s2", 1, "folder", "alice", alice_pub, "bob");
  std::string own = crypto::share_keys::wrap(bob, "s2", 1, "folder", "bob", bob_pub, "bob");

  auto r = crypto::share_keys::load(alice, {wrap_in(w1, fpr1), wrap_in(w2, fpr2, 2)}, &pins);
  ASSERT_TRUE(r[0].ok && r[1].ok) << r[0].reason << r[1].reason;
  auto f = crypto::share_keys::fingerprints(alice);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].fingerprint, fpr1);
  EXPECT_EQ(f[1].version, 2u);
  EXPECT_EQ(crypto::share_keys::served_key_matches(alice, "s1", pub1), true);
  EXPECT_EQ(crypto::share_keys::served_key_matches(alice, "s1", pub3), false);
  EXPECT_EQ(crypto::share_keys::served_key_matches(alice, "s1", "junk"), false);
  EXPECT_EQ(crypto::share_keys::served_key_matches(alice, "s2", "junk"), std::nullopt);

  // gpg encrypts to the share key; the loaded key opens it.
  Gpg other;
  other.import(pub2);
  share_test::Run enc = other.ok({"--trust-model", "always", "--armor", "--encrypt", "-r", fpr2}, "for the whole share\n");
  auto plain = crypto::share_keys::decrypt_with_loaded(alice, bytes(enc.out));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->view(), "for the whole share\n");
  share_test::Run enc3 = [&] {
    other.import(pub3);
    return other.ok({"--trust-model", "always", "--armor", "--encrypt", "-r", fpr3}, "x");
  }();
  EXPECT_FALSE(crypto::share_keys::decrypt_with_loaded(alice, bytes(enc3.out)).has_value());

  // Bob's own wrap moves his generated key of s2 to the loaded list.
  auto w = wrap_in(own, fpr3);
  w.share_id = "s2";
  ASSERT_EQ(bob.generated_share_keys.size(), 2u);
  auto rb = crypto::share_keys::load(bob, {w}, &pins);
  ASSERT_TRUE(rb[0].ok) << rb[0].reason;
  ASSERT_EQ(bob.generated_share_keys.size(), 1u);
  EXPECT_EQ(bob.generated_share_keys[0].share_id(), "s1");
  ASSERT_EQ(bob.loaded_share_keys.size(), 1u);
  // The loaded entry is used for wrapping before the generated one.
  EXPECT_NO_THROW(crypto::share_keys::wrap(bob, "s2", 1, "folder", "alice", alice_pub, "bob"));

  // A later load keeps only its own keys; an empty load empties the list.
  auto w3in = wrap_in(w3, fpr3);
  w3in.share_id = "s2";
  crypto::share_keys::load(alice, {w3in}, &pins);
  ASSERT_EQ(crypto::share_keys::fingerprints(alice).size(), 1u);
  EXPECT_EQ(crypto::share_keys::fingerprints(alice)[0].share_id, "s2");
  EXPECT_TRUE(crypto::share_keys::load(alice, {}, &pins).empty());
  EXPECT_TRUE(alice.loaded_share_keys.empty());
}

}  // namespace
