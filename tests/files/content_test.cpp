// Content storage on a real store file and blob folder.
#include <sys/stat.h>

#include "files/content.h"
#include "files/fixture.h"
#include "store/deletion_log.h"
#include "util/error.h"

namespace {

using files_test::pattern;
using store::Db;

class ContentTest : public files_test::StoreTest {
 protected:
  struct Cols {
    bool inline_null;
    std::optional<std::string> path;
    std::optional<std::int64_t> len;
  };
  Cols cols(const std::string& id) {
    auto st = db().prepare("SELECT content_ciphertext IS NULL, content_path, content_len FROM files WHERE id=?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return {st.integer(0) != 0, st.opt_text(1), st.opt_integer(2)};
  }
};

TEST_F(ContentTest, InlineUpToEightMiBAndBlobAbove) {
  add_file("at");
  add_file("over");
  auto at = pattern(files::kInlineLimit, 3);
  auto over = pattern(files::kInlineLimit + 1, 4);
  files::put_file_content(db(), "at", at);
  files::put_file_content(db(), "over", over);

  Cols a = cols("at");
  EXPECT_FALSE(a.inline_null);
  EXPECT_FALSE(a.path);
  EXPECT_FALSE(a.len);

  Cols o = cols("over");
  EXPECT_TRUE(o.inline_null);
  EXPECT_EQ(o.path, "over.pgp");
  EXPECT_EQ(o.len, 8388609);
  EXPECT_EQ(blob_names(), std::vector<std::string>{"over.pgp"});
  EXPECT_EQ(files_test::read_file(blobs() / "over.pgp"), files_test::str(over));

  struct stat st{};
  ASSERT_EQ(::stat(blobs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto src = files::file_content_source(db(), "at");
  ASSERT_TRUE(src && src->is_inline());
  EXPECT_EQ(std::move(*src).into_bytes(), at);
  auto bsrc = files::file_content_source(db(), "over");
  ASSERT_TRUE(bsrc && !bsrc->is_inline());
  EXPECT_EQ(bsrc->path(), blobs() / "over.pgp");
  EXPECT_EQ(std::move(*bsrc).into_bytes(), over);
}

TEST_F(ContentTest, TransitionsLeaveNoStaleCopy) {
  add_file("local:abc");
  // inline -> blob: the inline bytes go.
  files::put_file_content(db(), "local:abc", pattern(10));
  files::put_file_content(db(), "local:abc", pattern(files::kInlineLimit + 5));
  Cols c = cols("local:abc");
  EXPECT_TRUE(c.inline_null);
  EXPECT_EQ(c.path, "local_abc.pgp");
  EXPECT_EQ(blob_names(), std::vector<std::string>{"local_abc.pgp"});  // no .tmp left

  // blob -> blob of the same name: replaced in place by the rename.
  files::put_file_content(db(), "local:abc", pattern(files::kInlineLimit + 9, 8));
  EXPECT_EQ(cols("local:abc").len, std::int64_t(files::kInlineLimit + 9));
  EXPECT_EQ(blob_names(), std::vector<std::string>{"local_abc.pgp"});

  // blob -> inline: the blob file goes and the columns are cleared.
  files::put_file_content(db(), "local:abc", pattern(7));
  c = cols("local:abc");
  EXPECT_FALSE(c.inline_null);
  EXPECT_FALSE(c.path);
  EXPECT_FALSE(c.len);
  EXPECT_TRUE(blob_names().empty());
}

TEST_F(ContentTest, AdoptReplacesABlobOfAnotherName) {
  add_file("f1");
  files::ensure_blobs_dir(db());
  files_test::write_file(blobs() / "old.pgp", "old");
  db().run("UPDATE files SET content_path='old.pgp', content_len=3 WHERE id='f1'");
  auto tmp = files::content_tmp_path(db(), "f1");
  EXPECT_EQ(tmp, blobs() / "f1.tmp");
  files_test::write_file(tmp, "fresh ciphertext");
  files::adopt_file_content(db(), "f1", tmp);
  EXPECT_EQ(blob_names(), std::vector<std::string>{"f1.pgp"});
  EXPECT_EQ(cols("f1").len, 16);
  EXPECT_EQ(error_of([&] { files::adopt_file_content(db(), "f1", blobs() / "gone.tmp"); }),
            "stat " + (blobs() / "gone.tmp").string());
}

TEST_F(ContentTest, MissingBlobRepairsTheRow) {
  add_file("f");
  files::put_file_content(db(), "f", pattern(files::kInlineLimit + 1));
  std::filesystem::remove(blobs() / "f.pgp");
  EXPECT_FALSE(files::file_content_source(db(), "f"));
  Cols c = cols("f");
  EXPECT_TRUE(c.inline_null);
  EXPECT_FALSE(c.path);
  EXPECT_FALSE(c.len);
  // Clearing after the file went by hand is fine too.
  db().run("UPDATE files SET content_path='f.pgp', content_len=1 WHERE id='f'");
  EXPECT_NO_THROW(files::unlink_content_file(db(), "f"));
}

TEST_F(ContentTest, EmptyInlineCiphertextIsContent) {
  add_file("e");
  files::put_file_content(db(), "e", std::vector<std::uint8_t>{});
  auto src = files::file_content_source(db(), "e");
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->is_inline());
  EXPECT_TRUE(src->bytes().empty());
  EXPECT_TRUE(files::file_version_and_content(db(), "e").second);
}

TEST_F(ContentTest, CopyKeepsTheSource) {
  add_file("local:src");
  add_file("svc");
  add_file("small");
  add_file("svc2");
  auto big = pattern(files::kInlineLimit + 3, 9);
  files::put_file_content(db(), "local:src", big);
  files::copy_file_content(db(), "local:src", "svc");
  EXPECT_EQ(blob_names(), (std::vector<std::string>{"local_src.pgp", "svc.pgp"}));
  struct stat a{}, b{};
  ::stat((blobs() / "local_src.pgp").c_str(), &a);
  ::stat((blobs() / "svc.pgp").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link, not a byte copy
  EXPECT_EQ(std::move(*files::file_content_source(db(), "svc")).into_bytes(), big);
  EXPECT_EQ(std::move(*files::file_content_source(db(), "local:src")).into_bytes(), big);

  files::put_file_content(db(), "small", pattern(12));
  files::copy_file_content(db(), "small", "svc2");
  EXPECT_EQ(std::move(*files::file_content_source(db(), "svc2")).into_bytes(), pattern(12));
  EXPECT_TRUE(files::file_content_source(db(), "small"));

  // Nothing to copy: nothing happens.
  add_file("none");
  add_file("t");
  files::copy_file_content(db(), "none", "t");
  EXPECT_FALSE(files::file_content_source(db(), "t"));
}

TEST_F(ContentTest, DeleteRemovesBlobAndLogs) {
  add_file("d");
  files::put_file_content(db(), "d", pattern(files::kInlineLimit + 1));
  files::delete_file(db(), "d", store::DeletionReason::UserAction);
  EXPECT_TRUE(blob_names().empty());
  EXPECT_EQ(db().query_int("SELECT count(*) FROM files"), 0);
  auto log = store::recent_deletions(db(), -1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].what, "file");
  EXPECT_EQ(log[0].reason, "user_action");
  EXPECT_EQ(log[0].detail, "d");
  files::delete_file(db(), "nope", store::DeletionReason::UserAction);
  EXPECT_EQ(store::recent_deletions(db(), -1).size(), 1u);
}

TEST_F(ContentTest, UnsafeIdsAndStoredPathsNeverLeaveTheBlobFolder) {
  for (const std::string& id : std::vector<std::string>{"", "a/b", "..", "x..y", std::string("a\0b", 3)}) {
    EXPECT_EQ(error_of([&] { files::content_tmp_path(db(), id); }), "invalid file id") << id;
    EXPECT_EQ(error_of([&] { files::put_file_content(db(), id, pattern(files::kInlineLimit + 1)); }),
              "invalid file id");
  }
  // A stored path that names something outside the folder is never used or removed.
  add_file("evil");
  files_test::write_file(dir / "victim", "keep me");
  db().run("UPDATE files SET content_path='../victim', content_len=7 WHERE id='evil'");
  EXPECT_NO_THROW(files::unlink_content_file(db(), "evil"));
  EXPECT_TRUE(std::filesystem::exists(dir / "victim"));
  EXPECT_FALSE(files::file_content_source(db(), "evil"));
  EXPECT_FALSE(cols("evil").path);
}

// Inside a transaction a new blob only becomes the content with the commit: rolled back,
// the old content is untouched; committed, the new one is read from its temporary file
// until the settle after the commit moves it to the blob name.
TEST_F(ContentTest, ABlobInATransactionTakesEffectWithTheCommit) {
  add_file("f");
  auto old_bytes = pattern(files::kInlineLimit + 1, 1);
  auto new_bytes = pattern(files::kInlineLimit + 2, 2);
  files::put_file_content(db(), "f", old_bytes);
  auto read = [&] { return std::move(*files::file_content_source(db(), "f")).into_bytes(); };
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "adopted" : "put");
    auto store_new = [&] {
      if (!streamed) return files::put_file_content(db(), "f", new_bytes);
      auto tmp = files::content_tmp_path(db(), "f");
      files_test::write_file(tmp, files_test::str(new_bytes));
      files::adopt_file_content(db(), "f", tmp);
    };
    EXPECT_THROW(db().transaction([&] {
      store_new();
      throw util::Error("later step failed");
    }), util::Error);
    EXPECT_EQ(read(), old_bytes);
    EXPECT_EQ(cols("f").path, "f.pgp");

    db().transaction([&] {
      store_new();
      db().run("UPDATE files SET size_bytes=9 WHERE id='f'");
    });
    Cols c = cols("f");  // as a process killed right after the commit leaves it
    EXPECT_NE(c.path, "f.pgp");
    EXPECT_EQ(c.len, std::int64_t(new_bytes.size()));
    EXPECT_EQ(files_test::read_file(blobs() / "f.pgp"), files_test::str(old_bytes));
    files::settle_file_content(db(), "f");
    EXPECT_EQ(cols("f").path, "f.pgp");
    EXPECT_EQ(read(), new_bytes);
    // Left over from the rolled-back write: removed by the next open.
    files::recover_blob_folder(db());
    EXPECT_EQ(blob_names(), std::vector<std::string>{"f.pgp"});
    files::put_file_content(db(), "f", old_bytes);
  }
  // Small content replacing a blob: the blob goes only after the commit.
  db().transaction([&] { files::put_file_content(db(), "f", pattern(4)); });
  EXPECT_EQ(blob_names(), std::vector<std::string>{"f.pgp"});
  files::settle_file_content(db(), "f");
  EXPECT_TRUE(blob_names().empty());
  EXPECT_EQ(read(), pattern(4));
}

// What a process killed at each step of a blob replacement leaves, and what the next open
// makes of it: the old content or the new one, whole, and no stray file.
TEST_F(ContentTest, TheNextOpenFinishesOrDropsWhatAKilledWriteLeft) {
  const std::string old_c = "old ciphertext", new_c = "new ciphertext!";
  struct Case {
    const char* what;
    std::optional<std::string> row_path;  // the row's content_path; none: inline "inline"
    std::int64_t row_len;
    std::optional<std::string> pgp, tmp, hidden;  // files present
    std::string expect;                           // the content read afterwards
  } cases[] = {
      {"killed while streaming", "f.pgp", 14, old_c, "new ciph", std::nullopt, old_c},
      {"killed before the commit", "f.pgp", 14, old_c, new_c, std::nullopt, old_c},
      {"killed while writing from memory", "f.pgp", 14, old_c, std::nullopt, "new", old_c},
      {"killed after the commit", "f.tmp", 15, old_c, new_c, std::nullopt, new_c},
      {"killed after the rename", "f.tmp", 15, new_c, std::nullopt, std::nullopt, new_c},
      {"killed before an old blob went", std::nullopt, 0, old_c, std::nullopt, std::nullopt, "inline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db().run("DELETE FROM files");
    std::filesystem::remove_all(blobs());
    add_file("f");
    files::ensure_blobs_dir(db());
    if (c.pgp) files_test::write_file(blobs() / "f.pgp", *c.pgp);
    if (c.tmp) files_test::write_file(blobs() / "f.tmp", *c.tmp);
    if (c.hidden) files_test::write_file(blobs() / ".f.pgp.tmp-77-0", *c.hidden);
    files_test::write_file(blobs() / "gone.pgp", "a blob whose row went");
    if (c.row_path) {
      db().run("UPDATE files SET content_path=?1, content_len=?2 WHERE id='f'", *c.row_path, c.row_len);
    } else {
      db().run("UPDATE files SET content_ciphertext=CAST('inline' AS BLOB) WHERE id='f'");
    }
    files::recover_blob_folder(db());
    auto src = files::file_content_source(db(), "f");
    ASSERT_TRUE(src);
    EXPECT_EQ(files_test::str(std::move(*src).into_bytes()), c.expect);
    EXPECT_EQ(blob_names(), c.row_path ? std::vector<std::string>{"f.pgp"} : std::vector<std::string>{});
    if (c.row_path) {
      EXPECT_EQ(cols("f").path, "f.pgp");
      EXPECT_EQ(cols("f").len, std::int64_t(c.expect.size()));
    }
  }
}

// Before a writer gets the temporary file to stream into, a row still pointing at it is
// settled, so the committed content isn't overwritten.
TEST_F(ContentTest, TheTemporaryPathIsFreedBeforeItIsHandedOut) {
  add_file("f");
  files::ensure_blobs_dir(db());
  files_test::write_file(blobs() / "f.tmp", "committed");
  db().run("UPDATE files SET content_path='f.tmp', content_len=9 WHERE id='f'");
  auto tmp = files::content_tmp_path(db(), "f");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(cols("f").path, "f.pgp");
  EXPECT_EQ(files_test::read_file(blobs() / "f.pgp"), "committed");
}

TEST(ContentMemory, InMemoryStoreHasNoBlobFolder) {
  Db db = Db::open_memory();
  EXPECT_EQ(error_of([&] { store::blobs_dir(db); }), "store has no path (in-memory)");
}

}  // namespace
