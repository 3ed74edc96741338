// Local files: the dropped-path walk on a real tree, and encrypt-insert with a real key
// into a real store file and blob folder.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "crypto/decrypt.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "files/content.h"
#include "files/fetch.h"
#include "files/fixture.h"
#include "store/outbox.h"
#include "files/local.h"
#include "files/rows.h"

namespace {

using files_test::pattern;
using files_test::write_file;
namespace fs = std::filesystem;

// Runs `f` with the process's writes refused with EFBIG past `limit` bytes of a file (the
// signal that comes with it is ignored) and answers the error `f` ends in.
template <class Fn>
std::string error_with_file_size_limit(rlim_t limit, Fn&& f) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = limit;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string err = error_of(std::forward<Fn>(f));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  return err;
}

std::vector<std::string> rels(const std::vector<files::WalkedFile>& v) {
  std::vector<std::string> out;
  for (const auto& f : v) out.push_back(f.rel_path);
  return out;
}

class WalkTest : public ::testing::Test {
 protected:
  std::string p(const std::string& rel) const { return (tmp / rel).string(); }
  void file(const std::string& rel, const std::string& data = "x") {
    fs::create_directories((tmp / rel).parent_path());
    write_file(tmp / rel, data);
  }
  files_test::TempDir tmp;
};

TEST_F(WalkTest, SkipsHiddenClutterAndLinksDepthFirst) {
  file("A/b.txt", "hello");
  file("A/.hidden");
  file("A/Thumbs.db");
  file("A/desktop.INI");
  file("A/.git/config");
  file("A/c/d.txt", "abc");
  fs::create_directories(tmp / "A/empty");
  fs::create_symlink(tmp / "A/b.txt", tmp / "A/link.txt");
  fs::create_directory_symlink(tmp / "A/c", tmp / "A/linkdir");
  auto out = files::walk_upload_paths({p("A")});
  EXPECT_EQ(rels(out), (std::vector<std::string>{"A/b.txt", "A/c/d.txt"}));
  EXPECT_EQ(out[0].path, p("A") + "/b.txt");
  EXPECT_EQ(out[0].size_bytes, 5u);
  EXPECT_EQ(out[1].path, p("A") + "/c/d.txt");
  EXPECT_EQ(files::to_json(out[1]),
            (nlohmann::ordered_json{{"path", p("A") + "/c/d.txt"}, {"relPath", "A/c/d.txt"}, {"sizeBytes", 3}}));
}

TEST_F(WalkTest, NamesSortByBytes) {
  file("S/a.txt");
  file("S/B.txt");
  file("S/c/z");
  file("S/C.txt");
  std::string bad = "S/\xff-name";
  file(bad);
  auto out = files::walk_upload_paths({p("S")});
  EXPECT_EQ(rels(out), (std::vector<std::string>{"S/B.txt", "S/C.txt", "S/a.txt", "S/c/z", "S/\xEF\xBF\xBD-name"}));
}

TEST_F(WalkTest, TopLevelPaths) {
  file("one.txt", "12");
  file(".secret");
  fs::create_directories(tmp / "empty");
  fs::create_symlink(tmp / "one.txt", tmp / "alias.txt");
  auto out = files::walk_upload_paths({p("one.txt"), p(".secret"), p("alias.txt"), p("empty")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].path, p("one.txt"));
  EXPECT_EQ(out[0].rel_path, "one.txt");
  EXPECT_TRUE(files::walk_upload_paths({}).empty());

  EXPECT_EQ(error_of([] { files::walk_upload_paths({"/"}); }), "/: no file name");
  EXPECT_EQ(error_of([&] { files::walk_upload_paths({p("empty") + "/.."}); }), p("empty") + "/..: no file name");
  EXPECT_EQ(error_of([&] { files::walk_upload_paths({p("one.txt"), p("missing")}); }),
            p("missing") + ": No such file or directory");
}

TEST_F(WalkTest, FileCountLimit) {
  for (int i = 0; i < 3; ++i) file("top" + std::to_string(i));
  // Files given directly are never held to the bound.
  EXPECT_EQ(files::walk_upload_paths({p("top0"), p("top1"), p("top2")}, 2).size(), 3u);

  file("T/a");
  file("T/b");
  EXPECT_EQ(files::walk_upload_paths({p("T")}, 2).size(), 2u);  // the last entry is the last file
  file("T/c/.x");                                                  // any entry after the bound
  EXPECT_EQ(error_of([&] { files::walk_upload_paths({p("T")}, 2); }), "more than 2 files in the dropped tree");
}

TEST_F(WalkTest, TenThousandFilesAndNoMore) {
  fs::create_directories(tmp / "big");
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    write_file(tmp / "big" / name, "");
  }
  EXPECT_EQ(files::walk_upload_paths({p("big")}).size(), 10000u);
  write_file(tmp / "big" / "zz-hidden-after", "");
  write_file(tmp / "big" / ".later", "");  // sorts first: the bound is hit at zz-hidden-after
  EXPECT_EQ(error_of([&] { files::walk_upload_paths({p("big")}); }), "more than 10000 files in the dropped tree");
}

using LocalRowsTest = files_test::StoreTest;

// ---- encrypt-insert -----------------------------------------------------------------------

class EncryptInsertTest : public files_test::StoreTest {
 protected:
  static void SetUpTestSuite() { key_ = new files_test::GpgKey(); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  void SetUp() override {
    StoreTest::SetUp();
    crypto.session.emplace(crypto::Session::unlock(key_->secret, files_test::GpgKey::kPass));
  }
  files::EncryptUpload upload(const std::string& id, const fs::path& path) {
    return {id, std::string("folder"), "manifest", "2025-03-03", path, {key_->public_key}};
  }
  std::string plain_of(const std::string& id) {
    return std::string(files::decrypt_file(state, crypto, id).view());
  }
  bool row_exists(const std::string& id) {
    return db().query_int("SELECT count(*) FROM files WHERE id=?1", id) == 1;
  }
  files_test::TempDir src;
  crypto::CryptoState crypto;
  static files_test::GpgKey* key_;
};
files_test::GpgKey* EncryptInsertTest::key_ = nullptr;

TEST_F(EncryptInsertTest, SmallFileInMemoryThroughALink) {
  write_file(src / "a.txt", "small plaintext");
  fs::create_symlink(src / "a.txt", src / "link.txt");
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:s", src / "link.txt")), 15);
  auto rows = files::list_files(db(), false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size_bytes, 15);
  EXPECT_EQ(rows[0].parent_id, "folder");
  EXPECT_TRUE(rows[0].has_content);
  EXPECT_EQ(plain_of("local:s"), "small plaintext");
  EXPECT_TRUE(blob_names().empty());
}

// Names that are not valid UTF-8 (an old archive's, a camera card's) reach the page with
// their bad bytes replaced; the path the walk answered still uploads the very file, also
// below a folder so named, streamed or not. Two names that read the same are not guessed.
TEST_F(EncryptInsertTest, APathWalkedWithAnInvalidNameUploadsThatFile) {
  fs::create_directories(src / "Trip" / "d\xe9j\xe0");
  write_file(src / "Trip" / "caf\xe9.txt", "latin one");
  write_file(src / "Trip" / "d\xe9j\xe0" / "vu.bin", files_test::str(pattern(5000, 2)));
  auto walked = files::walk_upload_paths({(src / "Trip").string()});
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked[0].rel_path, "Trip/caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:l", walked[0].path)), 9);
  EXPECT_EQ(plain_of("local:l"), "latin one");
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:v", walked[1].path), {files::kUploadCap, 100}), 5000);
  EXPECT_EQ(plain_of("local:v"), files_test::str(pattern(5000, 2)));

  write_file(src / "Trip" / "caf\xe8.txt", "latin two");
  EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, upload("local:x", walked[0].path)); }), "No such file or directory");
  EXPECT_FALSE(row_exists("local:x"));
}

TEST_F(EncryptInsertTest, LargeFileIsStreamedIntoABlob) {
  auto data = pattern(files::kInlineLimit + 1, 5);
  write_file(src / "big.bin", files_test::str(data));
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:big", src / "big.bin")), 8388609);
  auto st = db().prepare("SELECT content_ciphertext IS NULL, content_path, content_len, size_bytes FROM files");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 1);
  EXPECT_EQ(st.text(1), "local_big.pgp");
  EXPECT_GT(st.integer(2), 8388609);
  EXPECT_EQ(st.integer(3), 8388609);
  EXPECT_EQ(blob_names(), std::vector<std::string>{"local_big.pgp"});
  EXPECT_EQ(plain_of("local:big"), files_test::str(data));
}

TEST_F(EncryptInsertTest, CapIsInclusiveAndAboveItNothingIsLeft) {
  files::UploadLimits limits{1000, 100};  // a lowered cap; above 100 bytes is streamed
  write_file(src / "at.bin", std::string(1000, 'a'));
  write_file(src / "over.bin", std::string(1001, 'b'));
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:at", src / "at.bin"), limits), 1000);
  EXPECT_EQ(plain_of("local:at"), std::string(1000, 'a'));
  EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, upload("local:over", src / "over.bin"), limits); }),
            "file too large");
  EXPECT_FALSE(row_exists("local:over"));
  EXPECT_EQ(blob_names(), std::vector<std::string>{"local_at.pgp"});
}

TEST_F(EncryptInsertTest, FailuresLeaveNoRowOrTemporaryFile) {
  files::UploadLimits limits{1 << 20, 100};
  write_file(src / "f.bin", std::string(5000, 'c'));
  auto bad = upload("local:bad", src / "f.bin");
  bad.recipients = {"not a key"};
  EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, bad, limits); }), "parse recipient key");
  EXPECT_FALSE(row_exists("local:bad"));
  EXPECT_TRUE(blob_names().empty());

  EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, upload("local:m", src / "missing"), limits); }),
            "No such file or directory");

  state.close();
  EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, upload("local:c", src / "f.bin"), limits); }),
            "store not open");
}

TEST_F(EncryptInsertTest, DecryptToAChosenPath) {
  write_file(src / "doc.txt", "report body");
  files::encrypt_insert_upload(state, upload("local:d", src / "doc.txt"));
  fs::path target = src / "report.pdf";
  write_file(target, "old");
  files::decrypt_file_to_path(state, crypto, "local:d", target.string());
  EXPECT_EQ(files_test::read_file(target), "report body");
  EXPECT_FALSE(fs::exists(src / "report.pdf.partial"));

  // A directory as target: the rename fails, the partial goes, the directory stays.
  fs::create_directories(src / "adir" / "inner");
  std::string err = error_of([&] { files::decrypt_file_to_path(state, crypto, "local:d", (src / "adir").string()); });
  EXPECT_FALSE(err.empty());
  EXPECT_FALSE(fs::exists(src / "adir.partial"));
  EXPECT_TRUE(fs::is_directory(src / "adir"));

  // A folder that can't be written: nothing left behind.
  err = error_of([&] { files::decrypt_file_to_path(state, crypto, "local:d", (src / "nodir" / "x.txt").string()); });
  EXPECT_EQ(err, "No such file or directory");

  EXPECT_EQ(files::partial_path_of("report.pdf"), "report.pdf.partial");
  EXPECT_EQ(files::partial_path_of("/tmp/a/"), "/tmp/a.partial");
  EXPECT_EQ(files::partial_path_of("/"), "/copy.partial");
  EXPECT_EQ(files::partial_path_of("x/.."), "x/copy.partial");
  EXPECT_EQ(files::partial_path_of("/tmp/report.pdf", 2), "/tmp/report.pdf.2.partial");

  // A name as long as a name can be: its partial name fits too, and two such names that
  // differ only at the end get partial files of their own.
  const std::string longest(255, 'n'), other = std::string(254, 'n') + "m";
  const std::string partial = fs::path(files::partial_path_of((src / longest).string())).filename().string();
  EXPECT_EQ(partial.size(), 255u);
  EXPECT_TRUE(partial.starts_with(std::string(238, 'n')) && partial.ends_with(".partial")) << partial;
  EXPECT_NE(files::partial_path_of(longest), files::partial_path_of(other));
  EXPECT_EQ(files::partial_path_of(longest, 12).size(), 255u);
  EXPECT_NE(files::partial_path_of(longest, 12), files::partial_path_of(longest));
  EXPECT_EQ(files::partial_path_of(std::string(247, 'n')), std::string(247, 'n') + ".partial");
  files::decrypt_file_to_path(state, crypto, "local:d", (src / longest).string());
  EXPECT_EQ(files_test::read_file(src / longest), "report body");
  EXPECT_FALSE(fs::exists(src / partial));
}

// The partial file is made beside the target, often in a folder others may write to: a
// link someone left under its name is not followed, so the plaintext never lands in (and
// the truncation never hits) the file it points at; the next free name is taken instead.
TEST_F(EncryptInsertTest, DecryptToPathNeverWritesThroughALinkAtThePartialName) {
  write_file(src / "doc.txt", "secret plan");
  files::encrypt_insert_upload(state, upload("local:d", src / "doc.txt"));
  write_file(src / "victim", "victim content");
  fs::create_symlink(src / "victim", src / "report.pdf.partial");
  files::decrypt_file_to_path(state, crypto, "local:d", (src / "report.pdf").string());
  EXPECT_EQ(files_test::read_file(src / "victim"), "victim content");
  EXPECT_EQ(files_test::read_file(src / "report.pdf"), "secret plan");
  EXPECT_TRUE(fs::is_symlink(src / "report.pdf.partial"));
  EXPECT_FALSE(fs::exists(src / "report.pdf.1.partial"));
}

// A file of the user's that happens to have the partial file's name is not the partial
// file: it is neither written over nor renamed onto the target nor removed, whether the
// save succeeds or fails.
TEST_F(EncryptInsertTest, DecryptToPathLeavesAFileAtThePartialNameAlone) {
  write_file(src / "doc.txt", "secret plan");
  files::encrypt_insert_upload(state, upload("local:d", src / "doc.txt"));
  auto data = pattern(files::kInlineLimit + 1, 4);
  write_file(src / "big.bin", files_test::str(data));
  files::encrypt_insert_upload(state, upload("local:big", src / "big.bin"));
  write_file(src / "report.pdf.partial", "my own notes");
  write_file(src / "copy.bin.partial", "kept too");

  files::decrypt_file_to_path(state, crypto, "local:d", (src / "report.pdf").string());
  EXPECT_EQ(files_test::read_file(src / "report.pdf"), "secret plan");
  files::decrypt_file_to_path(state, crypto, "local:big", (src / "copy.bin").string());
  EXPECT_EQ(files_test::read_file(src / "copy.bin"), files_test::str(data));

  fs::path blob = blobs() / "local_big.pgp";
  std::string cipher = files_test::read_file(blob);
  cipher[cipher.size() - 40] ^= 0x01;
  write_file(blob, cipher);
  EXPECT_EQ(error_of([&] { files::decrypt_file_to_path(state, crypto, "local:big", (src / "copy.bin").string()); }),
            "start decryptor");
  EXPECT_EQ(files_test::read_file(src / "copy.bin"), files_test::str(data));

  EXPECT_EQ(files_test::read_file(src / "report.pdf.partial"), "my own notes");
  EXPECT_EQ(files_test::read_file(src / "copy.bin.partial"), "kept too");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(src.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.bin", "copy.bin", "copy.bin.partial", "doc.txt", "report.pdf",
                                            "report.pdf.partial"}));
}

TEST_F(EncryptInsertTest, DecryptToPathStreamsABlobAndLeavesNothingOnFailure) {
  auto data = pattern(files::kInlineLimit + 1, 9);
  write_file(src / "big.bin", files_test::str(data));
  files::encrypt_insert_upload(state, upload("local:big", src / "big.bin"));
  fs::path target = src / "out.bin";
  files::decrypt_file_to_path(state, crypto, "local:big", target.string());
  EXPECT_EQ(files_test::read_file(target), files_test::str(data));
  EXPECT_FALSE(fs::exists(src / "out.bin.partial"));

  // The plaintext is written before the end of the message has been checked: a fault found
  // there, or a write the disk refuses, removes what was written and keeps the target.
  write_file(target, "old");
  EXPECT_EQ(error_with_file_size_limit(1 << 20, [&] { files::decrypt_file_to_path(state, crypto, "local:big", target.string()); }),
            "File too large");
  EXPECT_EQ(files_test::read_file(target), "old");
  EXPECT_FALSE(fs::exists(src / "out.bin.partial"));

  fs::path blob = blobs() / "local_big.pgp";
  std::string cipher = files_test::read_file(blob);
  cipher[cipher.size() - 40] ^= 0x01;  // inside the integrity-protected data, near its end
  write_file(blob, cipher);
  EXPECT_EQ(error_of([&] { files::decrypt_file_to_path(state, crypto, "local:big", target.string()); }),
            "start decryptor");
  EXPECT_EQ(files_test::read_file(target), "old");
  EXPECT_FALSE(fs::exists(src / "out.bin.partial"));
}

// A streamed upload whose ciphertext the disk refuses (over the file size limit) fails as
// a failed encryption and leaves neither a row nor a temporary file.
TEST_F(EncryptInsertTest, StreamedUploadTheDiskRefusesLeavesNothing) {
  write_file(src / "big.bin", files_test::str(pattern(files::kInlineLimit + 1, 3)));
  EXPECT_EQ(error_with_file_size_limit(1 << 20, [&] { files::encrypt_insert_upload(state, upload("local:big", src / "big.bin")); }),
            "encrypt body");
  EXPECT_FALSE(row_exists("local:big"));
  EXPECT_TRUE(blob_names().empty());
}

// A file that another program is still writing (a download still coming in, an editor
// saving) is not stored as whatever part of it was read: the upload is refused with a text
// that says so, and neither a row nor a temporary file is left. An empty file goes as it is.
TEST_F(EncryptInsertTest, AFileChangedWhileItIsReadIsRefused) {
  const std::string refused = "“grows.bin” changed while it was being read, so it was not uploaded. Upload it again once it is saved.";
  for (std::uint64_t in_memory : {std::uint64_t{64} << 20, std::uint64_t{0}}) {
    SCOPED_TRACE(in_memory == 0 ? "streamed" : "in memory");
    files::UploadLimits limits{files::kUploadCap, in_memory};
    write_file(src / "grows.bin", files_test::str(pattern(16 << 20, 9)));
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::thread writer([&] {
      std::FILE* f = std::fopen((src / "grows.bin").c_str(), "ab");
      if (!f) return;
      while (!stop.load()) {
        std::fputs("more", f);
        std::fflush(f);
        ++appended;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::fclose(f);
    });
    while (appended.load() == 0) std::this_thread::yield();
    std::string err = error_of([&] { files::encrypt_insert_upload(state, upload("local:g", src / "grows.bin"), limits); });
    stop = true;
    writer.join();
    EXPECT_EQ(err, refused);
    EXPECT_FALSE(row_exists("local:g"));
    EXPECT_TRUE(blob_names().empty());
  }

  // What the size said is not what was read (a file of the kernel's, a file system that
  // reports sizes it does not hold): refused the same way, whichever road it takes.
  for (const char* odd : {"/proc/self/status", "/sys/devices/system/cpu/online"}) {
    SCOPED_TRACE(odd);
    struct stat st{};
    if (::stat(odd, &st) != 0) continue;
    std::string name = fs::path(odd).filename().string();
    EXPECT_EQ(error_of([&] { files::encrypt_insert_upload(state, upload("local:o", odd), {files::kUploadCap, 100}); }),
              "“" + name + "” changed while it was being read, so it was not uploaded. Upload it again once it is saved.");
    EXPECT_FALSE(row_exists("local:o"));
    EXPECT_TRUE(blob_names().empty());
  }

  write_file(src / "empty.txt", "");
  EXPECT_EQ(files::encrypt_insert_upload(state, upload("local:e", src / "empty.txt")), 0);
  EXPECT_EQ(plain_of("local:e"), "");
}

TEST_F(EncryptInsertTest, DecryptNeedsContentThenTheKey) {
  add_file("bare");
  EXPECT_EQ(error_of([&] { files::decrypt_file(state, crypto, "bare"); }), "file content not synced");
  write_file(src / "a", "abc");
  files::encrypt_insert_upload(state, upload("local:a", src / "a"));
  crypto.session.reset();
  EXPECT_EQ(error_of([&] { files::decrypt_file(state, crypto, "bare"); }), "file content not synced");
  EXPECT_EQ(error_of([&] { files::decrypt_file(state, crypto, "local:a"); }), "locked");
}

TEST_F(LocalRowsTest, LocalRowStatementKeepsCreationTimeAndCache) {
  files::LocalFile f{"local:r", std::nullopt, "m1", 10, "2025-01-01"};
  files::insert_local_file(db(), f, pattern(4));
  files::set_file_name(db(), "local:r", "n", "t");
  f.created_at = "2030";
  f.size_bytes = 11;
  files::insert_local_file(db(), f, pattern(5));
  auto r = files::list_files(db(), false).at(0);
  EXPECT_EQ(r.created_at, "2025-01-01");
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.size_bytes, 11);
  f.headers_blob = "m2";
  files::insert_local_file(db(), f, pattern(5));
  EXPECT_FALSE(files::list_files(db(), false).at(0).name);

  files::insert_local_file_folder(db(), {"lf", std::nullopt, "h", "2025"});
  files::set_file_folder_deleted(db(), "lf", std::string("t"));
  files::insert_local_file_folder(db(), {"lf", std::nullopt, "h", "2025"});
  EXPECT_TRUE(files::list_file_folders(db()).empty());  // the trash mark is untouched
}

TEST_F(LocalRowsTest, RefreshRewritesOnlyThisFilesUploads) {
  db().run(
      "INSERT INTO outbox(op_id, kind, payload_json, created_at) VALUES "
      "('o1','file_upload','{\"id\":\"local:q\",\"sizeBytes\":1,\"parentId\":null}','1'),"
      "('o2','file_blob_replace','{\"id\":\"local:q\",\"sizeBytes\":1}','1'),"
      "('o3','file_upload','{\"id\":\"local:other\",\"sizeBytes\":1}','1'),"
      "('o4','file_upload','not json','1')");
  auto pairs = store::resize_queued_upload(db(), "local:q", 99);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "o1");
  EXPECT_EQ(pairs[0].second, R"({"id":"local:q","parentId":null,"sizeBytes":99})");
  files::refresh_queued_upload(db(), "local:q", 100);
  auto payload = [&](const std::string& op) {
    return *db().query_opt_text("SELECT payload_json FROM outbox WHERE op_id=?1", op);
  };
  // Marked as saved again: the drain then sends this content after the upload.
  EXPECT_EQ(payload("o1"), R"({"id":"local:q","parentId":null,"savedAgain":true,"sizeBytes":100})");
  EXPECT_EQ(payload("o2"), R"({"id":"local:q","sizeBytes":1})");
  EXPECT_EQ(payload("o3"), R"({"id":"local:other","sizeBytes":1})");
  EXPECT_EQ(payload("o4"), "not json");
}

}  // namespace
