// The file commands through the dispatcher, on a real store file.
#include "app/command_table.h"
#include "app/commands.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "files/content.h"
#include "files/fixture.h"
#include "files/local.h"
#include "ipc/dispatcher.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "util/base64.h"

#include <thread>

namespace {

using json = nlohmann::ordered_json;

// Runs the task on the caller's thread before `spawn` returns, so the tests have no background
// work to wait for.
class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

class FileCommandsTest : public files_test::StoreTest {
 protected:
  // The base class opens the store first. Only the file commands are registered, which lets a test
  // check the exact size of the registry.
  void SetUp() override {
    StoreTest::SetUp();
    app::register_files_commands(registry);
    services.store = &state;
  }
  ipc::Answer call(const std::string& name, const json& args = json::object()) {
    return dispatcher.call(name, args);
  }
  // Expects the command to fail and returns its message. A value that isn't a string is dumped as
  // JSON, so a comparison with the expected text fails readably instead of throwing.
  std::string error(const std::string& name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name;
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }
  // Expects success and returns the value. A failure is reported with the answer, but the test
  // goes on.
  json ok(const std::string& name, const json& args = json::object()) {
    auto a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  // `dispatcher` is declared last because its constructor takes the other three, and members are
  // initialised in declaration order. The store and crypto pointers are set in `services`
  // afterwards, so the tests rely on the dispatcher seeing those later changes.
  ipc::Registry registry;
  ipc::Services services;
  InlineTasks tasks;
  ipc::Dispatcher dispatcher{registry, services, tasks};
};

TEST_F(FileCommandsTest, AllThirtyFourAreRegistered) {
  const char* names[] = {
      "store_list_files", "store_upsert_file", "store_set_file_name", "store_file_set_parent",
      "store_file_set_deleted", "store_file_set_headers", "store_list_file_folders", "store_upsert_file_folder",
      "store_set_file_folder_name", "store_file_folder_set_deleted", "store_delete_file_folder",
      "store_set_file_content", "store_replace_file_content", "store_clear_file_content", "store_file_content_b64",
      "store_file_has_content", "store_copy_file_content", "store_fetch_file_content", "store_file_decrypt_bin",
      "store_file_decrypt_to_path", "store_delete_file", "store_set_file_keep", "store_set_folder_keep",
      "store_set_download_all", "store_files_needing_content", "store_drop_unkept_content",
      "store_empty_local_file_trash", "store_insert_local_file", "store_insert_local_file_folder",
      "store_encrypt_insert_upload", "walk_upload_paths", "store_set_file_version",
      "store_mark_file_server_purged", "store_clone_purged_file_for_reupload"};
  EXPECT_EQ(std::size(names), 34u);
  for (const char* n : names) EXPECT_NE(registry.find(n), nullptr) << n;
  // Together with the lookups above, the count also catches a command that was registered but
  // isn't in the list.
  EXPECT_EQ(registry.names().size(), 34u);
  EXPECT_EQ(registry.find("store_encrypt_insert_upload")->mode, ipc::Mode::Async);
  EXPECT_EQ(registry.find("store_delete_file")->mode, ipc::Mode::Async);
  EXPECT_EQ(registry.find("store_file_decrypt_bin")->mode, ipc::Mode::Sync);
}

TEST_F(FileCommandsTest, RowsRoundTripWithNullsForAbsentValues) {
  EXPECT_TRUE(ok("store_upsert_file", {{"id", "f"}, {"parentId", nullptr}, {"headersBlob", "h"}, {"sizeBytes", 9},
                                       {"createdAt", "2025"}})
                  .is_null());
  ok("store_set_file_name", {{"id", "f"}, {"name", "a.txt"}, {"contentType", "text/plain"}});
  json rows = ok("store_list_files", {{"trashed", false}});
  // An assertion rather than an expectation, because rows[0] below needs the row to exist.
  ASSERT_EQ(rows.size(), 1u);
  // Objects of this JSON type compare as ordered lists of pairs, so a missing, extra or moved key
  // fails as well as a wrong value. Absent values must appear as null, not be left out.
  EXPECT_EQ(rows[0], (json{{"id", "f"}, {"parentId", nullptr}, {"headersBlob", "h"}, {"sizeBytes", 9},
                           {"createdAt", "2025"}, {"deletedAt", nullptr}, {"hasContent", false}, {"version", 0},
                           {"serverPurgedAt", nullptr}, {"name", "a.txt"}, {"contentType", "text/plain"},
                           {"keep", false}}));
  ok("store_upsert_file_folder", {{"id", "d"}, {"headersBlob", "fh"}, {"createdAt", "2025"}});
  ok("store_set_file_folder_name", {{"id", "d"}, {"name", "Docs"}, {"kind", nullptr}});
  EXPECT_EQ(ok("store_list_file_folders"),
            json::array({{{"id", "d"}, {"parentId", nullptr}, {"headersBlob", "fh"}, {"createdAt", "2025"},
                          {"name", "Docs"}, {"kind", nullptr}, {"keep", false}}}));
  EXPECT_EQ(ok("store_files_needing_content", {{"limit", 10}}), json::array({"f"}));
  // `trashed` is required. The text after the colon is left open, so just the prefix is fixed.
  EXPECT_TRUE(error("store_list_files").starts_with("invalid args `trashed` for command `store_list_files`: "));
  // An unknown id is accepted without an error.
  ok("store_set_file_version", {{"id", "unknown"}, {"version", 4}});
  // The first mark answers 1; the repeat answers 0 and is not an error.
  EXPECT_EQ(ok("store_mark_file_server_purged", {{"id", "f"}}), 1);
  EXPECT_EQ(ok("store_mark_file_server_purged", {{"id", "f"}}), 0);
  EXPECT_EQ(error("store_clone_purged_file_for_reupload", {{"id", "f"}, {"newId", "local:n"}}),
            "this file's contents were never downloaded to this device, so it cannot be restored");
}

TEST_F(FileCommandsTest, ContentCommands) {
  add_file("f");
  add_file("g");
  EXPECT_EQ(error("store_set_file_content", {{"id", "f"}, {"contentB64", "!!"}}), "bad base64");
  // Empty content still counts as content: the file reports that it has some, and reads back as an
  // empty string.
  ok("store_set_file_content", {{"id", "f"}, {"contentB64", ""}});
  EXPECT_EQ(ok("store_file_has_content", {{"id", "f"}}), true);
  EXPECT_EQ(ok("store_file_content_b64", {{"id", "f"}}), "");

  // One byte over the inline limit moves the content out of the row into a blob file, as the names
  // checked below show. The size 77 doesn't match the real length on purpose: the column keeps the
  // size the caller gave.
  auto big = files_test::pattern(files::kInlineLimit + 1);
  ok("store_replace_file_content", {{"id", "f"}, {"contentB64", util::b64_encode(big)}, {"sizeBytes", 77}});
  EXPECT_EQ(db().query_int("SELECT size_bytes FROM files WHERE id='f'"), 77);
  EXPECT_EQ(ok("store_file_content_b64", {{"id", "f"}}), util::b64_encode(big));
  ok("store_copy_file_content", {{"fromId", "f"}, {"toId", "g"}});
  EXPECT_EQ(blob_names(), (std::vector<std::string>{"f.pgp", "g.pgp"}));
  EXPECT_EQ(error("store_copy_file_content", {{"fromId", "none"}, {"toId", "g"}}), "file content not synced");

  // Deletes the blob behind the store's back. The file must then read as not synced, and the stale
  // path must be gone from its row instead of pointing at nothing.
  std::filesystem::remove(blobs() / "g.pgp");
  EXPECT_EQ(ok("store_file_has_content", {{"id", "g"}}), false);
  EXPECT_EQ(error("store_file_content_b64", {{"id", "g"}}), "file content not synced");
  EXPECT_TRUE(db().query_opt_text("SELECT content_path FROM files WHERE id='g'") == std::nullopt);

  // Clearing removes the blob file as well as the reference; g.pgp is already gone, so the
  // directory ends up empty.
  ok("store_clear_file_content", {{"id", "f"}});
  EXPECT_TRUE(blob_names().empty());
  EXPECT_EQ(ok("store_file_has_content", {{"id", "f"}}), false);
}

// Drains sending several new files at once, in one window or in several, promote them
// side by side: each content move records its pair under the store's lock, and none is
// lost. A record of an earlier version (the same list) is read and kept.
TEST_F(FileCommandsTest, EveryPromotionOfFilesSentAtOnceIsRecorded) {
  store::set_kv(db(), files::kPromotedKey, R"([["local:old","s-old"]])");
  // Seven pairs are prepared: local:n0 to local:n6 hold content, and s0 to s6 are the rows it will
  // be copied to.
  constexpr int kFiles = 7;
  for (int i = 0; i < kFiles; ++i) {
    add_file("local:n" + std::to_string(i));
    add_file("s" + std::to_string(i));
    ok("store_set_file_content", {{"id", "local:n" + std::to_string(i)}, {"contentB64", util::b64_encode(std::string("c"))}});
  }
  // These ids lack the `local:` prefix, so a copy between them must leave no record.
  add_file("svc");
  add_file("svc2");
  ok("store_set_file_content", {{"id", "svc"}, {"contentB64", util::b64_encode(std::string("c"))}});
  std::vector<std::thread> drains;
  // All threads share one dispatcher and one store. If the list were read, extended and written
  // back without a lock around the whole step, two threads could start from the same list and one
  // pair would vanish.
  for (int i = 0; i < kFiles; ++i)
    drains.emplace_back([&, i] {
      auto a = call("store_copy_file_content", {{"fromId", "local:n" + std::to_string(i)}, {"toId", "s" + std::to_string(i)}});
      EXPECT_TRUE(a.ok) << a.value.dump();
    });
  for (auto& t : drains) t.join();
  ok("store_copy_file_content", {{"fromId", "svc"}, {"toId", "svc2"}});  // not a new file: no record
  EXPECT_EQ(files::promoted_id(db(), "local:old"), std::optional<std::string>("s-old"));
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(files::promoted_id(db(), "local:n" + std::to_string(i)), std::optional<std::string>("s" + std::to_string(i)));
  // Seven new pairs and the old one make eight, so nothing was lost and nothing was recorded for
  // `svc`.
  EXPECT_EQ(nlohmann::json::parse(*store::get_kv(db(), files::kPromotedKey)).size(), std::size_t(kFiles + 1));
  EXPECT_EQ(files::promoted_id(db(), "svc"), std::nullopt);

  // The newest pair of an id answers; an unreadable list reads as none and is replaced.
  files::record_promotion(db(), "local:n0", "s9");
  EXPECT_EQ(files::promoted_id(db(), "local:n0"), std::optional<std::string>("s9"));
  store::set_kv(db(), files::kPromotedKey, "{oops");
  EXPECT_EQ(files::promoted_id(db(), "local:n1"), std::nullopt);
  // Recording over the unreadable value starts a new list, which holds this pair alone.
  files::record_promotion(db(), "local:n1", "s1");
  EXPECT_EQ(store::get_kv(db(), files::kPromotedKey), std::optional<std::string>(R"([["local:n1","s1"]])"));
}

// Pairs each reason a caller can give with the one that reaches the deletion log. A server
// tombstone and a missing reason are both logged as authoritative_prune.
TEST_F(FileCommandsTest, DeleteReasons) {
  struct Case {
    json reason;
    const char* logged;
  } cases[] = {{"user_action", "user_action"}, {"replace", "replace"},  {"share_left", "share_left"},
               {"server_tombstone", "authoritative_prune"}, {nullptr, "authoritative_prune"}};
  int i = 0;
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(i++);
    add_file(id);
    json args{{"id", id}};
    // A null in the table means that the argument is left out, not that null is sent.
    if (!c.reason.is_null()) args["reason"] = c.reason;
    ok("store_delete_file", args);
    // With a limit of 1 the log gives its newest entry, which is the deletion just made.
    EXPECT_EQ(store::recent_deletions(db(), 1).at(0).reason, c.logged);
  }
  // Deleting an unknown id succeeds but logs nothing, so the log still holds the five entries of
  // the loop.
  ok("store_delete_file", {{"id", "none"}});
  EXPECT_EQ(store::recent_deletions(db(), -1).size(), 5u);
}

TEST_F(FileCommandsTest, ClosedStore) {
  state.close();
  // The base64 is checked before the store, so bad input is reported as such even when the store
  // is closed.
  EXPECT_EQ(error("store_set_file_content", {{"id", "f"}, {"contentB64", "@"}}), "bad base64");
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"store_list_files", {{"trashed", true}}},
           {"store_set_file_content", {{"id", "f"}, {"contentB64", "AA=="}}},
           {"store_drop_unkept_content", json::object()},
           {"store_empty_local_file_trash", json::object()},
           {"store_mark_file_server_purged", {{"id", "f"}}},
           {"store_delete_file", {{"id", "f"}}}})
    EXPECT_EQ(error(name, args), "store not open") << name;
  // Walking paths needs no store, so this command still answers.
  EXPECT_EQ(ok("walk_upload_paths", {{"paths", json::array()}}), json::array());
}

TEST_F(FileCommandsTest, EncryptInsertAndDecryptWithARealKey) {
  files_test::GpgKey key;
  crypto::CryptoState crypto;
  services.crypto = &crypto;
  files_test::write_file(dir / "in.txt", "plain words");
  json args{{"id", "local:k"}, {"parentId", nullptr}, {"headersBlob", "m"}, {"createdAt", "2025"},
            {"path", (dir / "in.txt").string()}, {"recipients", json::array({key.public_key})}};
  // The answer is the size of the plain text, 5 + 1 + 5 = 11 bytes, not of the encrypted data.
  // Encrypting takes just the recipient's public key, so it works before any session exists.
  EXPECT_EQ(ok("store_encrypt_insert_upload", args), 11);
  EXPECT_EQ(error("store_file_decrypt_bin", {{"id", "local:k"}}), "locked");
  // The same command that answered "locked" succeeds once a session holds the unlocked secret key.
  crypto.session.emplace(crypto::Session::unlock(key.secret, files_test::GpgKey::kPass));
  json bin = ok("store_file_decrypt_bin", {{"id", "local:k"}});
  ASSERT_TRUE(bin.is_binary());
  EXPECT_EQ(std::string(bin.get_binary().begin(), bin.get_binary().end()), "plain words");
  ok("store_file_decrypt_to_path", {{"id", "local:k"}, {"path", (dir / "out.txt").string()}});
  EXPECT_EQ(files_test::read_file(dir / "out.txt"), "plain words");
  // No file with the .partial suffix may remain beside the finished output.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.txt.partial"));
  // With the session unlocked, an unknown id fails for its missing content and no longer for the
  // lock.
  EXPECT_EQ(error("store_file_decrypt_bin", {{"id", "nothing"}}), "file content not synced");
}

}  // namespace
