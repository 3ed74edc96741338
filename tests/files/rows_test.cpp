// File and folder rows, the keep-offline rule and its clean-ups, versions and purges, on a
// real store file.
#include "files/content.h"
#include "files/fixture.h"
#include "files/keep.h"
#include "files/rows.h"
#include "files/versions.h"
#include "store/deletion_log.h"
#include "store/kv.h"
#include "store/outbox.h"
#include "store/store_test_util.h"

namespace {

using files_test::pattern;

// Fixture for the row tests and the base of KeepTest. Tests change rows through the files::
// functions, or by raw SQL for states set directly, then check them through the listings or a
// direct query.
class RowsTest : public files_test::StoreTest {
 protected:
  // Builds a row as a service listing would give it: live, under parent p1, 42 bytes, version 3
  // unless told otherwise. Tests change single fields on the copy, so a difference afterwards
  // comes from that one field.
  files::SyncedFile synced(const std::string& id, const std::string& hdr, std::int64_t version = 3) {
    return {id, std::string("p1"), hdr, 42, "2025-02-01", std::nullopt, version};
  }
  // Reads one text column, with the id bound as ?1. A NULL column and a missing row both come back
  // empty, so tests that must tell them apart count rows instead.
  std::optional<std::string> text(const std::string& sql, const std::string& id) {
    return db().query_opt_text(sql, id);
  }
};

TEST_F(RowsTest, UpsertKeepsTheCacheOnlyForTheSameManifest) {
  files::upsert_file(db(), synced("f", "m1"));
  files::set_file_name(db(), "f", "a.txt", "text/plain");
  db().run("UPDATE files SET keep_offline=1, server_purged_at='x' WHERE id='f'");
  files::put_file_content(db(), "f", pattern(4));

  // The same headers text m1 with a new creation date and a deletion. The deletion is taken over,
  // while the first created_at stays, as do the name, type, keep flag, content and purge mark.
  auto again = synced("f", "m1");
  again.created_at = "2030";
  again.deleted_at = "trashed";
  files::upsert_file(db(), again);
  // The flag picks one side: true lists trashed rows only, false live rows only. The row is found
  // here only because the upsert wrote deleted_at.
  auto rows = files::list_files(db(), true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "a.txt");
  EXPECT_EQ(rows[0].content_type, "text/plain");
  EXPECT_EQ(rows[0].created_at, "2025-02-01");
  EXPECT_TRUE(rows[0].keep);
  EXPECT_TRUE(rows[0].has_content);
  EXPECT_EQ(rows[0].server_purged_at, "x");

  // m2 differs from m1, so the cached name and type go with the old headers. The version falls
  // from 3 to 0: the incoming number is written as it is, not the higher of the two.
  auto changed = synced("f", "m2", 0);  // an absent version writes 0; null deletedAt untrashes
  files::upsert_file(db(), changed);
  rows = files::list_files(db(), false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].name);
  EXPECT_FALSE(rows[0].content_type);
  EXPECT_EQ(rows[0].version, 0);
  EXPECT_TRUE(files::list_files(db(), true).empty());

  // The name is set again because the upsert above cleared it; without this the next check would
  // pass whatever set_file_headers does. Unlike upsert_file, that call doesn't compare old and new
  // text.
  files::set_file_name(db(), "f", "b", "c");
  files::set_file_headers(db(), "f", "m2");  // same text still clears
  EXPECT_FALSE(files::list_files(db(), false)[0].name);
}

TEST_F(RowsTest, UpsertDoesNotBringBackAFileWhoseDeletionIsQueued) {
  // Deleted forever here while a walk's listing, answered before the service heard of it,
  // still names the file: the row stays gone until the deletion has left the outbox.
  files::upsert_file(db(), synced("f", "m1"));
  files::delete_file(db(), "f", store::DeletionReason::UserAction);
  // Two of these entries must not matter: a payload that isn't JSON may not make the upsert fail,
  // and a deletion of g says nothing about f. The trash and the delete both name f, and each alone
  // holds the row back.
  store::enqueue(db(), "op-bad", "file_upload", "not json");
  store::enqueue(db(), "op-other", "file_delete", R"({"id":"g"})");
  store::enqueue(db(), "op-trash", "file_trash", R"({"id":"f"})");
  store::enqueue(db(), "op-del", "file_delete", R"({"id":"f"})");
  struct Case {
    const char* what;
    std::optional<std::string> deleted_at;
  };
  for (const Case& c : {Case{"live listing", std::nullopt}, Case{"trash listing", std::string("2025-02-01")}}) {
    auto row = synced("f", "m1");
    row.deleted_at = c.deleted_at;
    files::upsert_file(db(), row);
    EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM files WHERE id='f'"), 0) << c.what;
  }
  // The deletion of g is still queued, and g2 is written all the same: ids are matched whole, not
  // by prefix.
  files::upsert_file(db(), synced("g2", "m1"));  // other files are still written
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM files WHERE id='g2'"), 1);

  // Outbox rows are removed by their own id, not by the op_id given to enqueue, so the list is
  // searched for the matching entry first.
  for (const auto& e : store::list_outbox(db()))
    if (e.op_id == "op-del") store::delete_outbox_row(db(), e.id);
  // The row is missing at this point, so a queued trash blocks inserting a file as well as
  // overwriting one.
  files::upsert_file(db(), synced("f", "m1"));
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM files WHERE id='f'"), 0) << "the trash is still queued";
  for (const auto& e : store::list_outbox(db()))
    if (e.op_id == "op-trash") store::delete_outbox_row(db(), e.id);
  files::upsert_file(db(), synced("f", "m1"));
  EXPECT_EQ(db().query_int("SELECT COUNT(*) FROM files WHERE id='f'"), 1);
}

TEST_F(RowsTest, UpsertLeavesAFileWhoseChangeIsQueued) {
  // A walk's listing answered before the service took a change made here still shows the
  // old row: the local one stays until the change has left the outbox.
  for (const char* kind : {"file_rename", "file_move", "file_trash", "file_restore"}) {
    SCOPED_TRACE(kind);
    db().run("DELETE FROM outbox");
    // From the second kind on, the row left by the pass before is at version 4. With the outbox
    // empty this upsert puts it back to 3, which the version check below relies on.
    files::upsert_file(db(), synced("f", "m1"));
    files::set_file_headers(db(), "f", "renamed");
    files::set_file_deleted(db(), "f", std::string("2026-12-01"));
    store::enqueue(db(), "op-1", kind, R"({"id":"f"})");
    // The incoming row differs in all three checked columns: m1 against renamed, live against
    // trashed, version 4 against 3. None may get through, so the row is held back whole rather
    // than merged.
    files::upsert_file(db(), synced("f", "m1", 4));
    EXPECT_EQ(text("SELECT headers_blob FROM files WHERE id=?1", "f"), "renamed");
    EXPECT_EQ(text("SELECT deleted_at FROM files WHERE id=?1", "f"), "2026-12-01");
    EXPECT_EQ(db().query_int("SELECT version FROM files WHERE id='f'"), 3);

    db().run("DELETE FROM outbox");
    files::upsert_file(db(), synced("f", "m1", 4));  // sent: the service's row is the newer
    EXPECT_EQ(text("SELECT headers_blob FROM files WHERE id=?1", "f"), "m1");
    EXPECT_FALSE(text("SELECT deleted_at FROM files WHERE id=?1", "f"));
  }
}

TEST_F(RowsTest, ListingOrderFlagsAndJson) {
  add_file("old", std::nullopt, "2025-01-01");
  add_file("new", std::string("p"), "2025-06-01");
  add_file("bin", std::nullopt, "2025-03-01");
  files::set_file_deleted(db(), "bin", std::string("2025-07"));
  db().run("UPDATE files SET content_path='gone.pgp', content_len=1 WHERE id='old'");
  add_folder("p");
  db().run("UPDATE file_folders SET keep_offline=1 WHERE id='p'");

  auto live = files::list_files(db(), false);
  // Live files come newest first, so June's new stands before January's old. The trashed bin is
  // left out until its deleted_at is cleared below.
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].id, "new");
  EXPECT_EQ(live[1].id, "old");
  EXPECT_TRUE(live[1].has_content);  // the columns only, not the file system
  EXPECT_FALSE(live[0].keep);         // kept through its folder only
  auto j = store::to_json(live[0]);
  // The keys are counted before j is subscripted, because operator[] on a non-const JSON object
  // adds a missing key as null and would change the count.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 12u);
  EXPECT_TRUE(j["deletedAt"].is_null());
  EXPECT_EQ(j["parentId"], "p");

  files::set_file_deleted(db(), "bin", std::nullopt);
  EXPECT_EQ(files::list_files(db(), false).size(), 3u);
  // An empty parent has two meanings: a file at the root, such as old, or an id with no row.
  EXPECT_EQ(files::file_parent_id(db(), "new"), "p");
  EXPECT_FALSE(files::file_parent_id(db(), "old"));
  EXPECT_FALSE(files::file_parent_id(db(), "missing"));
}

TEST_F(RowsTest, FolderUpsertListingAndDelete) {
  files::upsert_file_folder(db(), {"a", std::nullopt, "h1", "2025-02", std::nullopt});
  files::upsert_file_folder(db(), {"b", std::string("a"), "h2", "2025-01", std::nullopt});
  files::set_file_folder_name(db(), "a", "Docs", std::string("notesRoot"));
  // Same headers h1, so the name and kind set above survive, and created_at stays 2025-02 although
  // 2030 is passed.
  files::upsert_file_folder(db(), {"a", std::nullopt, "h1", "2030", std::nullopt});
  auto folders = files::list_file_folders(db());
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].id, "b");  // oldest first
  EXPECT_EQ(folders[1].name, "Docs");
  EXPECT_EQ(folders[1].kind, "notesRoot");
  EXPECT_EQ(folders[1].created_at, "2025-02");
  // New headers h9 drop the cached name. Index 1 is still a, because its creation date didn't move
  // to 2030 and 2025-02 sorts after b's 2025-01.
  files::upsert_file_folder(db(), {"a", std::nullopt, "h9", "2030", std::nullopt});
  EXPECT_FALSE(files::list_file_folders(db())[1].name);
  files::set_file_folder_deleted(db(), "b", std::string("now"));
  EXPECT_EQ(files::list_file_folders(db()).size(), 1u);

  add_file("child", std::string("a"));
  files::delete_file_folder(db(), "a");
  // An id without a row is no error and adds no log entry, hence the single entry below.
  files::delete_file_folder(db(), "nothing");
  auto log = store::recent_deletions(db(), -1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "file_folder");
  EXPECT_EQ(log[0].reason, "share_left");
  EXPECT_EQ(files::file_parent_id(db(), "child"), "a");  // left in place
}

// ---- keep-offline -------------------------------------------------------------------------

class KeepTest : public RowsTest {
 protected:
  // The folder plain lies outside every keep rule, so a file in it is kept only for a reason of
  // its own.
  void SetUp() override {
    RowsTest::SetUp();
    // top (marked) > l1 > l2 (trashed) > l3; notes (notesRoot) > n1; bin (marked, trashed) > b1
    add_folder("top");
    add_folder("l1", std::string("top"));
    add_folder("l2", std::string("l1"));
    add_folder("l3", std::string("l2"));
    add_folder("notes");
    add_folder("n1", std::string("notes"));
    add_folder("bin");
    add_folder("b1", std::string("bin"));
    add_folder("plain");
    files::set_folder_keep(db(), "top", true);
    files::set_folder_keep(db(), "bin", true);
    files::set_file_folder_deleted(db(), "l2", std::string("t"));
    files::set_file_folder_deleted(db(), "bin", std::string("t"));
    files::set_file_folder_name(db(), "notes", "Notes", std::string("notesRoot"));
  }
  // Sorted here so that tests needn't depend on the query's order. The limit applies before the
  // sort, so with a small limit only the number of ids is worth checking.
  std::vector<std::string> needing(bool kept_only, std::uint32_t limit = 100) {
    auto ids = files::files_needing_content(db(), limit, kept_only);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(KeepTest, KeptFoldersReachThreeLevelsDownThroughTrashedFolders) {
  add_file("deep", std::string("l3"));
  add_file("note", std::string("n1"));
  add_file("inbin", std::string("b1"));
  add_file("loose", std::string("plain"));
  add_file("mine", std::string("plain"));
  add_file("trashed", std::string("top"));
  files::set_file_keep(db(), "mine", true);
  files::set_file_deleted(db(), "trashed", std::string("t"));
  // deep is three levels below top, and the trashed l2 on the way doesn't cut the chain. inbin is
  // left out because the marked folder bin is itself trashed; trashed is left out because the file
  // is, although its folder is kept.
  EXPECT_EQ(needing(true), (std::vector<std::string>{"deep", "mine", "note"}));
  // Without kept_only every live file lacking content counts, so inbin and loose join the list;
  // the trashed file still doesn't.
  EXPECT_EQ(needing(false), (std::vector<std::string>{"deep", "inbin", "loose", "mine", "note"}));
  // A limit of 0 means nothing, not unlimited.
  EXPECT_TRUE(files::files_needing_content(db(), 0, false).empty());
  EXPECT_EQ(files::files_needing_content(db(), 2, false).size(), 2u);

  // Without its cached kind the notes root keeps nothing.
  db().run("UPDATE file_folders SET kind=NULL WHERE id='notes'");
  EXPECT_EQ(needing(true), (std::vector<std::string>{"deep", "mine"}));
}

TEST_F(KeepTest, DropKeepsMarkedLocalAndQueuedContent) {
  // Only deep sits in a kept folder; the others share plain, so each one stays or goes for a
  // single reason.
  for (std::string id : {"deep", "mine", "local:x", "queued", "replace", "gone", "bigone", "trash"})
    add_file(id, std::string(id == "deep" ? "l3" : "plain"));
  files::set_file_keep(db(), "mine", true);
  files::set_file_deleted(db(), "local:x", std::string("t"));
  files::set_file_deleted(db(), "trash", std::string("t"));
  for (std::string id : {"deep", "mine", "local:x", "queued", "replace", "gone", "trash"})
    files::put_file_content(db(), id, pattern(10));
  // One byte over the inline limit puts this content in a blob file, while the 10-byte ones stay
  // in the store. The drop has to clear both kinds.
  files::put_file_content(db(), "bigone", pattern(files::kInlineLimit + 1));
  // An upload or a blob replace still queued needs the local bytes, so they stay. A rename names
  // its file too but sends no content, so gone isn't protected by it.
  db().run(
      "INSERT INTO outbox(op_id, kind, payload_json, created_at) VALUES "
      "('o1','file_upload','{\"id\":\"queued\"}','1'), ('o2','file_blob_replace','{\"id\":\"replace\"}','1'), "
      "('o3','file_rename','{\"id\":\"gone\"}','1')");
  files::set_download_all(db(), true);  // plays no part

  auto freed = files::drop_unkept_content(db());
  EXPECT_EQ(freed.files, 3u);
  // gone and trash give 10 bytes each and bigone gives kInlineLimit + 1. The trashed local:x isn't
  // counted: unlike trash, its local: id protects its content.
  EXPECT_EQ(freed.bytes, std::int64_t(10 + 10 + files::kInlineLimit + 1));
  auto has = [&](const std::string& id) { return files::file_version_and_content(db(), id).second; };
  for (std::string id : {"deep", "mine", "local:x", "queued", "replace"}) EXPECT_TRUE(has(id)) << id;
  for (std::string id : {"gone", "bigone", "trash"}) EXPECT_FALSE(has(id)) << id;
  EXPECT_TRUE(blob_names().empty());
  EXPECT_EQ(files::list_files(db(), true).size(), 2u);  // rows stay

  auto again = files::drop_unkept_content(db());
  EXPECT_EQ(again.files, 0u);
  EXPECT_EQ(again.bytes, 0);
  EXPECT_EQ(files::to_json(again), (nlohmann::ordered_json{{"files", 0}, {"bytes", 0}}));
}

TEST_F(KeepTest, SnapshotListsScanOnce) {
  add_file("a", std::string("plain"));
  add_file("b", std::string("plain"));
  add_file("c", std::string("shared-files"));
  add_file("d");
  for (std::string id : {"a", "b", "c", "d"}) files::set_file_keep(db(), id, true);
  auto s = files::keep_snapshot(db());
  EXPECT_FALSE(s.all);
  EXPECT_TRUE(s.scan_root);
  EXPECT_EQ(s.files.size(), 4u);
  std::vector<std::string> folders = s.folders;
  std::sort(folders.begin(), folders.end());
  // bin and b1 are missing because a trashed folder's mark keeps nothing, whereas l2 and l3 are in
  // through top.
  EXPECT_EQ(folders, (std::vector<std::string>{"l1", "l2", "l3", "n1", "notes", "top"}));
  EXPECT_EQ(std::count(s.scan.begin(), s.scan.end(), "plain"), 1);
  EXPECT_EQ(std::count(s.scan.begin(), s.scan.end(), "shared-files"), 0);
  // Seven is the six kept folders plus plain, listed once although a and b both lie in it. The
  // root, needed for d, is told by scan_root and not by an entry here.
  EXPECT_EQ(s.scan.size(), 7u);
  files::set_download_all(db(), true);
  EXPECT_TRUE(files::keep_snapshot(db()).all);
  EXPECT_EQ(store::get_kv(db(), "files_download_all"), "1");
  EXPECT_FALSE(store::get_kv(db(), "keep"));
}

TEST_F(KeepTest, EmptyingTheTrashRemovesRowsBlobsAndLogsOnce) {
  // With nothing in the trash the call returns 0 and writes no log entry.
  EXPECT_EQ(files::empty_local_file_trash(db()), 0);
  EXPECT_TRUE(store::recent_deletions(db(), -1).empty());
  add_file("t1");
  add_file("t2");
  add_file("live");
  // All three sizes are over the inline limit, so each file has its own blob and the directory
  // listing shows exactly which were removed.
  files::put_file_content(db(), "t1", pattern(files::kInlineLimit + 1));
  files::put_file_content(db(), "t2", pattern(files::kInlineLimit + 2));
  files::put_file_content(db(), "live", pattern(files::kInlineLimit + 3));
  std::filesystem::remove(blobs() / "t2.pgp");  // already gone: no error
  files::set_file_deleted(db(), "t1", std::string("x"));
  files::set_file_deleted(db(), "t2", std::string("x"));
  EXPECT_EQ(files::empty_local_file_trash(db()), 2);
  EXPECT_EQ(blob_names(), std::vector<std::string>{"live.pgp"});
  auto log = store::recent_deletions(db(), -1);
  // One entry covers the whole run and carries the row count, 2, instead of one entry per file.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rows, 2);
  EXPECT_EQ(log[0].detail, "local file trash emptied by the user");
}

// ---- versions and purges --------------------------------------------------------------------

TEST_F(RowsTest, PurgeMarkIsSetOnce) {
  test_clock::Scope<> clock(1735689600);  // 2025-01-01T00:00:00Z
  add_file("live");
  add_file("trashed");
  files::set_file_deleted(db(), "trashed", std::string("2024-12-01"));
  EXPECT_EQ(files::mark_file_server_purged(db(), "live"), 1);
  EXPECT_EQ(files::mark_file_server_purged(db(), "trashed"), 1);
  // An hour later a second mark would write 01:00:00, so the unchanged midnight stamps below prove
  // that the first one stands. A repeated mark and an unknown id both return 0.
  clock.clock->advance(std::chrono::hours(1));
  EXPECT_EQ(files::mark_file_server_purged(db(), "live"), 0);
  EXPECT_EQ(files::mark_file_server_purged(db(), "unknown"), 0);
  // Marking a live file also trashes it, with the same time in both columns. A file already in the
  // trash keeps its earlier date, 2024-12-01.
  EXPECT_EQ(text("SELECT deleted_at FROM files WHERE id=?1", "live"), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT server_purged_at FROM files WHERE id=?1", "live"), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(text("SELECT deleted_at FROM files WHERE id=?1", "trashed"), "2024-12-01");
}

TEST_F(RowsTest, PurgedFileWithContentIsClonedForReupload) {
  const std::string fresh = "local:0b4c7a8e-1f6d-4c3b-9a2e-5d6f7a8b9c0d";
  add_file("svc", std::string("p9"), "2024-05-05");
  // Values that the clone must not inherit: it starts at version 0, without the keep mark, name or
  // purge mark. Parent and creation date do carry over.
  db().run("UPDATE files SET version=7, keep_offline=1, name='n' WHERE id='svc'");
  auto big = pattern(files::kInlineLimit + 1);
  files::put_file_content(db(), "svc", big);
  files::mark_file_server_purged(db(), "svc");

  auto plan = files::clone_purged_file_for_reupload(db(), "svc", fresh);
  // sizeBytes is 5 although the content is kInlineLimit + 1 bytes long: the plan doesn't measure
  // the content.
  EXPECT_EQ(files::to_json(plan),
            (nlohmann::ordered_json{{"id", fresh}, {"parentId", "p9"}, {"headersBlob", "hdr"}, {"sizeBytes", 5}}));
  EXPECT_FALSE(text("SELECT id FROM files WHERE id=?1", "svc"));
  auto rows = files::list_files(db(), false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, fresh);
  EXPECT_EQ(rows[0].version, 0);
  EXPECT_FALSE(rows[0].keep);
  EXPECT_FALSE(rows[0].name);
  EXPECT_FALSE(rows[0].server_purged_at);
  EXPECT_EQ(rows[0].created_at, "2024-05-05");
  EXPECT_EQ(std::move(*files::file_content_source(db(), fresh)).into_bytes(), big);
  // The blob now goes by the new id, with the colon turned into an underscore in the file name,
  // and none is left under svc.
  EXPECT_EQ(blob_names(), std::vector<std::string>{"local_0b4c7a8e-1f6d-4c3b-9a2e-5d6f7a8b9c0d.pgp"});
  auto log = store::recent_deletions(db(), -1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].reason, "user_action");
  EXPECT_EQ(log[0].detail, "svc restored as " + fresh + " (re-uploaded to the server)");
}

TEST_F(RowsTest, PurgedFileWithoutContentIsRefused) {
  add_file("bare");
  files::mark_file_server_purged(db(), "bare");
  EXPECT_EQ(error_of([&] { files::clone_purged_file_for_reupload(db(), "bare", "local:n"); }),
            files::kNeverDownloaded);
  // Still one row: the refusal comes without leaving a half-made clone behind.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM files"), 1);
  EXPECT_EQ(error_of([&] { files::clone_purged_file_for_reupload(db(), "unknown", "local:n"); }),
            "query returned no row");
  // A new id already in use: the constraint error, nothing changed.
  add_file("other");
  // bare needs content now, or the call would stop at the never-downloaded refusal before reaching
  // the id clash.
  files::put_file_content(db(), "bare", pattern(3));
  EXPECT_NE(error_of([&] { files::clone_purged_file_for_reupload(db(), "bare", "other"); }), "");
  // Both bare and other remain, so the failed clone didn't remove its source row.
  EXPECT_EQ(db().query_int("SELECT count(*) FROM files"), 2);
}

}  // namespace
