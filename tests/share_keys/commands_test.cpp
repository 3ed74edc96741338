// The share-key and signing commands through the dispatcher.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "crypto/session.h"
#include "crypto/share_keys.h"
#include "crypto/signatures.h"
#include "crypto/state.h"
#include "ipc/dispatcher.h"
#include "share_keys/gpg.h"
#include "store/db.h"
#include "store/pinned_keys.h"
#include "store/schema.h"
#include "store/state.h"

namespace {

constexpr const char* kPass = "correct horse battery";

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

class ShareCommands : public ::testing::Test {
 protected:
  ShareCommands() : registry(app::build_registry()), dispatcher(registry, services, tasks) {
    services.crypto = &crypto;
    services.store = &stores;
  }
  ipc::Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return dispatcher.call(name, args);
  }
  void unlock_alice() {
    alice_fpr = gpg.make_key("Alice <alice@example.org>", kPass);
    crypto.session.emplace(crypto::Session::unlock(gpg.secret_key(alice_fpr, kPass), kPass));
  }

  share_test::Gpg gpg;
  std::string alice_fpr;
  crypto::CryptoState crypto;
  store::StoreState stores;
  InlineTasks tasks;
  ipc::Services services;
  ipc::Registry registry;
  ipc::Dispatcher dispatcher;
};

TEST_F(ShareCommands, LockedAnswers) {
  const std::pair<const char*, nlohmann::ordered_json> calls[] = {
      {"share_generate_key", {{"shareId", "s1"}, {"version", 2}}},
      {"share_fingerprints", nlohmann::ordered_json::object()},
      {"share_wrap",
       {{"shareId", "s1"}, {"version", 1}, {"kind", "folder"}, {"member", "a"}, {"memberPublicKeyArmored", ""},
        {"signer", "b"}}},
      {"share_load", {{"wraps", nlohmann::ordered_json::array()}}},
      {"crypto_sign_detached", {{"content", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "locked") << name;
  }
}

TEST_F(ShareCommands, GenerateWrapLoadAndSign) {
  unlock_alice();
  std::string alice_pub = gpg.public_key(alice_fpr);
  auto gen = call("share_generate_key", {{"shareId", "s1"}, {"version", 1}});
  ASSERT_TRUE(gen.ok) << gen.value;
  std::string fpr = gen.value["fingerprint"];
  EXPECT_EQ(call("share_fingerprints").value, nlohmann::ordered_json::array());

  auto w = call("share_wrap", {{"shareId", "s1"}, {"version", 1}, {"kind", "folder"}, {"member", "alice"},
                               {"memberPublicKeyArmored", alice_pub}, {"signer", "alice"}});
  ASSERT_TRUE(w.ok) << w.value;
  EXPECT_EQ(call("share_wrap", {{"shareId", "s1"}, {"version", 1}, {"kind", "folder"}, {"member", "alice"},
                                {"memberPublicKeyArmored", ""}, {"signer", "alice"}})
                .value,
            "parse member key");

  nlohmann::ordered_json wrap = {{"shareId", "s1"}, {"version", 1}, {"kind", "folder"}, {"ownerUsername", "alice"},
                         {"signerUsername", "alice"}, {"shareFingerprint", fpr}, {"wrapped", w.value}};
  // Store closed: the signer is unknown, also with a key given beside the wrap.
  for (bool with_key : {false, true}) {
    if (with_key) wrap["signerPublicKeyArmored"] = alice_pub;
    auto r = call("share_load", {{"wraps", {wrap}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nlohmann::ordered_json::parse(
                           R"([{"shareId":"s1","version":1,"owner":"alice","ok":false,"reason":"signer_key_unknown"}])"));
  }
  ipc::Answer r;

  // Store open: the given key is pinned, the wrap accepted; later loads use the pin.
  store::Db db = store::Db::open_memory();
  db.exec(store::baseline_script());
  store::apply_migrations(db);
  stores.install(std::move(db));
  wrap["signerPublicKeyArmored"] = alice_pub;
  r = call("share_load", {{"wraps", {wrap}}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nlohmann::ordered_json::parse(R"([{"shareId":"s1","version":1,"owner":"alice","ok":true}])"));
  EXPECT_EQ(stores.with_db([](store::Db& d) { return store::pinned_key(d, "alice"); }), alice_pub);
  wrap.erase("signerPublicKeyArmored");
  wrap["signerPublicKeyArmored"] = nullptr;
  r = call("share_load", {{"wraps", {wrap, wrap}}});
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_TRUE(r.value[1]["ok"]);
  auto f = call("share_fingerprints");
  EXPECT_EQ(f.value, nlohmann::ordered_json::parse(R"([{"shareId":"s1","version":1,"fingerprint":")" + fpr +
                                           R"("},{"shareId":"s1","version":1,"fingerprint":")" + fpr + R"("}])"));
  EXPECT_TRUE(crypto.session->generated_share_keys.empty());

  // A malformed wrap fails the call at decoding and changes nothing.
  auto bad = call("share_load", {{"wraps", {{{"shareId", "s1"}}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(crypto.session->loaded_share_keys.size(), 2u);

  auto sig = call("crypto_sign_detached", {{"content", "hello\n"}});
  ASSERT_TRUE(sig.ok) << sig.value;
  EXPECT_TRUE(crypto::verify_detached(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("hello\r\n"), 7),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sig.value.get<std::string>().data()),
                                    sig.value.get<std::string>().size()),
      {alice_pub}));
}

}  // namespace
