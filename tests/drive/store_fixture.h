// The store-backed drive backend over real peers: a SQLCipher store file with its blob
// folder, a real account key (made once per process), share keys loaded into the session,
// optionally the fake service, and a recording events sink.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/session.h"
#include "crypto/share_keys.h"
#include "crypto/state.h"
#include "drive/store_backend.h"
#include "fakes/fake_service.h"
#include "files/fixture.h"
#include "spool/spool.h"
#include "store/kv.h"
#include "support/fake_service_suite.h"
#include "util/events.h"

namespace drive_store_test {

using Json = nlohmann::ordered_json;
inline constexpr const char* kPass = "drive pass phrase";

inline const crypto::GeneratedKey& account_key() {
  static const crypto::GeneratedKey key = crypto::generate_key("Dee <dee@example.org>", kPass);
  return key;
}

class RecordingEvents : public util::Events {
 public:
  struct Sent {
    std::string to;  // "*" for every window
    std::string event;
    Json payload;
  };
  void emit_all(std::string_view event, const Json& payload) override {
    std::lock_guard l(mu);
    sent.push_back({"*", std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    std::lock_guard l(mu);
    sent.push_back({std::string(label), std::string(event), payload});
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

class BackendTest : public files_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    unlock();
    host = std::make_shared<drive::backend::StatesHost>(
        drive::backend::StatesHost::States{&state, &spool, &crypto, http.get(), &events});
    backend = std::make_unique<drive::backend::StoreBackend>(host);
  }

  void unlock() { crypto.session.emplace(crypto::Session::unlock(account_key().private_key_armored, kPass)); }
  void lock() { crypto::wipe(crypto); }

  // A share key of `share` loaded into the session, as a served wrap would load it;
  // answers its armoured public key.
  std::string load_share_key(const std::string& share) {
    std::lock_guard l(crypto.mutex);
    auto [pub, fpr] = crypto::share_keys::generate(*crypto.session, share, 1);
    std::string priv = crypto.session->generated_share_keys.back().private_key_armored();
    crypto.session->loaded_share_keys.push_back(crypto::share_keys::ShareKey::from_cert(share, 1, priv));
    return pub;
  }
  // A public key of a share key the session does not hold.
  std::string other_key() {
    std::lock_guard l(crypto.mutex);
    return crypto::share_keys::generate(*crypto.session, "elsewhere", 1).first;
  }

  void set_kv(const std::string& key, const std::string& value) { store::set_kv(db(), key, value); }
  std::optional<std::string> kv(const std::string& key) { return store::get_kv(db(), key); }

  std::string own_key() { return crypto.session->public_key_armored(); }
  std::string seal(const Json& manifest, const std::string& key) { return backend->encrypt_text(manifest.dump(), key); }
  std::string sealed_file(const std::string& name, const std::string& key) {
    return seal(Json{{"contentType", "text/plain"}, {"filename", name}}, key);
  }

  void add_file_row(const std::string& id, const std::optional<std::string>& parent, const std::string& headers,
                    std::int64_t size = 5, const std::string& created = "2025-01-01T00:00:00Z", std::int64_t version = 1) {
    db().run("INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at, version) VALUES(?1,?2,?3,?4,?5,?6)",
             id, parent, headers, size, created, version);
  }
  void add_folder_row(const std::string& id, const std::optional<std::string>& parent, const std::string& headers,
                      const std::string& created = "2025-01-01T00:00:00Z") {
    db().run("INSERT INTO file_folders(id, parent_id, headers_blob, created_at) VALUES(?1,?2,?3,?4)", id, parent,
             headers, created);
  }

  spool::SpoolState spool;
  crypto::CryptoState crypto;
  RecordingEvents events;
  std::unique_ptr<net::HttpClient> http;  // set by suites that talk to the fake service
  std::shared_ptr<drive::backend::StatesHost> host;
  std::unique_ptr<drive::backend::StoreBackend> backend;
};

// The same with the fake service, one per test suite.
class ServiceBackendTest : public test_support::FakeServiceSuite<BackendTest> {
 protected:
  void SetUp() override {
    http = fake_client();
    fake_->set_routes(Json::array());
    BackendTest::SetUp();
  }
  void route(Json r) { fake_->set_routes(Json::array({std::move(r)})); }
  static Json json_answer(const std::string& method, const std::string& path, int status, const std::string& body) {
    return Json{{"method", method},
                {"path", path},
                {"status", status},
                {"body", body},
                {"headers", Json::array({Json::array({"Content-Type", "application/json"})})}};
  }
};

}  // namespace drive_store_test
