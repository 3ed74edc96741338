#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_sink.h"

namespace {

namespace fs = std::filesystem;
using util::FileSink;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qv-sink-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 11);
  return s;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(FileSink, WritesEveryByteInOrderWhateverThePieces) {
  constexpr std::size_t H = FileSink::kHeld;
  const std::size_t big = 3 * FileSink::kSyncStep + 5;  // past several write-back starts
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // the caller's write sizes, in turn
    bool durable;
  } cases[] = {
      {0, {1}, true},
      {1, {1}, true},
      {H - 1, {65536}, true},
      {H, {H}, false},
      {H + 1, {7}, true},
      // Held small pieces, then one too large to hold, then small ones again.
      {big, {5, H + 3, 65536, 1, 2 * H}, true},
      {big, {65536}, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.chunks.front()));
    const fs::path path = dir.path / "out";
    std::ofstream(path) << "an older, longer content that must not survive";
    const std::string data = pattern(c.size);
    auto sink = FileSink::open(path, {.durable = c.durable});
    ASSERT_TRUE(sink);
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const std::size_t n = c.chunks[i % c.chunks.size()];
      ASSERT_EQ((*sink)->write(bytes_of(std::string_view(data).substr(at, n))), 0);
      at += n;
    }
    (*sink)->finish();
    EXPECT_EQ((*sink)->written(), c.size);
    EXPECT_EQ(read(path), data);
  }
}

// With runs, every write to the file but the last is a whole run at a multiple of the
// run size (what makes the page cache hold the file in pieces of that size), whatever
// the pieces: seen from outside as the bytes written so far, always a multiple of it.
TEST(FileSink, RunsKeepTheFileWrittenInWholeRuns) {
  constexpr std::size_t R = 64 * 1024;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {0, {1}},
      {R - 1, {R - 1}},
      {R, {R}},
      {5 * R + 3, {7, R - 1, 3}},            // small pieces that straddle the runs' ends
      {9 * R + 11, {R + 1, 1, 3 * R + 5}},   // pieces larger than a run, held ones between
      {2 * FileSink::kSyncStep + 1, {65536 + 29}},  // the blob writers' pieces, past write-back starts
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in pieces of " + std::to_string(c.chunks.front()));
    const fs::path path = dir.path / "out";
    const std::string data = pattern(c.size);
    auto sink = FileSink::open(path, {.durable = false, .runs = R});
    ASSERT_TRUE(sink);
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(c.chunks[i % c.chunks.size()], data.size() - at);
      ASSERT_EQ((*sink)->write(bytes_of(std::string_view(data).substr(at, n))), 0);
      at += n;
      ASSERT_EQ((*sink)->written() % R, 0u) << "after " << at << " bytes";
      ASSERT_GT((*sink)->written() + R, at);  // no more than a run held back
    }
    (*sink)->finish();
    EXPECT_EQ((*sink)->written(), c.size);
    EXPECT_EQ(read(path), data);
  }
}

TEST(FileSink, FailuresReachTheCaller) {
  TempDir dir;
  EXPECT_EQ(FileSink::open(dir.path / "missing" / "out").error(), ENOENT);
  EXPECT_EQ(FileSink::open(fs::path(std::string("a\0b", 3))).error(), EINVAL);

  // A write the file system refuses (over the file size limit: EFBIG, its signal ignored)
  // comes back from a later write or from finish(), with the system's text.
  const std::string data = pattern(6 * FileSink::kHeld);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = FileSink::kHeld + 100;
  ::setrlimit(RLIMIT_FSIZE, &small);
  int err = 0;
  std::string thrown;
  {
    auto sink = FileSink::open(dir.path / "big");
    ASSERT_TRUE(sink);
    for (std::size_t at = 0; at < data.size() && err == 0; at += 65536)
      err = (*sink)->write(bytes_of(std::string_view(data).substr(at, 65536)));
    try {
      (*sink)->finish();
    } catch (const util::Error& e) {
      thrown = e.outer();
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(thrown, std::strerror(EFBIG));

  // A failed write is answered by the next write at the latest, and nothing more is written.
  EXPECT_EQ(err, EFBIG);
  EXPECT_LE(fs::file_size(dir.path / "big"), FileSink::kHeld + 100);
}

}  // namespace
