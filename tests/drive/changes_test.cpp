// Changes made in the drive, on the store-backed backend: files become local rows and
// queued operations (exact manifests and payloads), folders change on the fake service at
// once with the files-mutation token and its one retry.
#include <gmock/gmock.h>

#include "crypto/encrypt.h"
#include "files/content.h"
#include "files/rows.h"
#include "store/offline_queue.h"
#include "store/outbox.h"
#include "store_fixture.h"
#include "support/error_of.h"

namespace {

using drive::core::Fault;
using drive_store_test::Json;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
namespace backend = drive::backend;

class FileChangesTest : public drive_store_test::BackendTest {
 protected:
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : store::list_outbox(db())) out.push_back(e.kind + " " + e.payload_json);
    return out;
  }
  Json payload(std::size_t at) { return Json::parse(store::list_outbox(db()).at(at).payload_json); }
  std::string headers_of(const std::string& id) { return *files::file_headers(db(), id); }
  std::optional<std::string> cached_name(const std::string& id) {
    return db().query_opt_text("SELECT name FROM files WHERE id=?1", id);
  }
  std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

TEST_F(FileChangesTest, NewFileWritesItsRowManifestContentAndQueuedUpload) {
  auto id = backend->new_file("", "Report.PDF", bytes("hello"));
  ASSERT_TRUE(id) << id.error();
  EXPECT_THAT(*id, MatchesRegex("local:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(backend->decrypt_text(headers_of(*id)),
              MatchesRegex(R"(\{"contentType":"application/pdf","filename":"Report.PDF","sizeBytes":5,"uploadedAt":")"
                           R"([0-9-]{10}T[0-9:]{8}\.[0-9]{3}Z"\})"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0], "file_upload {\"headersBlob\":" + Json(headers_of(*id)).dump() + ",\"id\":\"" + *id +
                             "\",\"parentId\":null,\"sizeBytes\":5}");
  EXPECT_EQ(db().query_opt_text("SELECT parent_id FROM files WHERE id=?1", *id), std::nullopt);
  EXPECT_EQ(db().query_int("SELECT size_bytes FROM files WHERE id=?1", *id), 5);
  EXPECT_EQ(cached_name(*id), std::optional<std::string>("Report.PDF"));
  EXPECT_EQ(db().query_opt_text("SELECT content_type FROM files WHERE id=?1", *id),
            std::optional<std::string>("application/pdf"));
  EXPECT_EQ(backend->read_file(*id).value().view(), "hello");

  // Into a shared folder whose key the session lacks: refused before anything is written.
  add_folder_row("sh", std::nullopt, "h");
  set_kv("files_shares", Json{{"folders", {{"sh", {{"shareId", "S"}}}}}, {"keys", {{"S", {{"publicKeyArmored", other_key()}}}}}}.dump());
  EXPECT_EQ(backend->new_file("sh", "x.txt", bytes("x")).error(), backend::kFolderKeyMissing);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(FileChangesTest, SmallContentStaysInTheRowLargeContentStreamsIntoABlob) {
  // (Where in-memory encryption ends, at 8 MiB of plaintext, is shown with the content file.)
  std::vector<std::uint8_t> at(4096, 'a'), above(backend::kInMemoryLimit + 1, 'b');
  auto small = backend->new_file("", "at.bin", at);
  auto large = backend->new_file("", "above.bin", above);
  ASSERT_TRUE(small && large);
  EXPECT_TRUE(files::file_content_source(db(), *small)->is_inline());
  EXPECT_FALSE(files::file_content_source(db(), *large)->is_inline());
  EXPECT_EQ(payload(1)["sizeBytes"], backend::kInMemoryLimit + 1);  // the plaintext's length
  EXPECT_EQ(backend->read_file(*large).value().size(), above.size());
}

TEST_F(FileChangesTest, ContentTypesAndLocalIds) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"Report.PDF", "application/pdf"}, {".pdf", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"}, {"notes", "application/octet-stream"},
      {"file.", "application/octet-stream"}, {".bashrc", "application/octet-stream"},
      {"photo.JPEG", "image/jpeg"}, {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"ÄNDERUNG.MD", "text/markdown"}, {"clip.WebM", "video/webm"},
  };
  for (const auto& c : cases) EXPECT_STREQ(backend::content_type(c.name), c.type) << c.name;
  EXPECT_NE(backend::local_id(), backend::local_id());
}

TEST_F(FileChangesTest, RenamesOfQueuedPromotedAndServiceFiles) {
  const std::string key = own_key();
  // A service file: its manifest keeps every member, the content type stays.
  add_file_row("svc", std::nullopt, seal(Json{{"filename", "a.txt"}, {"contentType", "text/plain"}, {"x", {{"k", 1}}}}, key));
  ASSERT_EQ(backend->rename_file("svc", "a.pdf"), std::nullopt);
  EXPECT_EQ(backend->decrypt_text(headers_of("svc")), R"({"contentType":"text/plain","filename":"a.pdf","x":{"k":1}})");
  EXPECT_EQ(db().query_opt_text("SELECT content_type FROM files WHERE id='svc'"), std::optional<std::string>("text/plain"));
  EXPECT_EQ(queued().back(), "file_rename {\"headersBlob\":" + Json(headers_of("svc")).dump() + ",\"id\":\"svc\"}");

  // A local file with its upload queued: the queued upload carries the new manifest.
  auto local = backend->new_file("", "draft.txt", bytes("d"));
  ASSERT_TRUE(local);
  const std::size_t n = queued().size();
  ASSERT_EQ(backend->rename_file(*local, "final.txt"), std::nullopt);
  EXPECT_EQ(queued().size(), n);
  EXPECT_EQ(payload(n - 1)["headersBlob"], headers_of(*local));
  EXPECT_EQ(cached_name(*local), std::optional<std::string>("final.txt"));

  // Its upload left the outbox and the row went; the promotion names the service copy.
  db().run("DELETE FROM outbox");
  files::delete_file(db(), *local, store::DeletionReason::Replace);
  EXPECT_EQ(backend->rename_file(*local, "again.txt"), std::optional<std::string>(backend::kFileNotFound));
  add_file_row("svc2", std::nullopt, sealed_file("final.txt", key));
  set_kv("drive_inodes", "{}");
  set_kv("files_promoted", Json::array({Json::array({*local, "svc2"})}).dump());
  ASSERT_EQ(backend->rename_file(*local, "again.txt"), std::nullopt);
  EXPECT_EQ(cached_name("svc2"), std::optional<std::string>("again.txt"));
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(payload(0)["id"], "svc2");
}

// New content for a file whose row is gone is never taken as done: a local id whose upload
// became a service file replaces that file; with no row to hold the bytes the call fails,
// so that the drive keeps them and tries again.
TEST_F(FileChangesTest, ReplacingAFileWhoseRowWentKeepsTheBytes) {
  const std::string key = own_key();
  auto local = backend->new_file("", "draft.txt", bytes("d"));
  ASSERT_TRUE(local);
  db().run("DELETE FROM outbox");
  files::delete_file(db(), *local, store::DeletionReason::Replace);
  EXPECT_EQ(backend->replace_file(*local, bytes("new"), 0), std::optional<std::string>(backend::kFileNotFound));
  EXPECT_EQ(backend->replace_file("gone", bytes("new"), 3), std::optional<std::string>(backend::kFileNotFound));
  EXPECT_TRUE(queued().empty());

  add_file_row("svc2", std::nullopt, sealed_file("draft.txt", key), 1, "2025-01-01T00:00:00Z", 4);
  set_kv("files_promoted", Json::array({Json::array({*local, "svc2"})}).dump());
  ASSERT_EQ(backend->replace_file(*local, bytes("new"), 0), std::nullopt);
  EXPECT_EQ(backend->read_file("svc2").value().view(), "new");
  EXPECT_EQ(db().query_int("SELECT size_bytes FROM files WHERE id='svc2'"), 3);
  EXPECT_THAT(queued(), ElementsAre("file_blob_replace {\"expectedVersion\":4,\"id\":\"svc2\",\"sizeBytes\":3}"));
}

// New content for a local file whose upload is queued (and may be on its way already, with
// the content read before): the upload is queued again at the end, under its operation id,
// with the new size and no attempts, so that the page's drain sees the file was saved again,
// also when the size stayed the same.
TEST_F(FileChangesTest, ReplacingALocalFileQueuesItsUploadAgain) {
  auto local = backend->new_file("", "a.txt", bytes("abc"));
  auto other = backend->new_file("", "b.txt", bytes("b"));
  ASSERT_TRUE(local && other);
  const store::OutboxEntry first = store::list_outbox(db()).at(0);
  const std::string other_op = store::list_outbox(db()).at(1).op_id;
  store::bump_outbox_attempt(db(), first.id);
  for (std::string content : {"xyz", "wxyz"}) {
    SCOPED_TRACE(content);
    const std::int64_t last = store::list_outbox(db()).back().id;
    ASSERT_EQ(backend->replace_file(*local, bytes(content), 0), std::nullopt);
    auto q = store::list_outbox(db());
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].op_id, other_op);
    EXPECT_GT(q[1].id, last);
    EXPECT_EQ(q[1].op_id, first.op_id);
    EXPECT_EQ(q[1].attempts, 0);
    EXPECT_EQ(q[1].payload_json, "{\"headersBlob\":" + Json(headers_of(*local)).dump() + ",\"id\":\"" + *local +
                                     "\",\"parentId\":null,\"savedAgain\":true,\"sizeBytes\":" + std::to_string(content.size()) + "}");
  }
  EXPECT_EQ(backend->read_file(*local).value().view(), "wxyz");
}

TEST_F(FileChangesTest, MovesWithinAndAcrossShareDomains) {
  const std::string share = load_share_key("S");
  add_folder_row("s1", std::nullopt, "h");
  add_folder_row("s2", "s1", "h");
  add_folder_row("m1", std::nullopt, "h");
  set_kv("files_shares", Json{{"folders", {{"s1", {{"shareId", "S"}}}}},
                              {"files", {{"solo", {{"shareId", "S"}}}}},
                              {"keys", {{"S", {{"publicKeyArmored", share}}}}}}
                             .dump());
  add_file_row("f", "s2", seal(Json{{"kind", "x"}}, share));  // no "filename": re-created as "file"
  files::put_file_content(db(), "f", crypto::encrypt_binary(bytes("shared bytes"), {share}));
  add_file_row("solo", "m1", sealed_file("solo.txt", own_key()));

  // Within one share: the parent changes and a move is queued.
  EXPECT_EQ(backend->move_file("f", "s1").value(), std::nullopt);
  EXPECT_THAT(queued(), ElementsAre(R"(file_move {"id":"f","parentId":"s1"})"));
  // A file shared on its own cannot go into a shared folder; into an unshared one it can.
  EXPECT_EQ(backend->move_file("solo", "s1").error(), backend::kSharedFileMove);
  EXPECT_EQ(backend->move_file("solo", "").value(), std::nullopt);

  // Out of the share: a new local file under the account's key, the old copy removed.
  auto moved = backend->move_file("f", "m1");
  ASSERT_TRUE(moved && *moved) << (moved ? "" : moved.error());
  EXPECT_THAT(queued(), ElementsAre(R"(file_move {"id":"f","parentId":"s1"})", R"(file_move {"id":"solo","parentId":null})",
                                    ::testing::StartsWith("file_upload "), R"(file_trash {"id":"f"})",
                                    R"(file_delete {"id":"f"})"));
  EXPECT_EQ(payload(2)["parentId"], "m1");
  EXPECT_FALSE(files::file_headers(db(), "f"));
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM deletion_log WHERE what='file' AND reason='user_action' AND detail='f'"), 1);
  EXPECT_EQ(cached_name(**moved), std::optional<std::string>("file"));
  // Encrypted to the account key alone: it opens without the share key.
  std::lock_guard l(crypto.mutex);
  crypto.session->loaded_share_keys.clear();
  auto src = files::file_content_source(db(), **moved);
  EXPECT_EQ(crypto::decrypt_source(*crypto.session, files::to_crypto(std::move(*src))).view(), "shared bytes");
}

TEST_F(FileChangesTest, TrashAndCancel) {
  ASSERT_EQ(backend->trash_file("no-row"), std::nullopt);
  EXPECT_THAT(queued(), ElementsAre(R"(file_trash {"id":"no-row"})"));
  auto local = backend->new_file("", "tmp.txt", bytes("t"));
  ASSERT_TRUE(local);
  ASSERT_EQ(backend->replace_file(*local, bytes("tt"), 0), std::nullopt);
  ASSERT_EQ(backend->cancel_upload(*local), std::nullopt);
  EXPECT_THAT(queued(), ElementsAre(R"(file_trash {"id":"no-row"})"));
  EXPECT_FALSE(files::file_headers(db(), *local));
  ASSERT_EQ(backend->cancel_upload("local:nothing-queued"), std::nullopt);
}

// ---- folders, against the fake service ----

class FolderChangesTest : public drive_store_test::ServiceBackendTest {
 protected:
  static Json token_route(const std::string& token, int times = 0) {
    Json r = json_answer("GET", "/api/auth/csrf-token", 200, Json{{"filesMutate", token}}.dump());
    if (times) r["times"] = times;
    return r;
  }
  void routes(std::vector<Json> list) { fake_->set_routes(Json(list)); }
  // The requests since `from`, as "METHOD path".
  std::vector<std::string> sent_since(std::size_t from) {
    auto all = fake_->requests();
    std::vector<std::string> out;
    for (std::size_t i = from; i < all.size(); ++i)
      out.push_back(all[i]["method"].get<std::string>() + " " + all[i]["target"].get<std::string>());
    return out;
  }
  std::string header(const Json& r, const std::string& name) {
    for (const auto& h : r["headers"])
      if (h[0] == name) return h[1];
    return "";
  }
};

TEST_F(FolderChangesTest, CreateFolderAtTheTopWithTheTokenFetchedOnce) {
  Json first = json_answer("POST", "/api/folders", 201, R"({"id":"new-1","x":2})");
  first["times"] = 1;
  routes({token_route("t1"), first, json_answer("POST", "/api/folders", 201, R"({"id":"new-2"})")});
  const std::size_t from = fake_->requests().size();
  auto id = backend->create_folder("", "Projects");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "new-1");
  auto second = backend->create_folder("new-1", "Inner");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "new-2");
  EXPECT_THAT(sent_since(from), ElementsAre("GET /api/auth/csrf-token", "POST /api/folders", "POST /api/folders"));

  auto reqs = fake_->requests();
  const Json post = reqs[from + 1];
  std::vector<std::string> names = fakes::FakeService::header_names(post);
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("Content-Type"), at("X-Quorvelle-Client"));
  EXPECT_LT(at("X-Quorvelle-Client"), at("X-CSRF-Token"));
  EXPECT_EQ(header(post, "X-CSRF-Token"), "t1");
  Json body = Json::parse(fakes::FakeService::body_of(post));
  EXPECT_EQ(body.dump(), "{\"headersBlob\":" + Json(body["headersBlob"]).dump() + ",\"parentId\":null}");
  const std::string manifest = backend->decrypt_text(body["headersBlob"].get<std::string>());  // the account's own key
  Json m = Json::parse(manifest);
  EXPECT_EQ(manifest, "{\"createdAt\":" + m["createdAt"].dump() + ",\"name\":\"Projects\"}");
  EXPECT_EQ(Json::parse(fakes::FakeService::body_of(reqs[from + 2]))["parentId"], "new-1");

  auto st = db().prepare("SELECT parent_id, name, kind, created_at FROM file_folders WHERE id='new-1'");
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.is_null(0));
  EXPECT_EQ(st.text(1), "Projects");
  EXPECT_TRUE(st.is_null(2));
  EXPECT_EQ(st.text(3), m["createdAt"].get<std::string>());
}

TEST_F(FolderChangesTest, StatusesOfAFolderRequestWithOneRetry) {
  add_folder_row("d", std::nullopt, "h");
  struct Case {
    std::vector<int> answers;  // the PATCH answers in turn
    std::optional<Fault> fault;
    std::size_t token_fetches;
  } cases[] = {
      {{200}, std::nullopt, 1},
      {{204}, std::nullopt, 1},
      {{403, 200}, std::nullopt, 2},
      {{403, 403}, Fault::Denied, 2},
      {{400, 400}, Fault::Io, 2},
      {{400, 404}, Fault::NotFound, 2},
      {{401}, Fault::Denied, 1},
      {{404}, Fault::NotFound, 1},
      {{409}, Fault::Exists, 1},
      {{413}, Fault::TooBig, 1},
      {{507}, Fault::TooBig, 1},
      {{500}, Fault::Io, 1},
  };
  for (const auto& c : cases) {
    std::vector<Json> list{token_route("t1", 1), token_route("t2")};
    for (int status : c.answers) {
      Json r = json_answer("PATCH", "/api/folders/d", status, status == 204 ? "" : "{}");
      r["times"] = 1;
      list.push_back(r);
    }
    routes(list);
    auto fresh = std::make_unique<backend::StoreBackend>(host);  // an empty token cache
    const std::size_t from = fake_->requests().size();
    EXPECT_EQ(fresh->move_folder("d", ""), c.fault) << c.answers[0];
    std::size_t fetches = 0;
    for (const auto& s : sent_since(from)) fetches += s == "GET /api/auth/csrf-token";
    EXPECT_EQ(fetches, c.token_fetches) << c.answers[0];
    EXPECT_EQ(sent_since(from).size(), c.token_fetches + c.answers.size()) << c.answers[0];
    if (c.answers.size() == 2 && !c.fault) {
      // The fresh token stays cached for the next request.
      routes({json_answer("PATCH", "/api/folders/d", 200, "{}")});
      const std::size_t next = fake_->requests().size();
      EXPECT_EQ(fresh->move_folder("d", ""), std::nullopt);
      EXPECT_EQ(header(fake_->requests().at(next), "X-CSRF-Token"), "t2");
    }
  }

  // The token fetch itself: 204 is no token (no folder request follows); offline.
  routes({json_answer("GET", "/api/auth/csrf-token", 204, "")});
  std::size_t from = fake_->requests().size();
  EXPECT_EQ(backend->trash_folder("d"), Fault::Io);
  EXPECT_EQ(sent_since(from), std::vector<std::string>{"GET /api/auth/csrf-token"});
  routes({Json{{"path", "/api/auth/csrf-token"}, {"dropConnection", true}}});
  EXPECT_EQ(backend->trash_folder("d"), Fault::Offline);
  EXPECT_EQ(db().query_opt_text("SELECT deleted_at FROM file_folders WHERE id='d'"), std::nullopt);  // unchanged
}

TEST_F(FolderChangesTest, RenameMoveAndTrashChangeTheRowsOnlyAfterTheService) {
  const std::string key = own_key();
  const std::string share = load_share_key("S");
  add_folder_row("k/1", std::nullopt, seal(Json{{"name", "Old"}, {"kind", "notesRoot"}}, key));
  add_folder_row("s1", std::nullopt, "h");
  add_folder_row("s2", std::nullopt, "h");
  add_folder_row("t1", std::nullopt, "h");
  add_folder_row("child", "t1", "h");
  set_kv("files_shares", Json{{"folders", {{"s1", {{"shareId", "S"}}}, {"s2", {{"shareId", "S"}}}}},
                              {"keys", {{"S", {{"publicKeyArmored", share}}}}}}
                             .dump());
  routes({token_route("t1"), json_answer("PATCH", "/api/folders/k%2F1", 200, "{}"),
          json_answer("PATCH", "/api/folders/s1", 200, "{}"), json_answer("DELETE", "/api/folders/t1", 200, "{}"),
          json_answer("POST", "/api/folders", 200, R"({"noid":1})")});
  std::size_t from = fake_->requests().size();

  EXPECT_EQ(backend->rename_folder("unknown", "x"), Fault::NotFound);
  EXPECT_TRUE(sent_since(from).empty());

  // The id goes as one path segment; the manifest keeps its kind, in the row too.
  EXPECT_EQ(backend->rename_folder("k/1", "New"), std::nullopt);
  EXPECT_EQ(backend->decrypt_text(*files::file_folder_headers(db(), "k/1")), R"({"kind":"notesRoot","name":"New"})");
  auto st = db().prepare("SELECT name, kind FROM file_folders WHERE id='k/1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0) + "/" + st.text(1), "New/notesRoot");

  // A folder never leaves its share domain; within one share it moves.
  add_folder_row("s1a", "s1", "h");
  from = fake_->requests().size();
  EXPECT_EQ(backend->move_folder("k/1", "s1"), Fault::Denied);
  EXPECT_EQ(backend->move_folder("s1a", ""), Fault::Denied);
  EXPECT_TRUE(sent_since(from).empty());
  routes({token_route("t1"), json_answer("PATCH", "/api/folders/s1a", 200, "{}")});
  EXPECT_EQ(backend->move_folder("s1a", "s2"), std::nullopt);
  EXPECT_EQ(db().query_opt_text("SELECT parent_id FROM file_folders WHERE id='s1a'"), std::optional<std::string>("s2"));

  routes({token_route("t1"), json_answer("DELETE", "/api/folders/t1", 200, ""),
          json_answer("POST", "/api/folders", 200, R"({"noid":1})")});
  EXPECT_EQ(backend->trash_folder("t1"), std::nullopt);
  EXPECT_TRUE(db().query_opt_text("SELECT deleted_at FROM file_folders WHERE id='t1'"));
  EXPECT_FALSE(db().query_opt_text("SELECT deleted_at FROM file_folders WHERE id='child'"));  // only the folder

  // An answer without an id: no row.
  const auto rows = db().query_int("SELECT COUNT(*) FROM file_folders");
  EXPECT_EQ(backend->create_folder("", "X").error(), Fault::Io);
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM file_folders"), rows);

  // Locked: no key for the parent's domain, refused before any request.
  lock();
  from = fake_->requests().size();
  EXPECT_EQ(backend->create_folder("", "Y").error(), Fault::Denied);
  EXPECT_TRUE(sent_since(from).empty());
}

}  // namespace
