// End to end: a real FUSE mount of the drive over the store-backed backend (real store,
// real key), programs' file operations, then the native sync push against the fake
// service. Needs /dev/fuse and root; skips otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "crypto/encrypt.h"
#include "drive/fuse_linux.h"
#include "files/content.h"
#include "files/rows.h"
#include "store/outbox.h"
#include "store_fixture.h"
#include "syncing/push.h"
#include "util/clock.h"
#include "fuse_check.h"

namespace {

namespace fs = std::filesystem;
using drive_store_test::Json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

using drive_test::fuse_unusable;

int put(const fs::path& p, std::string_view content) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, content.data(), content.size());
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StoreMountTest : public drive_store_test::ServiceBackendTest {
 protected:
  void SetUp() override {
    if (auto why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
    ServiceBackendTest::SetUp();
    const std::string key = own_key();
    add_folder_row("p", std::nullopt, seal(Json{{"name", "Work"}}, key));
    add_file_row("svc1", "p", sealed_file("doc.txt", key), 5, "2025-01-01T00:00:00Z", 3);
    add_file_row("svc2", "p", sealed_file("old.txt", key), 3, "2025-01-02T00:00:00Z", 2);
    files::put_file_content(db(), "svc1", crypto::encrypt_binary(std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}, {key}));
    set_kv("drive_folders", R"(["p"])");
    core = drive::core::DriveCore::create(std::move(backend));
    ASSERT_FALSE(core->rebuild_with(std::nullopt));
    char tmpl[] = "/tmp/qv-drive-store-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base = tmpl;
    mnt = base / "mnt";
    fs::create_directory(mnt);
    auto s = drive::fuse_linux::mount(core, getuid(), getgid(), mnt);
    ASSERT_TRUE(s) << s.error().outer();
    session = std::move(*s);
  }
  void TearDown() override {
    if (session) session->unmount();
    if (!base.empty()) {
      std::string cmd = "fusermount3 -u -q -z -- '" + mnt.string() + "' 2>/dev/null";
      (void)system(cmd.c_str());
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  }
  // Every close has reached the model (the kernel sends releases after close returns),
  // then every written file is handed to the backend.
  std::size_t commit() {
    for (int i = 0; i < 10000 && !core->with_data([](auto& d) { return d.handles.empty(); }); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return core->commit_due(util::clock().steady_now(), true);
  }
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const auto& e : store::list_outbox(db())) out.push_back(e.kind + " " + e.payload_json);
    return out;
  }
  // A second backend over the same states, for looking at what the mounted one wrote.
  drive::backend::StoreBackend& backend_of() {
    if (!checker) checker = std::make_unique<drive::backend::StoreBackend>(host);
    return *checker;
  }

  std::shared_ptr<drive::core::DriveCore> core;
  fs::path base, mnt;
  std::unique_ptr<drive::fuse_linux::Session> session;
  std::unique_ptr<drive::backend::StoreBackend> checker;
};

TEST_F(StoreMountTest, ProgramsChangesReachTheOutboxAndThePushSendsTheNativeOnes) {
  EXPECT_EQ(slurp(mnt / "doc.txt"), "hello");  // decrypted from the store

  // cp: a new file, committed as a local upload into the selected folder.
  ASSERT_EQ(put(mnt / "new.txt", "fresh"), 0);
  EXPECT_EQ(commit(), 1u);
  // mv of the local file: its queued upload is renamed in place.
  ASSERT_EQ(::rename((mnt / "new.txt").c_str(), (mnt / "new2.txt").c_str()), 0);
  // mv of a stored file, then an editor's save-by-rename of it.
  ASSERT_EQ(::rename((mnt / "doc.txt").c_str(), (mnt / "renamed.txt").c_str()), 0);
  ASSERT_EQ(::rename((mnt / "renamed.txt").c_str(), (mnt / "renamed.txt~").c_str()), 0);
  ASSERT_EQ(put(mnt / ".goutputstream-A1", "saved text"), 0);
  ASSERT_EQ(::rename((mnt / ".goutputstream-A1").c_str(), (mnt / "renamed.txt").c_str()), 0);
  EXPECT_EQ(commit(), 1u);
  // rm of a stored file.
  ASSERT_EQ(::unlink((mnt / "old.txt").c_str()), 0);

  auto q = queued();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_THAT(q[0], StartsWith("file_upload "));
  EXPECT_THAT(q[1], StartsWith(R"(file_rename {"headersBlob":)"));
  EXPECT_EQ(q[2], R"(file_blob_replace {"expectedVersion":3,"id":"svc1","sizeBytes":10})");
  EXPECT_EQ(q[3], R"(file_trash {"id":"svc2"})");
  const Json upload = Json::parse(q[0].substr(12));
  const std::string local = upload["id"];
  EXPECT_EQ(upload["parentId"], "p");
  EXPECT_EQ(Json::parse(backend_of().decrypt_text(upload["headersBlob"].get<std::string>()))["filename"], "new2.txt");
  EXPECT_EQ(Json::parse(backend_of().decrypt_text(*files::file_headers(db(), "svc1")))["filename"], "renamed.txt");
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), "saved text");
  EXPECT_EQ(backend_of().read_file(local).value().view(), "fresh");
  EXPECT_TRUE(db().query_opt_text("SELECT deleted_at FROM files WHERE id='svc2'"));

  // The native push sends the rename and the trash; uploads and replacements stay for the page.
  fake_->set_routes(Json::array(
      {json_answer("GET", "/api/auth/csrf-token", 200, R"({"mailboxMutate":"m","filesMutate":"f"})"),
       json_answer("PATCH", "/api/files/svc1", 200, "{}"), json_answer("DELETE", "/api/files/svc2", 200, "{}")}));
  const std::size_t from = fake_->requests().size();
  syncing::PushSummary summary = syncing::push(*http, state);
  EXPECT_EQ(summary.pushed, 2u);
  std::vector<std::string> sent;
  auto all = fake_->requests();
  for (std::size_t i = from; i < all.size(); ++i) sent.push_back(all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>());
  EXPECT_THAT(sent, ElementsAre("GET /api/auth/csrf-token", "PATCH /api/files/svc1", "DELETE /api/files/svc2"));
  q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_THAT(q[0], StartsWith("file_upload "));
  EXPECT_THAT(q[1], StartsWith("file_blob_replace "));
}

// What programs' partial writes leave in the store, each edit queued as one replacement of
// the version it started from: an append, a write into the middle, a truncation, a file
// grown by ftruncate, and a rename over another stored file.
TEST_F(StoreMountTest, PartialWritesTruncationsAndRenamesOverAFileLeaveTheirBytes) {
  const std::string key = own_key();
  files::put_file_content(db(), "svc2", crypto::encrypt_binary(std::vector<std::uint8_t>{'a', 'b', 'c'}, {key}));
  auto replaced = [&] {
    std::vector<std::string> out;
    for (auto& e : queued())
      if (e.starts_with("file_blob_replace ")) out.push_back(e.substr(18));
    return out;
  };

  int fd = ::open((mnt / "doc.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, " world", 6), 6);
  ::close(fd);
  EXPECT_EQ(commit(), 1u);
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), "hello world");
  EXPECT_EQ(slurp(mnt / "doc.txt"), "hello world");

  fd = ::open((mnt / "doc.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "ELL", 3, 1), 3);
  ::close(fd);
  EXPECT_EQ(commit(), 1u);
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), "hELLo world");

  ASSERT_EQ(::truncate((mnt / "doc.txt").c_str(), 5), 0);
  EXPECT_EQ(commit(), 1u);
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), "hELLo");
  fd = ::open((mnt / "doc.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8), 0);
  ASSERT_EQ(::pwrite(fd, "!", 1, 7), 1);
  ::close(fd);
  EXPECT_EQ(commit(), 1u);
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), std::string("hELLo\0\0!", 8));

  // mv old.txt doc.txt: doc.txt's file takes old.txt's bytes, old.txt's goes to the bin.
  ASSERT_EQ(::rename((mnt / "old.txt").c_str(), (mnt / "doc.txt").c_str()), 0);
  EXPECT_EQ(commit(), 1u);
  EXPECT_EQ(backend_of().read_file("svc1").value().view(), "abc");
  EXPECT_EQ(slurp(mnt / "doc.txt"), "abc");
  EXPECT_TRUE(db().query_opt_text("SELECT deleted_at FROM files WHERE id='svc2'"));
  struct stat st {};
  EXPECT_NE(::stat((mnt / "old.txt").c_str(), &st), 0);
  // Every replacement of svc1 still expects the version the edits started from.
  for (auto& r : replaced()) EXPECT_EQ(Json::parse(r)["expectedVersion"], 3) << r;
  EXPECT_EQ(Json::parse(replaced().back())["sizeBytes"], 3);
}

// A listed size is what the sender said; programs read the bytes the file holds, whichever
// is longer, and a content that does not decrypt is an I/O error, not text.
TEST_F(StoreMountTest, ProgramsReadTheBytesAFileHoldsNotItsListedSize) {
  const std::string key = own_key();
  // The fixture's backend now belongs to the mounted drive: headers are sealed by a second one.
  auto sealed_file = [&](const std::string& name) {
    return backend_of().encrypt_text(Json{{"contentType", "text/plain"}, {"filename", name}}.dump(), key);
  };
  const std::string longer = "abcdefghijk";
  files::put_file_content(db(), "svc2", crypto::encrypt_binary(std::vector<std::uint8_t>(longer.begin(), longer.end()), {key}));
  add_file_row("svc3", "p", sealed_file("big.txt"), 100000, "2025-01-03T00:00:00Z", 1);
  files::put_file_content(db(), "svc3", crypto::encrypt_binary(std::vector<std::uint8_t>{'x', 'y'}, {key}));
  add_file_row("svc4", "p", sealed_file("bad.txt"), 4, "2025-01-04T00:00:00Z", 1);
  files::put_file_content(db(), "svc4", std::vector<std::uint8_t>{'j', 'u', 'n', 'k'});
  ASSERT_FALSE(core->rebuild_with("s2"));

  EXPECT_EQ(slurp(mnt / "old.txt"), longer);
  EXPECT_EQ(slurp(mnt / "big.txt"), "xy");
  struct stat st {};
  ASSERT_EQ(::stat((mnt / "big.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  int fd = ::open((mnt / "bad.txt").c_str(), O_RDONLY);
  char buf[16];
  int err = fd < 0 ? errno : (::read(fd, buf, sizeof buf) < 0 ? errno : 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(err, EIO);
}

// Files copied in at the sizes where the content changes road (empty, one byte, the in-memory
// bound and one byte past it), with names programs make: each is queued once as an upload
// of exactly its bytes, reads back byte-exact through the mount, and keeps them through a
// rename; a removed one leaves no upload behind.
TEST_F(StoreMountTest, CopiedInFilesOfEverySizeReadBackByteExact) {
  std::vector<std::pair<std::string, std::string>> made;
  auto bytes = [](std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
    return s;
  };
  made.emplace_back("empty.txt", "");
  made.emplace_back("one byte", "x");
  made.emplace_back("at the bound.bin", bytes(drive::backend::kInMemoryLimit, 1));
  made.emplace_back("past the bound é “q” #%.bin", bytes(drive::backend::kInMemoryLimit + 1, 2));
  for (const auto& [name, data] : made) ASSERT_EQ(put(mnt / name, data), 0) << name;
  EXPECT_EQ(commit(), made.size());
  for (const auto& [name, data] : made) EXPECT_TRUE(slurp(mnt / name) == data) << name;

  std::map<std::string, std::string> uploads;  // name -> local id
  for (auto& e : store::list_outbox(db())) {
    if (e.kind != "file_upload") continue;
    const Json p = Json::parse(e.payload_json);
    const std::string name = Json::parse(backend_of().decrypt_text(p["headersBlob"].get<std::string>()))["filename"];
    EXPECT_FALSE(uploads.contains(name)) << name << " queued twice";
    uploads[name] = p["id"];
    auto it = std::find_if(made.begin(), made.end(), [&](auto& m) { return m.first == name; });
    ASSERT_NE(it, made.end()) << name;
    EXPECT_EQ(p["sizeBytes"], it->second.size()) << name;
    EXPECT_TRUE(backend_of().read_file(p["id"]).value().view() == it->second) << name;
  }
  EXPECT_EQ(uploads.size(), made.size());

  ASSERT_EQ(::rename((mnt / "past the bound é “q” #%.bin").c_str(), (mnt / "renamed.bin").c_str()), 0);
  EXPECT_TRUE(slurp(mnt / "renamed.bin") == made[3].second);
  ASSERT_EQ(::unlink((mnt / "one byte").c_str()), 0);
  commit();
  std::size_t left = 0;
  for (auto& e : store::list_outbox(db()))
    if (e.kind == "file_upload") {
      const Json p = Json::parse(e.payload_json);
      EXPECT_NE(p["id"], uploads["one byte"]);
      if (p["id"] == uploads["past the bound é “q” #%.bin"])
        EXPECT_EQ(Json::parse(backend_of().decrypt_text(p["headersBlob"].get<std::string>()))["filename"], "renamed.bin");
      ++left;
    }
  EXPECT_EQ(left, 3u);
}

}  // namespace
