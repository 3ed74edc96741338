// Shared pieces of the account key suites: the dispatcher over real state objects with
// the data home in a fresh temporary folder, a recording events sink, and one key made by
// our own generation (made once per test process, on first use).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "crypto/keygen.h"
#include "crypto/state.h"
#include "ipc/dispatcher.h"
#include "store/account_files.h"
#include "store/state.h"
#include "support/gpg_home.h"
#include "util/events.h"
#include "util/paths.h"

namespace account_keys_test {

inline constexpr const char* kPass = "correct horse battery";

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

class RecordingEvents : public util::Events {
 public:
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    sent.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) override {
    sent.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
};

// A key of ours for "Ann <ann@example.org>" with kPass; generated once per process.
inline const crypto::GeneratedKey& ann_key() {
  static const crypto::GeneratedKey key = crypto::generate_key("Ann <ann@example.org>", kPass);
  return key;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Commands : public ::testing::Test {
 protected:
  Commands() : registry(app::build_registry()), dispatcher(registry, services, tasks, &tasks) {
    services.crypto = &crypto;
    services.store = &stores;
    services.events = &events;
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  ~Commands() override { std::filesystem::remove_all(home); }

  ipc::Answer call(const std::string& name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    return dispatcher.call(name, args);
  }
  // The error text of a call that must fail.
  std::string error_of(const std::string& name, nlohmann::ordered_json args) {
    auto a = call(name, std::move(args));
    EXPECT_FALSE(a.ok) << name << " answered " << a.value.dump();
    return a.ok ? "" : a.value.get<std::string>();
  }
  void unlock_ann() { crypto.session.emplace(crypto::Session::unlock(ann_key().private_key_armored, kPass)); }

  std::filesystem::path data_dir() const { return util::app_data_dir(); }
  store::AccountFiles files(const std::string& user) const { return store::account_files(data_dir(), user); }

  std::string home = testing_gpg::make_temp_dir("qv-account-keys");
  crypto::CryptoState crypto;
  store::StoreState stores;
  RecordingEvents events;
  InlineTasks tasks;
  ipc::Services services;
  ipc::Registry registry;
  ipc::Dispatcher dispatcher;
};

}  // namespace account_keys_test
