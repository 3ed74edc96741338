// The store's core commands through the dispatcher before any opening: every store
// command answers "store not open", the fixed answers, and a locked opening.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <fstream>

#include "app/dispatcher.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "store/account_files.h"
#include "store/state.h"
#include "gpg_tool.h"
#include "store_test_util.h"
#include "util/paths.h"


namespace {

namespace fs = std::filesystem;

class InlineTasks : public app::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

constexpr const char* kPass = "correct horse battery";

class StoreCommands : public ::testing::Test {
 protected:
  StoreCommands() : registry(app::build_registry()), dispatcher(registry, services, tasks) {
    services.crypto = &crypto;
    services.store = &stores;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  }
  app::Answer call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return dispatcher.call(name, args);
  }
  void unlock() { crypto.session.emplace(crypto::Session::unlock(alice_secret(), kPass)); }
  const std::string& alice_secret() {
    if (alice_.empty()) alice_ = gpg.make_key("Alice <alice@example.org>", kPass);
    return alice_;
  }
  fs::path data_dir() const { return util::app_data_dir(); }
  store::AccountFiles files() const { return store::account_files(data_dir(), "ab"); }

  store_test::Gpg gpg;
  std::string alice_;
  store_test::TempDir home;
  crypto::CryptoState crypto;
  store::StoreState stores;
  InlineTasks tasks;
  app::Services services;
  app::Registry registry;
  app::Dispatcher dispatcher;
};

TEST_F(StoreCommands, EveryStoreCommandNeedsAnOpenStore) {
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"store_kv_get", {{"key", "k"}}},
      {"store_kv_set", {{"key", "k"}, {"value", "v"}}},
      {"store_recent_deletions", nlohmann::json::object()},
      {"store_repair", nlohmann::json::object()},
      {"store_check_integrity", nlohmann::json::object()},
      {"store_usage", nlohmann::json::object()},
  };
  for (const auto& [name, args] : calls) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value, "store not open") << name;
  }
}

TEST_F(StoreCommands, FixedAnswers) {
  auto layout = call("store_layout");
  EXPECT_TRUE(layout.ok);
  EXPECT_EQ(layout.value, "none");
  auto reorganise = call("store_reorganise", {{"username", "anyone"}});
  EXPECT_FALSE(reorganise.ok);
  EXPECT_EQ(reorganise.value, "Only the iPhone reorganises its local copy.");
}

TEST_F(StoreCommands, LockedOpeningTouchesNoFile) {
  auto a = call("store_open", {{"username", "ab"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "locked");
  EXPECT_FALSE(fs::exists(files().key_file));
  EXPECT_FALSE(fs::exists(files().db));
  EXPECT_FALSE(stores.is_open());
}

}  // namespace
