// A store fixture driving the dispatcher with a real key session made from a GnuPG key,
// the data home in a fresh temporary folder.
#pragma once

#include <gmock/gmock.h>
#include <stdlib.h>

#include <filesystem>

#include "app/commands.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "gpg_tool.h"
#include "ipc/dispatcher.h"
#include "store/account_files.h"
#include "store/state.h"
#include "store_test_util.h"
#include "util/paths.h"

namespace store_test {

// Lets a test call commands by name and look at the state they work on. The fixture's constructor
// points services at its own crypto and stores, so commands and test share both. No session exists
// until unlock() makes one from alice_secret(). Spawned tasks run inside spawn(), on the caller's
// thread.
class InlineTasks : public ipc::TaskRunner {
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
  ipc::Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return dispatcher.call(name, args);
  }
  void unlock() { crypto.session.emplace(crypto::Session::unlock(alice_secret(), kPass)); }
  const std::string& alice_secret() {
    // Made on first use and kept, so tests that never unlock skip the key making.
    if (alice_.empty()) alice_ = gpg.make_key("Alice <alice@example.org>", kPass);
    return alice_;
  }
  std::filesystem::path data_dir() const { return util::app_data_dir(); }
  store::AccountFiles files() const { return store::account_files(data_dir(), "ab"); }

  store_test::Gpg gpg;
  std::string alice_;
  store_test::TempDir home;
  crypto::CryptoState crypto;
  store::StoreState stores;
  InlineTasks tasks;
  ipc::Services services;
  ipc::Registry registry;
  // Declared last: members are built in declaration order, and the constructor passes it registry,
  // services and tasks.
  ipc::Dispatcher dispatcher;
};

}  // namespace store_test
