#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "core_fixture.h"
#include "util/error.h"

using namespace drive_test;
using namespace std::chrono_literals;
using drive::core::Fault;
using drive::core::Space;
namespace tree = drive::tree;

TEST_F(CoreTest, InodesStayAcrossRebuildsAndRestarts) {
  Ino doc = ino_of(kRoot, "doc.txt");
  Ino sub = ino_of(kRoot, "Sub");
  EXPECT_GE(doc, 1048576u);  // the fresh table's first number
  backend->stamp = "s2";
  backend->add_file("f2", "b.txt", "p", "x");
  ASSERT_TRUE(*core->rebuild_if_changed());
  EXPECT_EQ(ino_of(kRoot, "doc.txt"), doc);
  EXPECT_EQ(ino_of(kRoot, "Sub"), sub);
  Ino b = ino_of(kRoot, "b.txt");

  // The persisted table carries the reservation ahead of the numbers handed out.
  ASSERT_TRUE(backend->saved);
  std::uint64_t saved_next = backend->saved->next;
  EXPECT_EQ(saved_next, b + 1 + tree::kReservation);

  // A restart: a new core over the same stored table keeps every number, and new keys
  // start above the reservation (numbers handed out before the crash are never reused).
  auto b2 = std::make_unique<MemoryBackend>();
  auto* be2 = b2.get();
  be2->selection = {"p"};
  be2->folders = backend->folders;
  be2->files = backend->files;
  be2->saved = backend->saved;
  be2->add_file("f3", "c.txt", "p", "y");
  auto again = DriveCore::create(std::move(b2));
  ASSERT_FALSE(again->rebuild_with("s1"));
  EXPECT_EQ(again->lookup(kRoot, "doc.txt")->first, doc);
  EXPECT_EQ(again->lookup(kRoot, "b.txt")->first, b);
  EXPECT_EQ(again->lookup(kRoot, "c.txt")->first, saved_next);
}

TEST_F(CoreTest, RebuildIfChangedAndFailingInputs) {
  backend->clear_calls();
  EXPECT_TRUE(*core->rebuild_if_changed() == false);  // same stamp "s1"
  EXPECT_EQ(backend->count("load_inputs"), 0);
  backend->stamp = "s2";
  EXPECT_TRUE(*core->rebuild_if_changed());
  EXPECT_FALSE(*core->rebuild_if_changed());
  ASSERT_FALSE(core->rebuild_with(std::nullopt));
  EXPECT_TRUE(*core->rebuild_if_changed());  // no stamp kept: rebuilds again

  backend->fail["load_inputs"] = "store not open";
  backend->promotions = {{"local:x", "S"}};
  backend->stamp = "s3";
  auto r = core->rebuild_if_changed();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "store not open");
  EXPECT_EQ(backend->promotions.size(), 1u);  // not consumed
  EXPECT_TRUE(core->lookup(kRoot, "doc.txt"));

  backend->fail = {{"take_promotions", "x"}, {"take_uploads", "x"}, {"pending_file_ids", "x"}};
  EXPECT_TRUE(*core->rebuild_if_changed());
}

TEST_F(CoreTest, FailedSaveStaysDirtyAndIsWrittenLater) {
  backend->fail["save_inodes"] = "disk full";
  write_new(kRoot, "n.txt", "abc");
  EXPECT_EQ(commit_after(2s), 1u);  // keys the new file: the table changed
  EXPECT_TRUE(core->with_data([](auto& d) { return d.inodes.dirty; }));
  backend->fail.clear();
  core->save_inodes();
  auto next = core->with_data([](auto& d) { return d.inodes.next; });
  EXPECT_EQ(backend->saved->next, next + tree::kReservation);
}

TEST_F(CoreTest, LocalIdPromotionKeepsInode) {
  Ino n = write_new(kRoot, "new.txt", "content");
  EXPECT_EQ(commit_after(2s), 1u);
  std::string local = "local:1";
  ASSERT_TRUE(backend->files.contains(local));
  EXPECT_EQ(backend->files[local].content, "content");
  core->with_data([&](auto& d) {
    EXPECT_EQ(d.inodes.map.at("f:" + local), n);
    EXPECT_EQ(d.inodes.disk.at(n), 0);
    EXPECT_EQ(std::get<tree::FileKind>(d.tree.get(n)->kind), (tree::FileKind{local, 0}));
  });
  // The page uploads it; the store now knows it under its service id with a version.
  auto f = backend->files[local];
  backend->files.erase(local);
  f.version = 3;
  backend->files["S1"] = f;
  backend->promotions = {{local, "S1"}};
  ASSERT_FALSE(core->rebuild_with("s2"));
  EXPECT_EQ(ino_of(kRoot, "new.txt"), n);
  core->with_data([&](auto& d) {
    EXPECT_FALSE(d.inodes.map.contains("f:" + local));
    EXPECT_EQ(d.inodes.disk.at(n), 1);
  });
  EXPECT_EQ(backend->saved->map.at("f:S1"), n);
}

TEST_F(CoreTest, CommitWaitsForTwoQuietSecondsAfterClose) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = *core->open(doc, true, false);
  ASSERT_TRUE(core->write(fh, 5, bytes_of(" world")));
  EXPECT_EQ(commit_after(5s, true), 0u);  // open: never, even forced
  core->release(fh);
  EXPECT_EQ(commit_after(1900ms), 0u);
  EXPECT_EQ(backend->count("replace_file"), 0);
  backend->clear_calls();
  EXPECT_EQ(commit_after(100ms), 1u);
  EXPECT_EQ(backend->files["f1"].content, "hello world");
  EXPECT_EQ(backend->replaced_base, 7);  // the version the file had when it was opened
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"replace_file", "note_queued", "save_inodes", "request_sync"}));
  EXPECT_EQ(backend->notices, (std::vector<std::string>{"queued:f1:doc.txt"}));
  core->with_data([&](auto& d) { EXPECT_EQ(d.inodes.uploading.at("f1"), doc); });
  EXPECT_TRUE(core->space_stale());
  EXPECT_EQ(commit_after(5s), 0u);  // clean now
}

TEST_F(CoreTest, FailedCommitIsRetried) {
  write_new(kRoot, "n.txt", "abc");
  backend->fail["new_file"] = "store not open";
  EXPECT_EQ(commit_after(2s), 0u);
  EXPECT_EQ(commit_after(500ms), 0u);
  EXPECT_EQ(backend->count("new_file"), 2);
  EXPECT_EQ(backend->count("note_queued"), 0);
  EXPECT_EQ(backend->count("request_sync"), 0);
  EXPECT_FALSE(core->space_stale());
  backend->fail.clear();
  EXPECT_EQ(commit_after(500ms), 1u);
  EXPECT_EQ(backend->files["local:1"].content, "abc");
}

TEST_F(CoreTest, ScratchAndTopLevelFilesAreNeverSent) {
  write_new(kRoot, "doc.txt~", "x");
  write_new(kRoot, ".~lock.doc.txt#", "x");
  EXPECT_EQ(commit_after(10s, true), 0u);
  EXPECT_EQ(backend->count("new_file"), 0);
}

TEST_F(CoreTest, EditorSaveByRenameKeepsStoredIdentity) {
  Ino doc = ino_of(kRoot, "doc.txt");
  backend->clear_calls();
  // Move the stored file aside, write the new version under a scratch name, rename it in.
  ASSERT_FALSE(core->rename(kRoot, "doc.txt", kRoot, "doc.txt~", false));
  Ino tmp = write_new(kRoot, ".goutputstream-AB12", "new text");
  ASSERT_FALSE(core->rename(kRoot, ".goutputstream-AB12", kRoot, "doc.txt", false));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"read_file"}));  // the old content for doc.txt~
  EXPECT_EQ(ino_of(kRoot, "doc.txt"), tmp);
  Ino backup = ino_of(kRoot, "doc.txt~");
  EXPECT_EQ(backup, doc);
  core->with_data([&](auto& d) {
    EXPECT_EQ(std::get<tree::FileKind>(d.tree.get(tmp)->kind), (tree::FileKind{"f1", 7}));
    EXPECT_TRUE(std::holds_alternative<tree::LocalKind>(d.tree.get(backup)->kind));
  });
  auto fh = *core->open(backup, false, false);
  EXPECT_EQ(read_all(fh), "hello");
  core->release(fh);
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "new text");
  EXPECT_EQ(backend->replaced_base, 7);
  EXPECT_EQ(backend->count("new_file"), 0);
  EXPECT_EQ(backend->count("trash_file"), 0);
}

TEST_F(CoreTest, ScratchRenameAndBackCallsNothing) {
  backend->clear_calls();
  ASSERT_FALSE(core->rename(kRoot, "doc.txt", kRoot, "doc.txt~", false));
  core->with_data([](auto& d) { EXPECT_EQ(d.shadows.size(), 1u); });
  ASSERT_FALSE(core->rename(kRoot, "doc.txt~", kRoot, "doc.txt", false));
  core->with_data([](auto& d) { EXPECT_TRUE(d.shadows.empty()); });
  EXPECT_TRUE(backend->calls.empty());
}

TEST_F(CoreTest, StoredRenamesAndMoves) {
  Ino sub = ino_of(kRoot, "Sub");
  ASSERT_FALSE(core->rename(kRoot, "doc.txt", sub, "moved.txt", false));
  EXPECT_EQ(backend->files["f1"].name, "moved.txt");
  EXPECT_EQ(backend->files["f1"].parent, "s");
  EXPECT_EQ(backend->count("request_sync"), 1);

  // A "local:" file may be renamed in place but not moved.
  write_new(kRoot, "n.txt", "abc");
  commit_after(2s);
  EXPECT_FALSE(core->rename(kRoot, "n.txt", kRoot, "m.txt", false));
  EXPECT_EQ(core->rename(kRoot, "m.txt", sub, "m.txt", false), Fault::Busy);

  // A move that re-creates the file adopts the new id with dirty content.
  backend->move_recreates = true;
  ASSERT_FALSE(core->rename(sub, "moved.txt", kRoot, "back.txt", false));
  Ino back = ino_of(kRoot, "back.txt");
  core->with_data([&](auto& d) {
    auto& k = std::get<tree::FileKind>(d.tree.get(back)->kind);
    EXPECT_TRUE(k.id.starts_with("local:"));
    EXPECT_TRUE(d.contents.at(back).dirty);
  });

  backend->fail["rename_file"] = "x";
  EXPECT_EQ(core->rename(kRoot, "back.txt", kRoot, "again.txt", false), Fault::Io);
  EXPECT_TRUE(core->lookup(kRoot, "back.txt"));
}

TEST_F(CoreTest, RenameGuards) {
  Ino sub = ino_of(kRoot, "Sub");
  EXPECT_FALSE(core->rename(kRoot, "doc.txt", kRoot, "doc.txt", true));
  EXPECT_EQ(core->rename(kRoot, "Sub", kRoot, "doc.txt", false), Fault::Exists);
  write_new(kRoot, "other.txt", "o");
  EXPECT_EQ(core->rename(kRoot, "other.txt", kRoot, "doc.txt", true), Fault::Exists);
  EXPECT_EQ(core->rename(kRoot, "doc.txt", kRoot, ".Trash", false), Fault::Denied);
  EXPECT_EQ(core->rename(kRoot, "doc.txt", kRoot, ".Trash-1000", false), Fault::Denied);
  EXPECT_EQ(core->rename(kRoot, "nope", kRoot, "x", false), Fault::NotFound);
  EXPECT_EQ(core->rename(kRoot, "doc.txt", ino_of(kRoot, "other.txt"), "x", false), Fault::NotDir);
  EXPECT_EQ(core->rename(kRoot, "doc.txt", kRoot, "Sub", false), Fault::IsDir);
  // A new local file renamed onto a stored one takes over its id without a backend call.
  backend->clear_calls();
  ASSERT_FALSE(core->rename(kRoot, "other.txt", kRoot, "doc.txt", false));
  EXPECT_TRUE(backend->calls.empty());
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "o");
  // A folder rename goes to the service.
  backend->fail_fault["rename_folder"] = Fault::Offline;
  EXPECT_EQ(core->rename(kRoot, "Sub", kRoot, "Sub2", false), Fault::Offline);
  backend->fail_fault.clear();
  EXPECT_FALSE(core->rename(kRoot, "Sub", kRoot, "Sub2", false));
  EXPECT_EQ(backend->folders["s"].name, "Sub2");
  EXPECT_EQ(ino_of(kRoot, "Sub2"), sub);
}

TEST_F(CoreTest, WriteEndingAtTheSizeLimit) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = *core->open(doc, true, true);
  std::string ten(10, 'x');
  EXPECT_EQ(core->write(fh, drive::core::kMaxFileSize - 10, bytes_of(ten + "y")).error(), Fault::TooBig);
  EXPECT_EQ(core->set_size(doc, drive::core::kMaxFileSize + 1).error(), Fault::TooBig);
  // (A write ending exactly at the limit is allowed; not exercised here, it holds 600 MiB.)
  EXPECT_TRUE(core->write(fh, 0, bytes_of(ten)));
  core->release(fh);
}

TEST_F(CoreTest, WriteRulesUnderQuota) {
  Ino doc = ino_of(kRoot, "doc.txt");

  backend->quota = Space{900, 1000, false};
  core->refresh_space(clock.steady_now());
  auto c = *core->create(kRoot, "big.bin");
  std::string payload(101, 'b');
  EXPECT_EQ(core->write(std::get<1>(c), 0, bytes_of(payload)).error(), Fault::NoSpace);
  EXPECT_EQ(core->attr(std::get<0>(c))->size, 0u);  // emptied
  auto s = *core->create(kRoot, "big.bin.tmp");
  EXPECT_TRUE(core->write(std::get<1>(s), 0, bytes_of(payload)));  // scratch files are not counted
  auto d = *core->open(doc, true, false);
  EXPECT_TRUE(core->write(d, 0, bytes_of(payload)));  // stored files are not counted
  EXPECT_TRUE(core->space_stale());

  backend->quota = Space{0, 1000, true};
  clock.advance(61s);
  core->refresh_space(clock.steady_now());
  EXPECT_EQ(core->create(kRoot, "x").error(), Fault::NoSpace);
  EXPECT_EQ(core->write(d, 0, bytes_of("z")).error(), Fault::NoSpace);
  EXPECT_EQ(core->attr(doc)->size, 101u);  // kept
}

TEST_F(CoreTest, QuotaRefreshSchedule) {
  backend->quota = Space{1, 2, false};
  auto t0 = clock.steady_now();
  core->refresh_space(t0);
  EXPECT_EQ(backend->count("space"), 1);
  for (int i = 1; i < 1200; ++i) core->refresh_space(t0 + std::chrono::milliseconds(500 * i));
  EXPECT_EQ(backend->count("space"), 1);
  core->refresh_space(t0 + 600s);
  EXPECT_EQ(backend->count("space"), 2);
  // With unsaved content held: every 60 seconds; a fetch answering none keeps the quota.
  auto fh = *core->open(ino_of(kRoot, "doc.txt"), true, false);
  core->write(fh, 0, bytes_of("x"));
  backend->quota.reset();
  core->refresh_space(t0 + 659s);
  EXPECT_EQ(backend->count("space"), 2);
  core->refresh_space(t0 + 660s);
  EXPECT_EQ(backend->count("space"), 3);
  EXPECT_EQ(core->space(), (Space{1, 2, false}));
}

TEST_F(CoreTest, RefusalsAndTheirThrottle) {
  backend->selection = {"p", "q"};
  backend->add_folder("q", "Q");
  backend->view_only_folders = {"q"};
  ASSERT_FALSE(core->rebuild_with("s2"));
  EXPECT_EQ(core->create(kRoot, "top.txt").error(), Fault::Denied);
  Ino q = ino_of(kRoot, "Q");
  EXPECT_EQ(core->create(q, "a.txt").error(), Fault::Denied);
  EXPECT_EQ(core->mkdir(q, "a.txt").error(), Fault::Denied);
  clock.advance(5s);
  EXPECT_EQ(core->create(q, "a.txt").error(), Fault::Denied);
  clock.advance(7s);  // 12 s
  EXPECT_EQ(core->create(q, "a.txt").error(), Fault::Denied);
  clock.advance(11s);  // 23 s
  EXPECT_EQ(core->create(q, "a.txt").error(), Fault::Denied);
  EXPECT_EQ(core->create(q, "a.txt~").error(), Fault::Denied);
  EXPECT_EQ(core->mkdir(ino_of(kRoot, "Projects"), ".Trash").error(), Fault::Denied);
  EXPECT_EQ(backend->notices, (std::vector<std::string>{"top:top.txt", "view:a.txt", "view:a.txt"}));
}

TEST_F(CoreTest, RebuildKeepsOpenAndDirtyFilesOfDeletedStoredOnes) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = *core->open(doc, false, false);
  backend->files.erase("f1");
  ASSERT_FALSE(core->rebuild_with("s2"));
  EXPECT_FALSE(core->lookup(kRoot, "doc.txt"));
  EXPECT_EQ(read_all(fh), "hello");  // orphan, still readable
  auto open = core->open_files();  // and still held: a detach waits for it
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, "doc.txt");
  ASSERT_TRUE(core->write(fh, 0, bytes_of("J")));  // the first write revives it as local
  EXPECT_EQ(ino_of(kRoot, "doc.txt"), doc);
  core->release(fh);
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["local:1"].content, "Jello");
}

TEST_F(CoreTest, ReadFailureAndTruncatingOpen) {
  backend->fail["read_file"] = "offline";
  Ino doc = ino_of(kRoot, "doc.txt");
  EXPECT_EQ(core->open(doc, false, false).error(), Fault::Io);
  EXPECT_TRUE(core->attr(doc));
  auto fh = core->open(doc, true, true);  // no fetch needed
  ASSERT_TRUE(fh);
  core->release(*fh);
}

TEST_F(CoreTest, RemovalsAndFolders) {
  Ino sub = ino_of(kRoot, "Sub");
  write_new(sub, "x.swp", "s");
  ASSERT_FALSE(core->rmdir(kRoot, "Sub"));
  EXPECT_FALSE(backend->folders.contains("s"));
  EXPECT_EQ(core->rmdir(kRoot, "doc.txt"), Fault::NotDir);
  EXPECT_EQ(core->unlink(kRoot, "nope"), Fault::NotFound);

  auto mk = core->mkdir(kRoot, "New");
  ASSERT_TRUE(mk);
  backend->add_file("f9", "keep", std::string(*core->with_data([&](auto& d) { return d.tree.folder_id(mk->first); })), "k");
  backend->stamp = "s9";
  ASSERT_TRUE(*core->rebuild_if_changed());
  EXPECT_EQ(ino_of(kRoot, "New"), mk->first);
  EXPECT_EQ(core->rmdir(kRoot, "New"), Fault::NotEmpty);

  backend->fail_fault["create_folder"] = Fault::Exists;
  EXPECT_EQ(core->mkdir(kRoot, "Other").error(), Fault::Exists);

  backend->clear_calls();
  ASSERT_FALSE(core->unlink(kRoot, "doc.txt"));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"trash_file", "request_sync"}));
  write_new(kRoot, "n.txt", "abc");
  commit_after(2s);
  backend->clear_calls();
  ASSERT_FALSE(core->unlink(kRoot, "n.txt"));
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"cancel_upload", "request_sync"}));
}

TEST_F(CoreTest, OpenFilesListsHandlesAndLockFiles) {
  write_new(kRoot, "report.odt", "r");
  write_new(kRoot, "report.docx", "r");
  write_new(kRoot, "longreport.docx", "r");
  auto lock = *core->create(kRoot, ".~lock.report.odt#");
  core->note_owner(std::get<1>(lock), "soffice.bin");
  core->release(std::get<1>(lock));
  auto owner = *core->create(kRoot, "~$port.docx");
  core->note_owner(std::get<1>(owner), "word");
  core->release(std::get<1>(owner));
  Ino doc = ino_of(kRoot, "doc.txt");
  auto a = *core->open(doc, false, false);
  auto b = *core->open(doc, false, false);
  auto c = *core->open(doc, false, false);
  core->note_owner(a, "vim");
  core->note_owner(b, "cat");
  core->note_owner(c, "vim");
  auto swap = *core->create(kRoot, ".doc.txt.swp");
  core->note_owner(std::get<1>(swap), "vim");
  auto list = core->open_files();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].path, "doc.txt");
  EXPECT_TRUE(list[0].program == "vim, cat" || list[0].program == "cat, vim");
  EXPECT_EQ(list[1], (drive::core::OpenFile{"report.docx", "word"}));
  EXPECT_EQ(list[2], (drive::core::OpenFile{"report.odt", "soffice.bin"}));

  auto json = drive::core::open_files_to_json({{"a", "b"}});
  EXPECT_EQ(json, R"([{"path":"a","program":"b"}])");
  EXPECT_EQ(drive::core::open_files_from_json(R"([["x","y"],{"program":"q","path":"p","z":1}])"),
            (std::vector<drive::core::OpenFile>{{"x", "y"}, {"p", "q"}}));
  EXPECT_THROW(drive::core::open_files_from_json(R"([{"path":"a"}])"), util::Error);
  EXPECT_THROW(drive::core::open_files_from_json(R"([{"path":"a","path":"b","program":""}])"), util::Error);
}

TEST_F(CoreTest, ShutStopsTheModel) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = *core->open(doc, false, false);
  core->shut();
  EXPECT_EQ(core->lookup(kRoot, "doc.txt").error(), Fault::Denied);
  EXPECT_EQ(core->open(doc, false, false).error(), Fault::Denied);
  EXPECT_TRUE(core->attr(doc));
  EXPECT_EQ(core->read(fh, 0, 10).error(), Fault::Denied);
  core->shut();
  core->with_data([](auto& d) {
    EXPECT_TRUE(d.contents.empty());
    EXPECT_TRUE(d.handles.empty());
  });
}

TEST_F(CoreTest, HandlesAreProcessWideAndCertainFiles) {
  auto first = *core->open(ino_of(kRoot, "doc.txt"), false, false);
  auto empty = std::make_unique<MemoryBackend>();
  empty->selection = {};
  auto other = DriveCore::create(std::move(empty));
  ASSERT_FALSE(other->rebuild_with(std::nullopt));
  auto hint = other->lookup(kRoot, drive::tree::kHintName);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->second.size, 169u);
  EXPECT_EQ(hint->second.perm, 0400);
  EXPECT_EQ(other->open(hint->first, true, false).error(), Fault::Denied);
  auto second = *other->open(hint->first, false, false);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(text_of(*other->read(second, 0, 1000)).size(), 169u);

  backend->pending = {"f1"};
  EXPECT_EQ(*core->certain_files(), (std::vector<std::string>{"doc.txt"}));
}

TEST_F(CoreTest, WriteDuringReplaceKeepsTheFileDirty) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = *core->open(doc, true, false);
  ASSERT_TRUE(core->write(fh, 0, bytes_of("first")));
  core->release(fh);
  backend->during_replace = [&] {
    auto again = *core->open(doc, true, false);
    EXPECT_TRUE(core->write(again, 0, bytes_of("SECOND")));
    core->release(again);
  };
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "first");
  EXPECT_EQ(backend->replaced_after_hook, "first");  // the snapshot stayed as collected
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "SECOND");
  EXPECT_EQ(commit_after(2s), 0u);
}

TEST_F(CoreTest, RebuildKeepsShadowsAndLocalFilesWhereTheyStand) {
  Ino sub = ino_of(kRoot, "Sub");
  ASSERT_FALSE(core->rename(kRoot, "doc.txt", sub, "doc.txt~", false));
  Ino local = write_new(sub, "draft.txt.swp", "d");
  backend->stamp = "s2";
  ASSERT_TRUE(*core->rebuild_if_changed());
  EXPECT_TRUE(core->lookup(sub, "doc.txt~"));
  EXPECT_FALSE(core->lookup(kRoot, "doc.txt"));
  EXPECT_EQ(ino_of(sub, "draft.txt.swp"), local);
  // The folder goes: the shadow is dropped (the file shows at its stored place) and the
  // local file goes with its folder.
  backend->folders.erase("s");
  backend->stamp = "s3";
  ASSERT_TRUE(*core->rebuild_if_changed());
  EXPECT_TRUE(core->lookup(kRoot, "doc.txt"));
  core->with_data([&](auto& d) {
    EXPECT_TRUE(d.shadows.empty());
    EXPECT_FALSE(d.tree.get(local));
    EXPECT_FALSE(d.locals.contains(local));
  });
}

// A closed stored file's clean bytes are kept for a while: the next open needs no fetch.
// They go after the grace period, on any rebuild (the store changed) and at shutdown.
TEST_F(CoreTest, ClosedContentIsKeptForAWhileThenDropped) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto open_read_close = [&] {
    auto fh = core->open(doc, false, false);
    EXPECT_TRUE(fh);
    EXPECT_EQ(read_all(*fh), "hello");
    core->release(*fh);
  };
  open_read_close();
  EXPECT_FALSE(core->unchanged_since_last_open(doc));  // no content held while closed
  open_read_close();
  EXPECT_EQ(backend->count("read_file"), 1);
  EXPECT_TRUE(core->with_data([&](auto& d) { return d.contents.empty() && d.kept.contains(doc); }));

  commit_after(drive::core::kKeepFor);
  open_read_close();
  EXPECT_EQ(backend->count("read_file"), 2);

  ASSERT_FALSE(core->rebuild_with("s2"));
  open_read_close();
  EXPECT_EQ(backend->count("read_file"), 3);

  core->shut();
  EXPECT_TRUE(core->with_data([](auto& d) { return d.kept.empty() && d.kept_bytes == 0; }));
}

// The kernel may keep its cached pages only when the bytes are those of the last open.
TEST_F(CoreTest, CachedPagesAreKeptOnlyForUnchangedContent) {
  Ino doc = ino_of(kRoot, "doc.txt");
  auto fh = core->open(doc, true, false);
  ASSERT_TRUE(fh);
  EXPECT_FALSE(core->unchanged_since_last_open(doc));  // first open
  auto again = core->open(doc, false, false);
  EXPECT_TRUE(core->unchanged_since_last_open(doc));
  ASSERT_TRUE(core->write(*fh, 0, bytes_of("J")));
  auto third = core->open(doc, false, false);
  EXPECT_FALSE(core->unchanged_since_last_open(doc));
  for (Fh h : {*fh, *again, *third}) core->release(h);
}

// Emptying a file whose closed bytes are kept: once the empty content is committed and
// closed, the next open reads the empty file, not the bytes kept from before.
TEST_F(CoreTest, EmptiedFileIsNotReopenedWithItsKeptBytes) {
  struct Case {
    const char* how;
    std::function<void(Ino)> empty;
  };
  const Case cases[] = {
      {"truncating open", [&](Ino doc) { core->release(*core->open(doc, true, true)); }},
      {"size set to 0", [&](Ino doc) { ASSERT_TRUE(core->set_size(doc, 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    backend->files["f1"].content = "hello";
    ASSERT_FALSE(core->rebuild_with(std::string("s-") + c.how));
    Ino doc = ino_of(kRoot, "doc.txt");
    auto fh = core->open(doc, false, false);
    ASSERT_TRUE(fh);
    EXPECT_EQ(read_all(*fh), "hello");
    core->release(*fh);  // "hello" is kept for the next open
    c.empty(doc);
    EXPECT_EQ(commit_after(2s), 1u);
    EXPECT_EQ(backend->files["f1"].content, "");
    EXPECT_EQ(core->attr(doc)->size, 0u);
    fh = core->open(doc, false, false);
    ASSERT_TRUE(fh);
    EXPECT_EQ(read_all(*fh), "");
    EXPECT_EQ(core->attr(doc)->size, 0u);
    core->release(*fh);
  }
}

TEST_F(CoreTest, PromotionTakenBeforeTheRowMovesKeepsInodeAndOpenHandle) {
  // The upload finishes between the rebuild's reading of the rows and its taking of the
  // promotions: the rows still name the local id while the promotion already names the
  // service id. The next rebuild sees the service id. The file keeps its inode throughout,
  // and a program holding it open still counts as holding it.
  Ino n = write_new(kRoot, "new.txt", "content");
  EXPECT_EQ(commit_after(2s), 1u);
  std::string local = "local:1";
  ASSERT_TRUE(backend->files.contains(local));
  auto fh = *core->open(n, false, false);
  backend->promotions = {{local, "S1"}};
  backend->uploads = {{"S1", 3}};
  ASSERT_FALSE(core->rebuild_with("s2"));
  EXPECT_EQ(ino_of(kRoot, "new.txt"), n);

  auto f = backend->files[local];
  backend->files.erase(local);
  f.version = 3;
  backend->files["S1"] = f;
  ASSERT_FALSE(core->rebuild_with("s3"));
  EXPECT_EQ(ino_of(kRoot, "new.txt"), n);
  core->with_data([&](auto& d) {
    EXPECT_EQ(d.inodes.map.at("f:S1"), n);
    EXPECT_FALSE(d.inodes.map.contains("f:" + local));
  });
  auto open = core->open_files();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, "new.txt");
  core->release(fh);
}

TEST_F(CoreTest, NewFileKeepsInodeAndOpenHandleThroughEveryStepOfItsUploadDrain) {
  // The upload drain moves a new file to its service id in steps: the service answers the
  // upload, the service row appears (from the drain or a walk), the content moves and the
  // promotion is recorded, the local row goes. Rebuilds may come after any of them, or
  // after several at once. Whenever a program opens the file, it holds the one inode the
  // name shows until the end, and a detach lists it under its name.
  enum Step { Uploaded, ServiceRow, Promoted, LocalGone };
  const std::vector<std::vector<std::vector<Step>>> drains = {
      {{Uploaded}, {ServiceRow}, {Promoted}, {LocalGone}},
      {{Uploaded, ServiceRow}, {Promoted, LocalGone}},
      {{Uploaded}, {ServiceRow, Promoted}, {LocalGone}},
      {{Uploaded}, {ServiceRow}, {Promoted, LocalGone}},
      {{Uploaded, ServiceRow, Promoted}, {LocalGone}},
      // The drain stopped before the content moved; a walk brings the service row.
      {{Uploaded}, {ServiceRow}, {LocalGone}},
  };
  int run = 0;
  for (auto& drain : drains) {
    for (std::size_t open_at = 0; open_at <= drain.size(); ++open_at) {
      SCOPED_TRACE("drain " + std::to_string(&drain - &drains[0]) + ", opened after rebuild " + std::to_string(open_at));
      const std::string name = "new" + std::to_string(run) + ".txt";
      const std::string twin = "new" + std::to_string(run) + " (2).txt";
      const std::string service = "S" + std::to_string(run++);
      Ino n = write_new(kRoot, name, "content");
      ASSERT_EQ(commit_after(2s), 1u);
      std::string local;
      for (auto& [id, f] : backend->files)
        if (f.name == name) local = id;
      ASSERT_TRUE(local.starts_with("local:"));
      std::optional<Fh> fh;
      auto hold = [&] {
        fh = core->open(ino_of(kRoot, name), false, false).value();
        EXPECT_EQ(read_all(*fh), "content");
      };
      if (open_at == 0) hold();
      for (std::size_t i = 0; i < drain.size(); ++i) {
        for (Step s : drain[i]) {
          if (s == Uploaded) backend->uploaded.emplace_back(local, service);
          if (s == ServiceRow) backend->add_file(service, name, "p", "content", 3);
          if (s == Promoted) backend->promotions.emplace_back(local, service);
          if (s == LocalGone) backend->files.erase(local);
        }
        ASSERT_FALSE(core->rebuild_with("r" + std::to_string(run) + "-" + std::to_string(i)));
        backend->promotions.clear();
        EXPECT_EQ(ino_of(kRoot, name), n) << "after rebuild " << i + 1;
        EXPECT_FALSE(core->lookup(kRoot, twin)) << "after rebuild " << i + 1;
        if (open_at == i + 1) hold();
        if (fh) {
          auto open = core->open_files();
          ASSERT_EQ(open.size(), 1u) << "after rebuild " << i + 1;
          EXPECT_EQ(open[0].path, name);
          core->with_data([&](auto& d) { EXPECT_EQ(d.handles.at(*fh), n); });
        }
      }
      core->with_data([&](auto& d) {
        EXPECT_EQ(d.inodes.map.at("f:" + service), n);
        EXPECT_FALSE(d.inodes.map.contains("f:" + local));
        EXPECT_TRUE(d.orphans.empty());
      });
      core->release(*fh);
      EXPECT_TRUE(core->open_files().empty());
    }
  }
}

TEST_F(CoreTest, OverlappingRebuildsNeverApplyAnOlderReadOfTheRows) {
  // One rebuild thread per sync: the first reads the rows and is held up before it applies
  // them, while a second reads newer rows (the new file moved to its service id, another file
  // came) and applies them. Whatever order they finish in, the tree ends at the newer rows:
  // the held file keeps its inode, the new file shows. A promotion the held-up rebuild takes
  // afterwards is kept for the rows that catch up with it.
  Ino n = write_new(kRoot, "new.txt", "content");
  Ino m = write_new(kRoot, "other.txt", "more");
  ASSERT_EQ(commit_after(2s), 2u);
  std::string local, local_other;
  for (auto& [id, file] : backend->files) {
    if (file.name == "new.txt") local = id;
    if (file.name == "other.txt") local_other = id;
  }
  ASSERT_TRUE(local.starts_with("local:") && local_other.starts_with("local:"));
  ASSERT_FALSE(core->rebuild_with("s2"));
  Fh held = *core->open(n, false, false);
  Fh held_other = *core->open(m, false, false);

  std::promise<void> read, go;
  backend->after_load_inputs = [&] {
    read.set_value();
    go.get_future().wait();
  };
  drive::core::Done first_done;
  std::thread first([&] { first_done = core->rebuild_with("s3"); });
  read.get_future().wait();

  auto f = backend->files.at(local);
  backend->files.erase(local);
  f.version = 3;
  backend->files["S1"] = f;
  backend->promotions = {{local, "S1"}};
  backend->uploads = {{"S1", 3}};
  backend->add_file("f2", "b.txt", "p", "x");
  EXPECT_FALSE(core->rebuild_with("s4"));
  EXPECT_EQ(ino_of(kRoot, "new.txt"), n);
  // other.txt was uploaded meanwhile; its local row is still there.
  backend->promotions = {{local_other, "S2"}};
  go.set_value();
  first.join();
  EXPECT_FALSE(first_done);

  EXPECT_EQ(ino_of(kRoot, "new.txt"), n);
  EXPECT_EQ(ino_of(kRoot, "other.txt"), m);
  EXPECT_TRUE(core->lookup(kRoot, "b.txt"));
  auto mapped = [&](const std::string& key) {
    return core->with_data([&](auto& d) { return d.inodes.map.contains(key) ? d.inodes.map.at(key) : Ino(0); });
  };
  EXPECT_EQ(mapped("f:S1"), n);
  core->with_data([&](auto& d) { EXPECT_TRUE(d.orphans.empty()); });
  auto o = backend->files.at(local_other);
  backend->files.erase(local_other);
  o.version = 3;
  backend->files["S2"] = o;
  ASSERT_FALSE(core->rebuild_with("s5"));
  EXPECT_EQ(ino_of(kRoot, "other.txt"), m);
  EXPECT_EQ(mapped("f:S2"), m);
  core->with_data([&](auto& d) { EXPECT_TRUE(d.orphans.empty()); });
  auto open = core->open_files();
  ASSERT_EQ(open.size(), 2u);
  std::vector<std::string> paths{open[0].path, open[1].path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"new.txt", "other.txt"}));
  core->release(held);
  core->release(held_other);
}
