// The drive mounted for real through FUSE, over the in-memory backend. Needs /dev/fuse
// and permission to mount (root here); skips otherwise.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "core_fixture.h"
#include "drive/fuse_linux.h"
#include "drive/mod.h"
#include "util/events.h"
#include "util/strings.h"
#include "fuse_check.h"

using namespace drive_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using drive::core::Fault;

namespace {

// These suites also unmount through fusermount3.
std::string fuse_or_fusermount_unusable() {
  // The device check runs first, so its more specific reason wins. fusermount3 matters because the
  // cleanup code below shells out to it.
  if (std::string why = fuse_unusable(); !why.empty()) return why;
  if (system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
  return {};
}

// A file that can't be opened gives an empty string, the same as an empty file, so a failed open
// shows up in the caller's content comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through plain system calls; answers 0 or the errno.
int put(const fs::path& p, std::string_view content, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  // The mode takes effect only when O_CREAT makes the file. Passing plain O_WRONLY drops both
  // O_CREAT and O_TRUNC, so the bytes land over the start of an existing file and its tail stays.
  int fd = ::open(p.c_str(), flags, 0600);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, content.data(), content.size());
  // errno is saved before close(), which may overwrite it. Only a negative result counts as a
  // failure; a short write still answers 0.
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The system call is evaluated as the argument, so errno is still its own when read here. This
// fits calls that return 0 on success, not open(), whose success is a descriptor.
int err_of(int rc) { return rc == 0 ? 0 : errno; }

// directory_iterator leaves out "." and "..", and throws when the folder can't be read. The set
// makes comparisons independent of the order in which the kernel returns the names.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Mounts the fixture's core on a fresh temporary folder. Tests act through mnt as any program
// would, then look at backend and core directly to see what got through. Commits happen when a
// test asks for them with commit_after or commit_due.
class FuseTest : public CoreTest {
 protected:
  fs::path base, mnt;
  std::unique_ptr<drive::fuse_linux::Session> session;

  void SetUp() override {
    // Skipping returns before anything is created, yet TearDown still runs, so it has to cope with
    // a null session and an empty base.
    if (auto why = fuse_or_fusermount_unusable(); !why.empty()) GTEST_SKIP() << why;
    CoreTest::SetUp();
    char tmpl[] = "/tmp/qv-drive-test-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, which is why tmpl is a writable array.
    // base is set only once the folder exists, and TearDown takes a non-empty base as the sign
    // that there is something to delete.
    ASSERT_TRUE(mkdtemp(tmpl));
    base = tmpl;
    mnt = base / "mnt";
    fs::create_directory(mnt);
    auto s = drive::fuse_linux::mount(core, getuid(), getgid(), mnt);
    ASSERT_TRUE(s) << s.error().outer();
    session = std::move(*s);
  }
  // The kernel sends a file's release after close() has returned; wait until the model
  // has seen every close before looking at commits.
  void settle() {
    // Ten thousand sleeps of 1 ms give the kernel at least ten seconds before the test fails.
    for (int i = 0; i < 10000; ++i) {
      if (core->with_data([](auto& d) { return d.handles.empty(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // FAIL() returns from settle() alone; a caller carries on with its next statement, with the
    // failure already recorded.
    FAIL() << "the kernel never released the files";
  }
  // Hides the base version so that a commit pass can't race with a late release. A test that keeps
  // a file open on purpose must call CoreTest::commit_after instead, or settle() would wait for a
  // handle that stays open.
  std::size_t commit_after(std::chrono::milliseconds wait, bool force = false) {
    settle();
    return CoreTest::commit_after(wait, force);
  }

  void TearDown() override {
    // The session is null after a skip, a failed mount, or a test that moved it away. Unmounting
    // comes before remove_all, which would otherwise walk into the mounted drive and delete
    // through it.
    if (session) session->unmount();
    if (!base.empty()) {
      // A mount left behind by a failed test is cleared lazily.
      std::string cmd = "fusermount3 -u -q -z -- '" + mnt.string() + "' 2>/dev/null";
      (void)system(cmd.c_str());
      // The error_code overload keeps a failed removal from throwing out of TearDown.
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  }
};

}  // namespace

TEST_F(FuseTest, ListStatAndRead) {
  EXPECT_EQ(listing(mnt), (std::set<std::string>{"Sub", "doc.txt"}));
  struct stat st {};
  ASSERT_EQ(::stat((mnt / "doc.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 5);
  // st_blocks counts units of 512 bytes, so five bytes round up to one.
  EXPECT_EQ(st.st_blocks, 1);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_uid, getuid());
  // The kernel shows the model's own inode number, so a test can match a path in the mount to a
  // node in the tree.
  EXPECT_EQ(st.st_ino, ino_of(kRoot, "doc.txt"));
  ASSERT_EQ(::stat((mnt / "Sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(slurp(mnt / "doc.txt"), "hello");
  EXPECT_EQ(err_of(::stat((mnt / "missing").c_str(), &st)), ENOENT);

  struct statvfs v {};
  ASSERT_EQ(statvfs(mnt.c_str(), &v), 0);
  // The total is 2^28 blocks, and the free count is one lower.
  EXPECT_EQ(v.f_blocks, 268435456u);
  EXPECT_EQ(v.f_bfree, 268435455u);
  EXPECT_EQ(v.f_namemax, 255u);
}

TEST_F(FuseTest, WritesAreCommittedOnlyAfterCloseAndTwoQuietSeconds) {
  int fd = ::open((mnt / "new.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "first ", 6), 6);
  // Calls the base version because fd is still open and settle() would never finish. Even a forced
  // pass, five seconds on, must leave an open file alone.
  EXPECT_EQ(CoreTest::commit_after(5s, true), 0u);  // still open
  ASSERT_EQ(::write(fd, "second", 6), 6);
  ::close(fd);
  EXPECT_EQ(slurp(mnt / "new.txt"), "first second");
  // 1900 ms is just short of the two quiet seconds; the further 100 ms below reaches exactly 2000
  // ms and the file goes out.
  EXPECT_EQ(commit_after(1900ms), 0u);
  EXPECT_EQ(backend->count("new_file"), 0);
  EXPECT_EQ(commit_after(100ms), 1u);
  ASSERT_TRUE(backend->files.contains("local:1"));
  EXPECT_EQ(backend->files["local:1"].content, "first second");
  EXPECT_EQ(backend->files["local:1"].parent, "p");

  // Rewriting a stored file: truncating open, then an in-place write, then truncate(2).
  ASSERT_EQ(put(mnt / "doc.txt", "HELLO THERE"), 0);
  // Without O_TRUNC, "HELLO THERE" becomes "JELLO THERE"; cutting it to 8 bytes then leaves "JELLO
  // TH".
  ASSERT_EQ(put(mnt / "doc.txt", "J", O_WRONLY), 0);
  ASSERT_EQ(::truncate((mnt / "doc.txt").c_str(), 8), 0);
  EXPECT_EQ(slurp(mnt / "doc.txt"), "JELLO TH");
  // The three edits fall within one quiet period, so they reach the backend as a single commit.
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "JELLO TH");
  EXPECT_EQ(backend->replaced_base, 7);  // edited in place: the version it was opened at
}

TEST_F(FuseTest, FailedCommitIsRetried) {
  ASSERT_EQ(put(mnt / "doc.txt", "changed"), 0);
  backend->fail["replace_file"] = "store not open";
  EXPECT_EQ(commit_after(2s), 0u);
  EXPECT_EQ(commit_after(500ms), 0u);
  backend->fail.clear();
  EXPECT_EQ(commit_after(500ms), 1u);
  // Failed attempts count too: one at 2 s, one 500 ms later, and the one that succeeds after
  // another 500 ms.
  EXPECT_EQ(backend->count("replace_file"), 3);
  EXPECT_EQ(backend->files["f1"].content, "changed");
}

TEST_F(FuseTest, FoldersRenamesAndRemovals) {
  ASSERT_EQ(::mkdir((mnt / "Made").c_str(), 0700), 0);
  // Folder creation reaches the backend during the mkdir call itself, with no commit pass; the
  // rename of a stored file below does the same.
  EXPECT_EQ(backend->count("create_folder"), 1);
  ASSERT_EQ(::rename((mnt / "doc.txt").c_str(), (mnt / "Made" / "doc2.txt").c_str()), 0);
  EXPECT_EQ(backend->files["f1"].name, "doc2.txt");
  EXPECT_EQ(slurp(mnt / "Made" / "doc2.txt"), "hello");
  EXPECT_EQ(listing(mnt / "Made"), (std::set<std::string>{"doc2.txt"}));

  // No commit pass runs in this test, so b.txt exists only in the drive while it is renamed and
  // removed, whereas doc2.txt is the stored file f1.
  ASSERT_EQ(put(mnt / "Made" / "b.txt", "b"), 0);
  auto made = mnt / "Made";
  EXPECT_EQ(err_of(renameat2(AT_FDCWD, (made / "b.txt").c_str(), AT_FDCWD, (made / "doc2.txt").c_str(), RENAME_NOREPLACE)),
            EEXIST);
  // Swapping two names is not supported, and the refusal must leave both files as they were for
  // the next rename to work.
  EXPECT_EQ(err_of(renameat2(AT_FDCWD, (made / "b.txt").c_str(), AT_FDCWD, (made / "doc2.txt").c_str(), RENAME_EXCHANGE)),
            EINVAL);
  EXPECT_EQ(renameat2(AT_FDCWD, (made / "b.txt").c_str(), AT_FDCWD, (made / "c.txt").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(err_of(::rename((made / "c.txt").c_str(), (made / ".Trash-1000").c_str())), EACCES);

  EXPECT_EQ(err_of(::rmdir(made.c_str())), ENOTEMPTY);
  ASSERT_EQ(::unlink((made / "c.txt").c_str()), 0);
  ASSERT_EQ(::unlink((made / "doc2.txt").c_str()), 0);
  // Removing a stored file marks it as trashed in the backend; the entry itself stays.
  EXPECT_TRUE(backend->files["f1"].trashed);
  ASSERT_EQ(::rmdir(made.c_str()), 0);
  EXPECT_EQ(backend->count("trash_folder"), 1);
  EXPECT_EQ(err_of(::unlink((mnt / "Sub").c_str())), EISDIR);
  // The byte 0xFF can't occur in UTF-8, so the name is refused before a folder is made.
  EXPECT_EQ(err_of(::mkdir((mnt / "bad\xff").c_str(), 0700)), EINVAL);
  EXPECT_EQ(err_of(::link((mnt / "Sub").c_str(), (mnt / "l").c_str())), EPERM);
  EXPECT_EQ(listing(mnt), (std::set<std::string>{"Sub"}));
}

// Names another member of a share chose, as programs meet them in the mount: a folder named
// as this user's trash is not taken for it (a file manager's "Move to Trash" would move the
// user's files into it), a very long name leaves its folder listable, and no control or
// direction-changing character reaches a file manager or a shell.
TEST_F(FuseTest, ANamePeersChoseIsOnePlainNameAndNeverTheTrash) {
  const std::string trash = ".Trash-" + std::to_string(getuid());
  backend->add_folder("t", trash);
  backend->add_folder("u", ".Trash");
  // With several folders selected, the mount root lists the folders themselves. That is why
  // doc.txt now sits under Projects, not at the root.
  backend->selection = {"p", "t", "u"};
  backend->add_file("long", std::string(1100, 'x') + ".txt", "p", "long one");
  // The bytes E2 80 AE are U+202E, the right-to-left override. Dropping them joins the rest into
  // "photognp.desktop", so the true extension is what a user sees.
  backend->add_file("bidi", "photo\xE2\x80\xAEgnp.desktop", "p", "[Desktop Entry]");
  backend->add_file("nl", "two\nlines.txt", "p", "nl");
  ASSERT_FALSE(core->rebuild_with("s2"));

  EXPECT_EQ(listing(mnt), (std::set<std::string>{"Projects", "_" + trash, "_.Trash"}));
  struct stat st {};
  EXPECT_EQ(err_of(::stat((mnt / trash).c_str(), &st)), ENOENT);
  EXPECT_EQ(err_of(::stat((mnt / ".Trash").c_str(), &st)), ENOENT);
  std::set<std::string> names;
  // listing() throws if the folder can't be read, so this line is the check that the 1104-byte
  // name doesn't break the whole folder.
  ASSERT_NO_THROW(names = listing(mnt / "Projects"));
  // The stem is shortened and the extension kept: 251 + 4 = 255 bytes, the f_namemax the mount
  // reports.
  const std::string cut = std::string(251, 'x') + ".txt";
  EXPECT_EQ(names, (std::set<std::string>{"Sub", "doc.txt", cut, "photognp.desktop", "twolines.txt"}));
  EXPECT_EQ(slurp(mnt / "Projects" / cut), "long one");
  EXPECT_EQ(slurp(mnt / "Projects" / "photognp.desktop"), "[Desktop Entry]");

  // The desktop's own trash: with no trash folder to use, nothing moves.
  if (system("command -v gio >/dev/null 2>&1") == 0) {
    // The exit status is ignored because gio is expected to find no usable trash; what counts is
    // that the backend is unchanged afterwards.
    std::string cmd = "gio trash -- '" + (mnt / "Projects" / "doc.txt").string() + "' 2>/dev/null";
    (void)system(cmd.c_str());
    EXPECT_EQ(backend->files["f1"].parent, "p");
    EXPECT_FALSE(backend->files["f1"].trashed);
    for (auto& [id, f] : backend->folders) EXPECT_NE(f.parent, std::optional<std::string>("t")) << f.name;
  }
}

TEST_F(FuseTest, EachFailureKindReachesTheProgramAsItsErrno) {
  struct Case {
    Fault fault;
    int err;
  } cases[] = {{Fault::NotFound, ENOENT}, {Fault::Denied, EACCES},    {Fault::Exists, EEXIST},
               {Fault::NotEmpty, ENOTEMPTY}, {Fault::NotDir, ENOTDIR}, {Fault::IsDir, EISDIR},
               {Fault::TooBig, EFBIG},   {Fault::NoSpace, ENOSPC},     {Fault::Busy, EBUSY},
               {Fault::Offline, ENETDOWN}, {Fault::Io, EIO}};
  int i = 0;
  for (auto& c : cases) {
    backend->fail_fault["create_folder"] = c.fault;
    // A new name per case, d0 to d10, keeps one case's outcome from affecting the next.
    auto dir = mnt / ("d" + std::to_string(i++));
    EXPECT_EQ(err_of(::mkdir(dir.c_str(), 0700)), c.err) << int(c.fault);
  }
  // Failures that come back as texts reach the program as EIO.
  backend->fail["read_file"] = "file content not on this device";
  int fd = ::open((mnt / "doc.txt").c_str(), O_RDONLY);
  // The content failure already surfaces at open(), before any read.
  EXPECT_EQ(fd < 0 ? errno : 0, EIO);
  if (fd >= 0) ::close(fd);
  // A file too big for the drive.
  int w = ::open((mnt / "Sub" / "big").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(w, 0);
  // One byte written at offset kMaxFileSize would make the file kMaxFileSize + 1 bytes long, the
  // smallest size over the limit.
  EXPECT_EQ(pwrite(w, "x", 1, off_t(drive::core::kMaxFileSize)) < 0 ? errno : 0, EFBIG);
  ::close(w);
}

TEST_F(FuseTest, ABackendThatThrowsAnswersAnErrnoAndTheMountStaysUp) {
  // Sends the log into the test's own folder, where app.log is read back below before TearDown
  // deletes it.
  applog::init_in(base);
  backend->throws = {"read_file", "rename_file"};
  int fd = ::open((mnt / "doc.txt").c_str(), O_RDONLY);
  // The exception must be turned into an errno on the way out; one that escaped the request
  // handler would take the mount down with it.
  EXPECT_EQ(fd < 0 ? errno : 0, EIO);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(err_of(::rename((mnt / "doc.txt").c_str(), (mnt / "renamed.txt").c_str())), EIO);
  // Still mounted and serving, with the model as it was.
  EXPECT_EQ(listing(mnt), (std::set<std::string>{"Sub", "doc.txt"}));
  backend->throws.clear();
  EXPECT_EQ(slurp(mnt / "doc.txt"), "hello");
  EXPECT_FALSE(session->finished());
  std::string log = slurp(base / "app.log");
  applog::reset_for_tests();
  EXPECT_NE(log.find("drive backend read_file failed: read_file blew up"), std::string::npos) << log;
  EXPECT_NE(log.find("drive backend rename_file failed: rename_file blew up"), std::string::npos) << log;
}

TEST_F(FuseTest, EditorSaveByRenameKeepsTheStoredFile) {
  // What an editor does on save: move the original aside, write a temporary, rename it in.
  ASSERT_EQ(::rename((mnt / "doc.txt").c_str(), (mnt / "doc.txt~").c_str()), 0);
  ASSERT_EQ(put(mnt / ".goutputstream-X1Y2", "saved text"), 0);
  ASSERT_EQ(::rename((mnt / ".goutputstream-X1Y2").c_str(), (mnt / "doc.txt").c_str()), 0);
  EXPECT_EQ(slurp(mnt / "doc.txt"), "saved text");
  EXPECT_EQ(slurp(mnt / "doc.txt~"), "hello");
  EXPECT_EQ(commit_after(2s), 1u);
  // The new content goes into the stored file f1, not into a new file with the old one trashed, so
  // the file keeps its identity across the save.
  EXPECT_EQ(backend->files["f1"].content, "saved text");
  EXPECT_EQ(backend->replaced_base, 7);
  EXPECT_EQ(backend->count("new_file"), 0);
  EXPECT_EQ(backend->count("trash_file"), 0);
  // Moving doc.txt aside to doc.txt~ never reached the backend, unlike the plain rename in
  // FoldersRenamesAndRemovals.
  EXPECT_EQ(backend->count("rename_file"), 0);
  core->with_data([&](auto& d) {
    // Looks the name up afresh, because the node now at doc.txt began as the editor's temporary
    // file; it must have taken over the id f1.
    Ino now = *d.tree.lookup(kRoot, "doc.txt");
    EXPECT_EQ(std::get<drive::tree::FileKind>(d.tree.get(now)->kind).id, "f1");
  });
  // The same sequence done by rename-over: a new file renamed onto the stored one.
  ASSERT_EQ(put(mnt / "doc.txt.new", "third"), 0);
  ASSERT_EQ(::rename((mnt / "doc.txt.new").c_str(), (mnt / "doc.txt").c_str()), 0);
  EXPECT_EQ(commit_after(2s), 1u);
  EXPECT_EQ(backend->files["f1"].content, "third");
  EXPECT_EQ(backend->count("new_file"), 0);
}

TEST_F(FuseTest, UnmountCommitsNothingHalfWritten) {
  ASSERT_EQ(put(mnt / "late.txt", "complete content"), 0);
  int fd = ::open((mnt / "doc.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "half", 4), 4);
  ::close(fd);
  // Both files are closed here but the quiet time has not passed, so they are pending when the
  // unmount comes. Unmounting must not send them itself.
  settle();
  session->unmount();
  EXPECT_EQ(backend->count("new_file"), 0);
  EXPECT_EQ(backend->count("replace_file"), 0);
  EXPECT_EQ(backend->files["f1"].content, "hello");
  EXPECT_TRUE(session->finished());
  // What a detach does next: one forced pass sends each closed file whole.
  EXPECT_EQ(core->commit_due(clock.steady_now(), true), 2u);
  // Forcing skips the quiet time for closed files. doc.txt goes out as just "half" because O_TRUNC
  // had already dropped "hello".
  EXPECT_EQ(backend->files["local:1"].content, "complete content");
  EXPECT_EQ(backend->files["f1"].content, "half");
}

TEST_F(FuseTest, OpenRecordsTheProgramName) {
  int fd = ::open((mnt / "doc.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Taken while fd is still open, since the list covers open files only.
  auto files = core->open_files();
  ::close(fd);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "doc.txt");
  EXPECT_EQ(files[0].program, drive::fuse_linux::program(getpid()));
  EXPECT_FALSE(files[0].program.empty());
}

// Reads of a large file come as the kernel's large read-ahead requests: two readers at once
// each get every byte, and a write through the mount between them shows in what is read
// after it.
TEST_F(FuseTest, LargeFileReadsWholeByTwoReadersAndAfterAWrite) {
  std::string content(8u << 20, '\0');
  // Casting to char keeps bits 24 to 31 of the product, so the bytes vary along the file and a
  // misplaced or repeated block shows up. For i = 1 the product is 0x9E3779B1 and the byte is
  // 0x9E.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = char((i * 2654435761u) >> 24);
  backend->add_file("f9", "big.bin", "p", content, 3);
  ASSERT_FALSE(core->rebuild_with("s2"));
  const fs::path big = mnt / "big.bin";
  auto read_whole = [&](std::string& out) {
    int fd = ::open(big.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::vector<char> buf(1u << 20);
    // The loop ends at end of file or on an error; either way a short result fails the comparison,
    // which reports its size.
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) out.append(buf.data(), std::size_t(n));
    ::close(fd);
  };
  std::string a, b;
  std::thread other([&] { read_whole(b); });
  read_whole(a);
  // b is written by the other thread, so it may be looked at only after the join.
  other.join();
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content.
  EXPECT_TRUE(a == content) << "first reader got " << a.size() << " bytes";
  EXPECT_TRUE(b == content) << "second reader got " << b.size() << " bytes";

  ASSERT_EQ(put(big, "changed", O_WRONLY), 0);
  // The write had no O_TRUNC, so only the first seven bytes change and the rest of the 8 MiB must
  // still be there.
  content.replace(0, 7, "changed");
  std::string c;
  read_whole(c);
  EXPECT_TRUE(c == content) << "read after the write got " << c.size() << " bytes";
}

// The kernel reads ahead in large requests on this mount: the raise of its read-ahead
// outlasts the kernel's own setting from the INIT answer, which comes after the mount.
TEST_F(FuseTest, TheMountReadsAheadFourMebibytes) {
  struct stat st {};
  ASSERT_EQ(::stat((mnt / "doc.txt").c_str(), &st), 0);  // answered only after INIT
  std::string device;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    // The third field is the device as major:minor and the fifth is the mount point. If several
    // lines match, the last one wins.
    if (fields >> id >> parent >> dev >> root >> point && point == mnt.string()) device = dev;
  }
  ASSERT_FALSE(device.empty());
  // The kernel names the bdi folder after that major:minor pair. The value is in KiB, so 4096 is 4
  // MiB, and trim removes the trailing newline.
  EXPECT_EQ(util::trim(slurp("/sys/class/bdi/" + device + "/read_ahead_kb")), "4096");
}

TEST(FuseStale, KilledProcessLeavesAStaleMountThatIsCleared) {
  if (auto why = fuse_or_fusermount_unusable(); !why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/qv-drive-stale-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  fs::path base = tmpl, mnt = base / "mnt";
  fs::create_directory(mnt);
  // There is no fixture here, so a destructor does the cleanup; it also runs when an ASSERT
  // returns early.
  struct Cleanup {
    fs::path base, mnt;
    ~Cleanup() {
      std::string cmd = "fusermount3 -u -q -z -- '" + mnt.string() + "' 2>/dev/null";
      (void)system(cmd.c_str());
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  } cleanup{base, mnt};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit or a signal, so no destructors run in it. Otherwise its copy of
  // cleanup would delete the folder the parent is still using.
  if (child == 0) {
    auto backend = std::make_unique<MemoryBackend>();
    auto core = DriveCore::create(std::move(backend));
    if (core->rebuild_with(std::nullopt)) _exit(2);
    auto s = drive::fuse_linux::mount(core, getuid(), getgid(), mnt);
    if (!s) _exit(3);
    // SIGKILL can't be caught, so nothing gets a chance to unmount, which is just what leaves the
    // stale mount.
    kill(getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An ordinary exit means the child never got as far as the kill: 2 is a failed rebuild, 3 a
  // failed mount.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  struct stat st {};
  // The kernel answers ENOTCONN for a FUSE mount whose serving process is gone.
  EXPECT_EQ(err_of(::stat(mnt.c_str(), &st)), ENOTCONN);
  EXPECT_TRUE(drive::fuse_linux::clear_stale_mount(mnt));
  EXPECT_EQ(::stat(mnt.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(drive::fuse_linux::clear_stale_mount(mnt));  // a plain folder is left alone
}

namespace {

struct RecordingEvents final : util::Events {
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> sent;
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard l(m);
    sent.emplace_back(std::string(event), payload);
  }
  // The target is dropped, so targeted and broadcast events are recorded alike.
  void emit_to(std::string_view, std::string_view event, const nlohmann::ordered_json& payload) override { emit_all(event, payload); }
};

// The App only borrows both objects, so the caller's state and events must outlive it.
drive::App app_of(drive::DriveState& state, util::Events& events) {
  drive::App a;
  a.drive = &state;
  a.events = &events;
  return a;
}

}  // namespace

TEST(DriveState, DetachAllWithNothingAttachedDoesNothing) {
  drive::DriveState state;
  RecordingEvents events;
  drive::detach_all(app_of(state, events));
  EXPECT_TRUE(events.sent.empty());
  EXPECT_FALSE(state.attached);
}

TEST_F(FuseTest, DetachAllCommitsShutsAndUnmounts) {
  ASSERT_EQ(put(mnt / "last.txt", "kept"), 0);
  settle();
  drive::DriveState state;
  // Moving the session out leaves the fixture's pointer null, so TearDown doesn't unmount a second
  // time.
  state.attached = drive::Attached{"user", mnt, std::move(session), core, 0, nullptr};
  RecordingEvents events;
  drive::detach_all(app_of(state, events));
  EXPECT_FALSE(state.attached);
  // The clock was not advanced, so this commit shows that detaching doesn't wait for the quiet
  // time.
  EXPECT_EQ(backend->files["local:1"].content, "kept");
  EXPECT_FALSE(core->alive());
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "quorvelle://drive-state");
  EXPECT_EQ(events.sent[0].second, false);
  // The unmount runs on its own thread; the mount point turns back into the plain folder,
  // which goes too.
  struct stat parent {}, st {};
  ASSERT_EQ(::stat(base.c_str(), &parent), 0);
  bool plain = false;
  for (int i = 0; i < 10000 && !plain; ++i) {
    // A mounted file system has its own device number, so one equal to the parent's means the
    // mount is gone. ENOENT means the folder has been removed as well; other errors keep the loop
    // polling.
    plain = ::stat(mnt.c_str(), &st) == 0 ? st.st_dev == parent.st_dev : errno == ENOENT;
    if (!plain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(plain);
}
