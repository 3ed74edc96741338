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

namespace sync_test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// One throw-away GnuPG home with one account key (ed25519 primary, cv25519 subkey).
class GpgKey {
 public:
  static constexpr const char* kPass = "sync test pass";

  GpgKey() {
    char tmpl[] = "/tmp/qv-sync-gpg-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    home_ = tmpl;
    ::chmod(home_.c_str(), 0700);
    spit(home_ + "/gpg-agent.conf", "allow-loopback-pinentry\n");
    run("--quick-gen-key 'Sync Test <sync@example.org>' ed25519 sign,cert never");
    std::string out = run("--with-colons --list-keys sync@example.org");
    auto pos = out.find("\nfpr:");
    if (pos == std::string::npos) throw std::runtime_error("no fingerprint");
    std::string line = out.substr(pos + 1, out.find('\n', pos + 1) - pos - 1);
    line.pop_back();  // the trailing ":"
    fpr_ = line.substr(line.rfind(':') + 1);
    run("--quick-add-key " + fpr_ + " cv25519 encr never");
    secret_ = run("--armor --export-secret-keys " + fpr_);
  }
  ~GpgKey() {
    (void)std::system(("gpgconf --homedir " + shell_quote(home_) + " --kill gpg-agent >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  const std::string& secret() const { return secret_; }

  // The plaintext encrypted to the key by the gpg tool, armoured.
  std::string encrypt(const std::string& plaintext) const {
    const std::string in = home_ + "/plain", out = home_ + "/cipher.asc";
    spit(in, plaintext);
    run("--trust-model always --armor -r " + fpr_ + " -o " + shell_quote(out) + " -e " + shell_quote(in));
    return slurp(out);
  }

  crypto::Session unlock() const { return crypto::Session::unlock(secret_, kPass); }

 private:
  std::string run(const std::string& args) const {
    std::string cmd = "gpg --homedir " + shell_quote(home_) + " --batch --yes --pinentry-mode loopback --passphrase " +
                      shell_quote(kPass) + " " + args + " 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("gpg failed: " + args);
    return out;
  }

  std::string home_, fpr_, secret_;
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

  template <typename Fn>
  static std::string error_of(Fn&& fn) {
    try {
      fn();
    } catch (const util::Error& e) {
      return e.outer();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  store_test::TempDir dir_;
  store_test::ClockGuard clock_;
  fakes::FakeService fake_;
  net::HttpClient client_;
  crypto::CryptoState crypto_;
  store::StoreState store_;
  spool::SpoolState spool_;
};

}  // namespace sync_test
