#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  constexpr std::size_t P = FileSink::kPiece;
  struct Case {
    std::size_t size;
    std::size_t chunk;  // the caller's write size
    bool durable;
    bool drop_cache = false;
  } cases[] = {
      {0, 1, true},
      {1, 1, true},
      {P - 1, 65536, true},
      {P, P, false},
      {P + 1, 7, true},
      // More than all the pieces together and past several write-back steps: pieces are
      // given back and filled again, the write-back started and waited for behind.
      {FileSink::kPieces * P * 3 + 5, 3 * P + 1, true},
      {FileSink::kPieces * P * 3 + 5, 65536, false, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.chunk));
    const fs::path path = dir.path / "out";
    std::ofstream(path) << "an older, longer content that must not survive";
    const std::string data = pattern(c.size);
    auto sink = FileSink::open(path, {.durable = c.durable, .drop_cache = c.drop_cache});
    ASSERT_TRUE(sink);
    for (std::size_t at = 0; at < data.size(); at += c.chunk)
      ASSERT_EQ((*sink)->write(bytes_of(std::string_view(data).substr(at, c.chunk))), 0);
    (*sink)->finish();
    EXPECT_EQ((*sink)->written(), c.size);
    EXPECT_EQ(read(path), data);
  }
}

TEST(FileSink, FailuresReachTheCallerAndNothingHangs) {
  TempDir dir;
  EXPECT_EQ(FileSink::open(dir.path / "missing" / "out").error(), ENOENT);
  EXPECT_EQ(FileSink::open(fs::path(std::string("a\0b", 3))).error(), EINVAL);

  // A write the file system refuses (over the file size limit: EFBIG, its signal ignored)
  // comes back from a later write or from finish(), with the system's text.
  const std::string data = pattern(6 * FileSink::kPiece);
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = FileSink::kPiece + 100;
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
  EXPECT_TRUE(err == 0 || err == EFBIG) << err;
  EXPECT_EQ(thrown, std::strerror(EFBIG));

  // Dropped before finish() with pieces still queued: the thread stops, the file is closed.
  {
    auto sink = FileSink::open(dir.path / "dropped");
    ASSERT_TRUE(sink);
    ASSERT_EQ((*sink)->write(bytes_of(data)), 0);
  }
  EXPECT_LE(fs::file_size(dir.path / "dropped"), data.size());
}

}  // namespace
