// The store-backed backend with a real store, a real account key, share keys in the
// session and the fake service: tree inputs, content reads, keys and share domains,
// notices and the change stamp.
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "crypto/encrypt.h"
#include "drive/activity.h"
#include "drive/bookkeeping.h"
#include "files/content.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "store_fixture.h"
#include "support/error_of.h"
#include "util/base64.h"

namespace {

using drive_store_test::Json;
using drive_store_test::ServiceBackendTest;
using ::testing::ElementsAre;
namespace backend = drive::backend;

using StoreBackendTest = drive_store_test::BackendTest;

std::vector<std::string> names_of(const drive::core::TreeInputs& in) {
  std::vector<std::string> out;
  for (const auto& f : in.folders) out.push_back("d:" + f.name + (f.kind ? "/" + *f.kind : ""));
  for (const auto& f : in.files) out.push_back("f:" + f.name);
  return out;
}

TEST_F(StoreBackendTest, TreeInputsCarryTheNewFilesTheServiceTook) {
  const std::string local = "local:" + std::to_string(::getpid()) + "-inputs";
  drive::note_uploaded(local, "srv-inputs");
  drive::note_uploaded("srv-other", "srv-x");  // not a local id: not noted
  auto in = backend->load_inputs();
  ASSERT_TRUE(in) << in.error();
  EXPECT_NE(std::find(in->uploaded.begin(), in->uploaded.end(), std::pair<std::string, std::string>(local, "srv-inputs")),
            in->uploaded.end());
  for (auto& [l, s] : in->uploaded) EXPECT_TRUE(l.starts_with("local:")) << l;
}

TEST_F(StoreBackendTest, TreeInputsDecryptNamesOnceThenReadTheCache) {
  const std::string key = own_key();
  add_folder_row("d1", std::nullopt, seal(Json{{"createdAt", "x"}, {"name", "Plans"}}, key), "2025-01-01");
  add_folder_row("d2", "d1", seal(Json{{"kind", nullptr}, {"name", "Inner"}}, key), "2025-01-02");
  add_folder_row("d3", std::nullopt, seal(Json{{"kind", "notesRoot"}, {"name", "Notes"}}, key), "2025-01-03");
  add_folder_row("bad", std::nullopt, "not a message", "2025-01-04");
  db().run("UPDATE file_folders SET name='' WHERE id='d2'");  // an empty cached name is decrypted again
  add_file_row("f1", "d1", seal(Json{{"filename", "a.txt"}}, key), -4, "2025-02-01");
  add_file_row("f2", "bad", sealed_file("orphan.txt", key), 3, "2025-02-03");
  add_file_row("f3", "d1", seal(Json{{"contentType", nullptr}, {"filename", "null type"}}, key), 1, "2025-02-02");
  add_file_row("gone", "d1", sealed_file("trashed.txt", key));
  db().run("UPDATE files SET deleted_at='2025-03-01' WHERE id='gone'");
  set_kv("drive_folders", R"(["d1","d3"])");

  auto in = backend->load_inputs();
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->selection, (std::vector<std::string>{"d1", "d3"}));
  // Folders oldest first, files newest first; unreadable manifests are left out silently,
  // and a file of a left-out folder still names it as its parent.
  EXPECT_THAT(names_of(*in), ElementsAre("d:Plans", "d:Inner", "d:Notes/notesRoot", "f:orphan.txt", "f:a.txt"));
  EXPECT_EQ(in->files[0].parent, std::optional<std::string>("bad"));
  EXPECT_EQ(in->files[1].size, 0u);  // a negative stored size
  EXPECT_EQ(in->files[1].version, 1);

  // The decrypted names are cached: a folder's kind as NULL when it has none, a file's
  // content type as the empty text when its manifest has none.
  auto cache = [&](const char* sql, const std::string& id) {
    auto st = db().prepare(sql);
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return std::pair{st.opt_text(0), st.opt_text(1)};
  };
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(cache("SELECT name, kind FROM file_folders WHERE id=?1", "d2"), (P{"Inner", std::nullopt}));
  EXPECT_EQ(cache("SELECT name, kind FROM file_folders WHERE id=?1", "d3"), (P{"Notes", "notesRoot"}));
  EXPECT_EQ(cache("SELECT name, content_type FROM files WHERE id=?1", "f1"), (P{"a.txt", ""}));
  EXPECT_EQ(cache("SELECT name, kind FROM file_folders WHERE id=?1", "bad"), (P{std::nullopt, std::nullopt}));

  // The next load decrypts nothing: manifests that no longer open change nothing shown.
  db().run("UPDATE files SET headers_blob='garbage' WHERE id IN ('f1','f2')");
  db().run("UPDATE file_folders SET headers_blob='garbage' WHERE id IN ('d1','d2','d3')");
  auto again = backend->load_inputs();
  ASSERT_TRUE(again);
  EXPECT_EQ(names_of(*again), names_of(*in));

  // Locked: cached names only; a new row without one is left out, without an error.
  add_file_row("f4", "d1", sealed_file("new.txt", key), 1, "2025-04-01");
  lock();
  auto locked = backend->load_inputs();
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ(names_of(*locked), names_of(*in));
  unlock();
  auto unlocked = backend->load_inputs();
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->files.front().name, "new.txt");
}

TEST_F(StoreBackendTest, TreeInputsWithAClosedStoreOrNoReadableRows) {
  lock();
  set_kv("drive_folders", R"(["x"])");
  add_folder_row("d1", std::nullopt, "whatever");
  auto in = backend->load_inputs();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->selection, std::vector<std::string>{"x"});
  EXPECT_TRUE(in->folders.empty() && in->files.empty());
  state.close();
  EXPECT_EQ(backend->load_inputs().error(), "store not open");
}

// A folder tree for the domain walk: every folder id maps to its parent.
class DomainTest : public StoreBackendTest {
 protected:
  void chain(const std::string& prefix, int depth, const std::optional<std::string>& top = std::nullopt) {
    std::optional<std::string> parent = top;
    for (int i = 0; i < depth; ++i) {
      std::string id = prefix + std::to_string(i);
      add_folder_row(id, parent, "h");
      parent = id;
    }
  }
};

TEST_F(DomainTest, ShareDomainsOfFoldersAndFiles) {
  chain("a", 65);         // a0 (shared) <- a1 <- ... <- a64
  chain("b", 2);          // b0 <- b1, nothing shared
  add_folder_row("c1", "c2", "h");  // a parent cycle
  add_folder_row("c2", "c1", "h");
  add_folder_row("x/~y", std::nullopt, "h");
  add_folder_row("n1", "a0", "h");  // listed with a share id that is no text: walks on
  add_folder_row("t1", "a0", "h");
  db().run("UPDATE file_folders SET deleted_at='2025' WHERE id='t1'");
  add_file_row("solo", "b1", "h");
  set_kv("files_shares", Json{{"folders",
                               {{"a0", {{"shareId", "S"}}},
                                {"a5", {{"writable", false}}},
                                {"b1", {{"shareId", "T"}}},
                                {"x/~y", {{"shareId", "U"}}},
                                {"x~1~0y", {{"shareId", "wrong"}}},
                                {"n1", {{"shareId", 7}}}}},
                              {"files", {{"solo", {{"shareId", "F"}}}}}}
                             .dump());
  struct Case {
    std::optional<std::string> folder;
    std::optional<std::string> domain;
  } cases[] = {
      {std::nullopt, std::nullopt},  // the top of the tree: own files
      {"a0", "S"},
      {"a5", "S"},                   // an entry without a share id does not stop the walk
      {"a63", "S"},                  // the share's root is the 63rd ancestor: found
      {"a64", std::nullopt},         // the 64th: not looked at
      {"b1", "T"},                   // listed itself: its own domain's root
      {"b0", std::nullopt},
      {"c1", std::nullopt},          // a cycle ends in own files
      {"x/~y", "U"},                 // the id is the exact member name
      {"n1", "S"},
      {"t1", std::nullopt},          // in the trash: not in the map
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend->domain_of(c.folder), c.domain) << c.folder.value_or("(none)");
  }
  EXPECT_EQ(backend->own_share_of_file("solo"), std::optional<std::string>("F"));
  EXPECT_EQ(backend->own_share_of_file("b1"), std::nullopt);

  // Not JSON: every folder is the account's own.
  set_kv("files_shares", "{not json");
  EXPECT_EQ(backend->domain_of("a0"), std::nullopt);
  state.close();
  EXPECT_EQ(error_of([&] { backend->domain_of("a0"); }), "store not open");
}

TEST_F(StoreBackendTest, RecipientKeysAndTheirRefusals) {
  const std::string held = load_share_key("S");
  const std::string other = other_key();
  add_folder_row("shared", std::nullopt, "h");
  add_folder_row("mine", std::nullopt, "h");
  add_file_row("in-shared", "shared", "h");
  add_file_row("in-mine", "mine", "h");
  add_file_row("solo", "mine", "h");
  auto shares = [&](const std::optional<std::string>& s_key, const std::optional<std::string>& f_key) {
    Json keys = Json::object();
    if (s_key) keys["S"] = {{"publicKeyArmored", *s_key}};
    if (f_key) keys["F"] = {{"publicKeyArmored", *f_key}};
    set_kv("files_shares",
           Json{{"folders", {{"shared", {{"shareId", "S"}}}}}, {"files", {{"solo", {{"shareId", "F"}}}}}, {"keys", keys}}
               .dump());
  };
  auto folder_key = [&](const char* id) { return error_of([&] { backend->key_for_folder(std::string(id)); }); };
  auto file_key = [&](const char* id) { return error_of([&] { backend->key_for_file(id); }); };

  shares(held, std::nullopt);
  EXPECT_EQ(backend->key_for_folder(std::string("shared")), held);
  EXPECT_EQ(backend->key_for_file("in-shared"), held);
  EXPECT_EQ(backend->key_for_file("in-mine"), own_key());
  EXPECT_EQ(backend->key_for_folder(std::nullopt), own_key());
  EXPECT_EQ(file_key("solo"), backend::kFileKeyMissing);  // listed on its own, key not served

  shares(std::nullopt, held);  // served for the file's share, whose key the session lacks
  EXPECT_EQ(folder_key("shared"), backend::kFolderKeyMissing);
  EXPECT_EQ(file_key("solo"), backend::kFileKeyMissing);

  shares(other, std::nullopt);  // another fingerprint than the held key of S
  EXPECT_EQ(folder_key("shared"), backend::kKeyMismatch);
  shares("not a key", std::nullopt);
  EXPECT_EQ(folder_key("shared"), backend::kKeyMismatch);

  shares(held, std::nullopt);
  const std::string mine = own_key();
  lock();
  EXPECT_EQ(folder_key("shared"), "locked");
  EXPECT_EQ(folder_key("mine"), "locked");
  shares(std::nullopt, std::nullopt);
  EXPECT_EQ(folder_key("shared"), backend::kFolderKeyMissing);  // nothing served: no key check
  // A key in hand encrypts while locked; reading a manifest needs the key.
  std::string sealed = backend->encrypt_text("{\"name\":\"x\"}", mine);
  EXPECT_EQ(error_of([&] { backend->decrypt_text(sealed); }), "locked");
  unlock();
  EXPECT_EQ(backend->decrypt_text(sealed), "{\"name\":\"x\"}");
}

TEST_F(StoreBackendTest, ManifestReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // "" when readable
  } files[] = {
      {R"({"filename":"a","extra":[1]})", ""},
      {R"({"contentType":null,"filename":"a"})", "invalid type: null, expected a string"},
      {R"({"contentType":"text/plain"})", "missing field `filename`"},
  };
  for (const auto& c : files) EXPECT_EQ(error_of([&] { backend::FileManifest::parse(c.text); }), c.error) << c.text;
  EXPECT_EQ(backend::FileManifest::parse(R"({"filename":"a"})").content_type, "");
  EXPECT_EQ(backend::FolderManifest::parse(R"({"kind":null,"name":"n"})").kind, std::nullopt);
  EXPECT_EQ(error_of([&] { backend::FolderManifest::parse(R"({"kind":"k"})"); }), "missing field `name`");
}

TEST_F(StoreBackendTest, ContentAboveEightMiBStreamsIntoItsContentFile) {
  add_file_row("f1", std::nullopt, "h");
  std::vector<std::uint8_t> at_limit(backend::kInMemoryLimit, 7), above(backend::kInMemoryLimit + 1, 7);
  EXPECT_EQ(backend->encrypt_to_content_file("f1", at_limit, own_key()), std::nullopt);
  auto path = backend->encrypt_to_content_file("f1", above, own_key());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "f1.tmp");
  db().run("UPDATE files SET size_bytes=0 WHERE id='f1'");
  files::adopt_file_content(db(), "f1", *path);
  auto plain = backend->read_file("f1");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->span().size() == above.size() && std::equal(above.begin(), above.end(), plain->data()));
  // A recipient that is no key: the failure's text, and no file left behind.
  EXPECT_EQ(error_of([&] { backend->encrypt_to_content_file("f1", above, "nonsense"); }), "parse recipient key");
  EXPECT_FALSE(std::filesystem::exists(*path));
}

TEST_F(StoreBackendTest, ReplacingAStoredFileQueuesTheVersionItsEditStartedFrom) {
  add_file_row("svc", std::nullopt, sealed_file("a.txt", own_key()), 3, "2025", /*version=*/7);
  add_file_row("local:1", std::nullopt, sealed_file("b.txt", own_key()), 3, "2025", 0);
  store::enqueue_op(db(), nullptr, "file_upload", R"({"headersBlob":"h","id":"local:1","parentId":null,"sizeBytes":1})");
  auto payloads = [&] {
    std::vector<std::string> out;
    for (const auto& e : store::list_outbox(db())) out.push_back(e.kind + " " + e.payload_json);
    return out;
  };
  const std::vector<std::uint8_t> one{'o', 'n', 'e'}, three(5, 'x');

  // An in-place edit of a stored file comes with no version (0): the row's cached one goes out.
  ASSERT_EQ(backend->replace_file("svc", one, 0), std::nullopt);
  // The service moved on meanwhile (a pull stored version 8); a second save before the
  // sync collapses onto the first and keeps the version the first edit replaced.
  db().run("UPDATE files SET version=8 WHERE id='svc'");
  ASSERT_EQ(backend->replace_file("svc", three, 0), std::nullopt);
  // A local file's queued upload is queued again, at the end, with the new size.
  ASSERT_EQ(backend->replace_file("local:1", one, 0), std::nullopt);
  EXPECT_THAT(payloads(), ElementsAre(R"(file_blob_replace {"expectedVersion":7,"id":"svc","sizeBytes":5})",
                                      R"(file_upload {"headersBlob":"h","id":"local:1","parentId":null,"savedAgain":true,"sizeBytes":3})"));
  EXPECT_EQ(db().query_int("SELECT size_bytes FROM files WHERE id='svc'"), 5);
  auto back = backend->read_file("svc");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), "xxxxx");

  // A version the drive model knows is sent as it is.
  db().run("DELETE FROM outbox WHERE kind='file_blob_replace'");
  ASSERT_EQ(backend->replace_file("svc", one, 5), std::nullopt);
  EXPECT_EQ(payloads().back(), R"(file_blob_replace {"expectedVersion":5,"id":"svc","sizeBytes":3})");
}

TEST_F(StoreBackendTest, InodeTableSavedAndLoaded) {
  auto fresh = backend->load_inodes();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->next % 1048576, 0u);
  EXPECT_GE(fresh->next, 1048576u);
  EXPECT_TRUE(fresh->map.empty() && fresh->disk.empty() && fresh->uploading.empty());
  EXPECT_EQ(kv("drive_inodes"), std::nullopt);  // a fresh table is not written

  drive::tree::SavedInodes t;
  t.next = 5000;
  t.map = {{"d:x", 7}, {"f:y", 9}};
  t.disk = {{9, 3}};
  t.uploading = {{"y", 9}};
  ASSERT_EQ(backend->save_inodes(t), std::nullopt);
  auto loaded = backend->load_inodes();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->next, 5000u);
  EXPECT_EQ(loaded->map, t.map);
  EXPECT_EQ(loaded->disk, t.disk);
  EXPECT_EQ(loaded->uploading, t.uploading);

  set_kv("drive_inodes", "{broken");
  auto again = backend->load_inodes();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next % 1048576, 0u);
  state.close();
  EXPECT_EQ(backend->save_inodes(t), std::optional<std::string>("store not open"));
  EXPECT_EQ(backend->load_inodes().error(), "store not open");
}

TEST_F(StoreBackendTest, ChangeStampFollowsTheOutboxAndTheFourKeys) {
  EXPECT_EQ(backend->change_stamp().value(), "||||0|0");
  std::set<std::string> seen{"||||0|0"};
  auto changed = [&] {
    auto s = backend->change_stamp();
    return s && seen.insert(*s).second;
  };
  for (const char* key : {"files_walk", "drive_promotions", "drive_uploads", "drive_folders"}) {
    set_kv(key, "v");
    EXPECT_TRUE(changed()) << key;
  }
  EXPECT_EQ(backend->change_stamp().value(), "v|v|v|v|0|0");
  store::enqueue_op(db(), nullptr, "file_trash", R"({"id":"a"})");
  EXPECT_TRUE(changed());
  store::enqueue_op(db(), nullptr, "file_trash", R"({"id":"b"})");
  EXPECT_TRUE(changed());
  db().run("DELETE FROM outbox WHERE id=(SELECT MIN(id) FROM outbox)");
  EXPECT_TRUE(changed());
}

TEST_F(StoreBackendTest, NoticesToThePage) {
  backend->request_sync();
  backend->top_level_refused("top \"one\"");
  backend->view_only_refused("quote \" and \\ backslash");
  backend->view_only_edit_kept("a.txt", "a (copy).txt");
  store::enqueue_op(db(), nullptr, "file_upload", R"({"id":"local:a"})");
  store::enqueue_op(db(), nullptr, "file_trash", R"({"id":"b"})");
  backend->note_queued("local:a", "a.txt");
  std::vector<std::string> sent;
  for (const auto& e : events.sent) sent.push_back(e.to + " " + e.event + " " + e.payload.dump());
  EXPECT_THAT(sent, ElementsAre(R"(* quorvelle://sync-request "files")",
                                R"(main quorvelle://drive-top-level "top \"one\"")",
                                R"(main quorvelle://drive-view-only {"name":"quote \" and \\ backslash"})",
                                R"(main quorvelle://drive-view-only {"name":"a.txt","copy":"a (copy).txt"})",
                                R"(* quorvelle://files-queued 2)"));
  auto log = drive::read_activity(db());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].id, "local:a");
  EXPECT_EQ(log[0].name, "a.txt");
  EXPECT_EQ(log[0].state, "queued");
  EXPECT_EQ(log[0].why, "");

  // Closed store: no entry and no event.
  events.sent.clear();
  state.close();
  backend->note_queued("local:b", "b.txt");
  EXPECT_TRUE(events.sent.empty());
  EXPECT_EQ(backend->pending_file_ids().error(), "store not open");
  EXPECT_EQ(backend->change_stamp().error(), "store not open");
}

// ---- with the fake service ----

TEST_F(ServiceBackendTest, ReadsStoredContentOrFetchesItOnce) {
  const std::string key = own_key();
  add_file_row("here", std::nullopt, "h");
  files::put_file_content(db(), "here", crypto::encrypt_binary(std::vector<std::uint8_t>{'h', 'i'}, {key}));
  add_file_row("far", std::nullopt, "h");
  add_file_row("local:9", std::nullopt, "h");
  const std::string blob = util::b64_encode(crypto::encrypt_binary(std::vector<std::uint8_t>{'f', 'a', 'r'}, {key}));
  const std::size_t before = fake_->requests().size();

  EXPECT_EQ(backend->read_file("here").value().view(), "hi");
  EXPECT_EQ(backend->read_file("local:9").error(), backend::kNotOnDevice);
  EXPECT_EQ(fake_->requests().size(), before);  // neither asked the service

  struct Case {
    Json route;
    std::string error;
  } failures[] = {
      {json_answer("GET", "/api/files/far", 404, R"({"error":"not found"})"),
       "file content not on this device yet (server answered 404)"},
      {json_answer("GET", "/api/files/far", 200, R"({"other":1})"), "missing field `ciphertextBlob`"},
      {json_answer("GET", "/api/files/far", 200, R"({"ciphertextBlob":"@@"})"), "bad base64"},
      {Json{{"path", "/api/files/far"}, {"dropConnection", true}}, backend::kOfflineNotYet},
  };
  for (const auto& c : failures) {
    route(c.route);
    EXPECT_EQ(backend->read_file("far").error(), c.error);
    EXPECT_FALSE(files::file_content_source(db(), "far")) << c.error;  // nothing stored
  }

  // Locked: the fetched ciphertext is kept, the read fails; after unlocking no request.
  route(json_answer("GET", "/api/files/far", 200, Json{{"ciphertextBlob", blob}}.dump()));
  lock();
  EXPECT_EQ(backend->read_file("far").error(), "locked");
  unlock();
  const std::size_t fetched = requests_to("/api/files/far");
  EXPECT_EQ(backend->read_file("far").value().view(), "far");
  EXPECT_EQ(requests_to("/api/files/far"), fetched);
  const Json last = fake_->requests().back();
  std::vector<std::string> headers;
  for (const auto& h : last["headers"])
    if (h[0] == "Content-Type" || h[0] == "X-Quorvelle-Client") headers.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
  EXPECT_THAT(headers, ElementsAre("Content-Type: application/json", "X-Quorvelle-Client: desktop"));
}

TEST_F(ServiceBackendTest, TwoReadersOfAFileNotOnTheDeviceSendOneRequest) {
  const std::string id = "two readers#1?";  // one path segment, percent-encoded
  add_file_row(id, std::nullopt, "h");
  const std::string blob =
      util::b64_encode(crypto::encrypt_binary(std::vector<std::uint8_t>{'b', 'o', 't', 'h'}, {own_key()}));
  Json answer = json_answer("GET", "/api/files/two%20readers%231%3F", 200, Json{{"ciphertextBlob", blob}}.dump());
  answer["delayHead"] = 0.3;  // the service is slow: the second reader arrives meanwhile
  route(answer);
  std::string a, b;
  std::thread t1([&] { a = std::string(backend->read_file(id).value_or(util::SecretBuffer()).view()); });
  std::thread t2([&] { b = std::string(backend->read_file(id).value_or(util::SecretBuffer()).view()); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, "both");
  EXPECT_EQ(b, "both");
  EXPECT_EQ(requests_to("/api/files/two%20readers%231%3F"), 1u);
}

TEST_F(ServiceBackendTest, QuotaFromTheAccount) {
  struct Case {
    int status;
    std::string body;
    std::optional<drive::core::Space> space;
  } cases[] = {
      {200, R"({"quota":{"usedBytes":5,"limitBytes":10,"isReadOnly":true},"x":1})", drive::core::Space{5, 10, true}},
      {200, R"({"quota":{"usedBytes":5,"limitBytes":10}})", drive::core::Space{5, 10, false}},
      {200, R"({"quota":{"limitBytes":10}})", std::nullopt},
      {200, R"({"quota":{"usedBytes":-1,"limitBytes":10}})", std::nullopt},
      {200, R"({"other":{}})", std::nullopt},
      {200, "not json", std::nullopt},
      // Nesting this deep would overflow the stack of any copy or dump of the value.
      {200, R"({"quota":)" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt},
      {503, R"({"quota":{"usedBytes":5,"limitBytes":10}})", std::nullopt},
  };
  for (const auto& c : cases) {
    route(json_answer("GET", "/api/account", c.status, c.body));
    EXPECT_EQ(backend->space(), c.space) << c.status << " " << c.body;
  }
  route(Json{{"path", "/api/account"}, {"dropConnection", true}});
  EXPECT_EQ(backend->space(), std::nullopt);
}

}  // namespace

namespace {

// A host that tells when the key state is asked for: the tree load asks right after it
// released the store, before it decrypts what it listed.
class WatchedHost final : public drive::backend::Host {
 public:
  explicit WatchedHost(std::shared_ptr<drive::backend::Host> inner) : inner_(std::move(inner)) {}
  void emit(std::string_view e, const nlohmann::ordered_json& p, bool main_only) override { inner_->emit(e, p, main_only); }
  spool::SpoolState& spool() override { return inner_->spool(); }
  store::StoreState& store() override { return inner_->store(); }
  net::HttpClient& http() override { return inner_->http(); }
  crypto::CryptoState& crypto() override {
    {
      std::lock_guard l(mu);
      asked = true;
    }
    cv.notify_all();
    return inner_->crypto();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;

 private:
  std::shared_ptr<drive::backend::Host> inner_;
};

TEST_F(StoreBackendTest, ANameIsCachedOnlyBesideTheManifestItCameFrom) {
  add_file_row("f1", std::nullopt, sealed_file("before.txt", own_key()));
  const std::string after = sealed_file("after.txt", own_key());
  auto watched = std::make_shared<WatchedHost>(host);
  std::optional<drive::core::TreeInputs> seen;
  {
    // Hold the key while the load lists the rows, then let a sync replace the manifest
    // between the listing and the decryption.
    std::unique_lock key(crypto.mutex);
    std::thread load([&] { seen = backend::load_inputs(*watched); });
    {
      std::unique_lock l(watched->mu);
      watched->cv.wait(l, [&] { return watched->asked; });
    }
    db().run("UPDATE files SET headers_blob=?2, name=NULL, content_type=NULL WHERE id=?1", "f1", after);
    key.unlock();
    load.join();
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->files.at(0).name, "before.txt");  // the load works on the rows it listed
  EXPECT_EQ(db().query_opt_text("SELECT name FROM files WHERE id='f1'"), std::nullopt);  // no stale cache
  EXPECT_EQ(backend->load_inputs().value().files.at(0).name, "after.txt");
}

}  // namespace
