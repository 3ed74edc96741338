// Content storage on a real store file and blob folder.
#include <sys/stat.h>

#include "files/content.h"
#include "files/fixture.h"
#include "store/deletion_log.h"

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

TEST(ContentMemory, InMemoryStoreHasNoBlobFolder) {
  Db db = Db::open_memory();
  EXPECT_EQ(error_of([&] { store::blobs_dir(db); }), "store has no path (in-memory)");
}

}  // namespace
