// store_open with a real unlocked key session made from a GnuPG key: the key file is a
// message GnuPG opens to exactly 32 bytes, the database is encrypted, reports work through
// the dispatcher, and another account's key sets the old store aside.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <fstream>

#include "commands_fixture.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "gpg_tool.h"
#include "ipc/dispatcher.h"
#include "store/account_files.h"
#include "store/state.h"
#include "store_test_util.h"
#include "util/paths.h"


namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using store_test::kPass;

class StoreOpenGpg : public store_test::StoreCommands {};

TEST_F(StoreOpenGpg, OpeningWritesAKeyFileThatGnuPGOpensToThirtyTwoBytes) {
  unlock();
  auto a = call("store_open", {{"username", "ab"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(stores.is_open());

  const std::string key_file = read(files().key_file);
  EXPECT_EQ(key_file.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  auto dec = gpg.run({"--passphrase", kPass, "--decrypt"}, key_file);
  ASSERT_EQ(dec.rc, 0) << dec.err;
  EXPECT_EQ(dec.out.size(), 32u);

  const std::string db = read(files().db);
  ASSERT_GE(db.size(), 16u);
  EXPECT_NE(db.substr(0, 16), std::string("SQLite format 3\0", 16));

  // Settings round trip; a second opening replaces the first connection with the same store.
  ASSERT_TRUE(call("store_kv_set", {{"key", "theme"}, {"value", ""}}).ok);
  EXPECT_EQ(call("store_kv_get", {{"key", "theme"}}).value, "");
  EXPECT_TRUE(call("store_kv_get", {{"key", "never"}}).value.is_null());
  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  EXPECT_EQ(call("store_kv_get", {{"key", "theme"}}).value, "");
  EXPECT_EQ(read(files().key_file), key_file);
}

TEST_F(StoreOpenGpg, ReportsThroughTheDispatcher) {
  unlock();
  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  auto integrity = call("store_check_integrity");
  ASSERT_TRUE(integrity.ok);
  EXPECT_EQ(integrity.value, nlohmann::ordered_json::parse(R"({"ok":true,"detail":"ok","orphanRows":0,"searchIndexOk":true})"));
  auto usage = call("store_usage");
  ASSERT_TRUE(usage.ok);
  EXPECT_EQ(usage.value["totalBytes"], 0);
  EXPECT_EQ(usage.value.size(), 8u);
  auto repair = call("store_repair");
  ASSERT_TRUE(repair.ok);
  EXPECT_EQ(repair.value, 0);
  EXPECT_EQ(call("store_kv_get", {{"key", "sync_cursor"}}).value, "0");

  stores.with_db([](store::Db& db) {
    for (int i = 0; i < 60; ++i) {
      db.run("INSERT INTO deletion_log(at,what,rows,reason,detail) VALUES('1','message',?1,'user_action','x')", i + 1);
    }
  });
  auto recent = call("store_recent_deletions");
  ASSERT_TRUE(recent.ok);
  ASSERT_EQ(recent.value.size(), 50u);
  EXPECT_EQ(recent.value[0]["rows"], 60);
  EXPECT_EQ(call("store_recent_deletions", {{"limit", nullptr}}).value.size(), 50u);
  EXPECT_EQ(call("store_recent_deletions", {{"limit", 0}}).value.size(), 0u);
  EXPECT_EQ(call("store_recent_deletions", {{"limit", -1}}).value.size(), 60u);
}

TEST_F(StoreOpenGpg, AnotherAccountsKeyFileIsSetAsideNotDeleted) {
  unlock();
  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  ASSERT_TRUE(call("store_kv_set", {{"key", "marker"}, {"value", "alice"}}).ok);
  stores.close();
  const std::string old_key = read(files().key_file);

  // Unlock another account's key and open the same user name's store.
  crypto.session.emplace(crypto::Session::unlock(gpg.make_key("Bob <bob@example.org>", kPass), kPass));
  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  EXPECT_TRUE(call("store_kv_get", {{"key", "marker"}}).value.is_null());

  int set_aside = 0;
  for (auto& e : fs::directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    if (name.find(".set-aside-") == std::string::npos) continue;
    ++set_aside;
    if (name.rfind("store-6162.key", 0) == 0) {
      EXPECT_EQ(read(e.path()), old_key);
    }
  }
  EXPECT_GE(set_aside, 2);  // the key file and the database at least
}

// A content write that a killed run committed but never moved into place is finished by
// the next opening, and the temporary files and blobs no row names are removed.
TEST_F(StoreOpenGpg, OpeningFinishesWhatAKilledRunLeftInTheBlobFolder) {
  unlock();
  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  const fs::path blobs = fs::path(files().db).replace_extension("blobs");
  fs::create_directories(blobs);
  std::ofstream(blobs / "f1.tmp") << "committed";
  std::ofstream(blobs / "f1.pgp") << "older";
  std::ofstream(blobs / "f2.tmp") << "never committed";
  std::ofstream(blobs / "f3.pgp") << "its row went";
  stores.with_db([](store::Db& db) {
    db.run("INSERT INTO files(id, headers_blob, created_at, content_path, content_len) "
           "VALUES('f1','h','t','f1.tmp',9)");
  });
  stores.close();

  ASSERT_TRUE(call("store_open", {{"username", "ab"}}).ok);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(blobs)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre("f1.pgp"));
  EXPECT_EQ(read(blobs / "f1.pgp"), "committed");
  EXPECT_EQ(stores.with_db([](store::Db& db) { return db.query_opt_text("SELECT content_path FROM files"); }),
            "f1.pgp");
}

}  // namespace
