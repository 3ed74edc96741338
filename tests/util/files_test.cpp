#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "util/error.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteFileAtomic, ReplacesContentWithTheGivenModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "key.asc";
  ::umask(022);
  util::write_file_atomic(file, std::string_view("old"), 0644);
  EXPECT_EQ(mode_of(file), 0644u);
  util::write_file_atomic(file, std::string_view("new content"), 0600);
  EXPECT_EQ(*util::read_whole_file(file), "new content");
  EXPECT_EQ(mode_of(file), 0600u);  // the old file's wider mode is not kept
  EXPECT_EQ(entries_in(dir.path), 1u);
}

TEST(WriteFileAtomic, FailureKeepsTheOldFileAndRemovesTheTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir.path / "taken");  // a file cannot be renamed over a folder
  auto r = util::try_write_file_atomic(dir.path / "taken", std::span<const std::uint8_t>(), 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EISDIR);
  EXPECT_EQ(entries_in(dir.path), 1u);
  EXPECT_THROW(util::write_file_atomic(dir.path / "missing" / "f", std::string_view("x"), 0600), util::Error);
}

// A name as long as the folder allows (255 bytes here) is written like any other: the
// temporary file beside it gets a name the folder allows too.
TEST(WriteFileAtomic, TheLongestNameTheFolderAllowsIsWritten) {
  TempDir dir;
  for (std::size_t len : {200u, 240u, 255u}) {
    const fs::path file = dir.path / std::string(len, 'n');
    auto r = util::try_write_file_atomic(file, std::span(reinterpret_cast<const std::uint8_t*>("long"), 4), 0600);
    ASSERT_TRUE(r) << len << " bytes: " << std::strerror(r.error());
    EXPECT_EQ(*util::read_whole_file(file), "long");
    EXPECT_EQ(mode_of(file), 0600u);
    fs::remove(file);
    EXPECT_EQ(entries_in(dir.path), 0u);
  }
}

// A child rewrites the file in a loop and reports each finished write on a pipe; it is
// killed at a random point in a later write. The file is then always one whole content.
TEST(WriteFileAtomic, KilledWriterLeavesAnOldOrNewContentNeverAPartialOne) {
  TempDir dir;
  const fs::path file = dir.path / "data";
  const std::string a(300 * 1024, 'a'), b(170 * 1024, 'b');
  util::write_file_atomic(file, a, 0600);
  std::mt19937 rng(std::random_device{}());
  for (int trial = 0; trial < 6; ++trial) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      for (unsigned i = 0;; ++i) {
        util::write_file_atomic(file, i % 2 ? a : b, 0600);
        if (::write(pipefd[1], "x", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipefd[1]);
    const int finished = std::uniform_int_distribution<int>(1, 4)(rng);
    char c;
    for (int i = 0; i < finished; ++i) ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
    // Somewhere inside the next write.
    volatile int sink = 0;
    for (int spin = std::uniform_int_distribution<int>(0, 200000)(rng); spin > 0; --spin) sink = sink + 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipefd[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto got = util::read_whole_file(file);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == a || *got == b) << "trial " << trial << ": " << got->size() << " bytes";
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

}  // namespace
