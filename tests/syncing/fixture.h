// Shared set-up of the sync suites: a GnuPG test key (the account key the session unlocks,
// and the key header blobs are encrypted to by the gpg tool), a real store file, the three
// state objects and the fake service with a client pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "crypto/session.h"
#include "crypto/state.h"
#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "spool/spool.h"
#include "store/kv.h"
#include "store/open.h"
#include "store/state.h"
#include "store/store_test_util.h"
#include "support/gpg_home.h"
#include "support/error_of.h"

namespace sync_test {

// One throw-away GnuPG home with one account key (ed25519 primary, cv25519 subkey).
class GpgKey {
 public:
  static constexpr const char* kPass = "sync test pass";

  GpgKey() {
    fpr_ = home_.generate("Sync Test <sync@example.org>", kPass);
    home_.add_subkey(fpr_, kPass);
    secret_ = home_.export_secret(fpr_, kPass);
  }

  const std::string& secret() const { return secret_; }

  // The plaintext encrypted to the key by the gpg tool, armoured.
  std::string encrypt(const std::string& plaintext) const {
    return home_.run_ok({"--trust-model", "always", "--armor", "-r", fpr_, "-e"}, plaintext).out;
  }

  crypto::Session unlock() const { return crypto::Session::unlock(secret_, kPass); }

 private:
  testing_gpg::GpgHome home_;
  std::string fpr_, secret_;
};

inline constexpr std::int64_t kT0 = 1'750'000'000;

// A store with the service mailboxes "acct" and "locked-box" (locked), an unlocked session,
// an empty spool and the fake service.
class SyncFixture : public ::testing::Test {
 protected:
  SyncFixture() : clock_(kT0), client_(fake_.client_options()) {
    store_.install(store::open(dir_ / "store.db", store_test::test_key()));
    store_.with_db([](store::Db& db) {
      db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Work','me@example.org','quorvelle_box')");
      db.run("INSERT INTO accounts(id,label,address,kind,locked) VALUES('locked-box','Locked','l@example.org','quorvelle_box',1)");
    });
  }

  void unlock() { crypto_.session.emplace(key().unlock()); }

  static GpgKey& key() {
    static GpgKey k;  // one key per test process
    return k;
  }

  template <typename Fn>
  decltype(auto) db(Fn&& fn) {
    return store_.with_db(std::forward<Fn>(fn));
  }
  std::optional<std::string> kv(const std::string& k) {
    return db([&](store::Db& d) { return store::get_kv(d, k); });
  }
  std::int64_t count(const std::string& sql) {
    return db([&](store::Db& d) { return d.query_int(sql); });
  }

  // The recorded request targets of one path prefix, in order.
  std::vector<std::string> targets(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      std::string t = r["target"];
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }

  store_test::TempDir dir_;
  test_clock::Scope<> clock_;
  fakes::FakeService fake_;
  net::HttpClient client_;
  crypto::CryptoState crypto_;
  store::StoreState store_;
  spool::SpoolState spool_;
};

}  // namespace sync_test
