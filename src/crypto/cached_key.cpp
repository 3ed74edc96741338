#include "crypto/cached_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/files.h"
#include "util/json.h"

namespace crypto::cached_key {

namespace {

[[noreturn]] void fail_errno(int err) { throw util::Error(std::strerror(err)); }

bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Reads the whole file; the error of open/read as the system's text.
std::string read_all(const std::filesystem::path& path) {
  auto text = util::read_whole_file(path);
  if (!text) fail_errno(text.error());
  return std::move(*text);
}

bool valid_utf8(const std::string& s) { return util::json::lossy_utf8(s) == s; }

}  // namespace

bool present(const std::filesystem::path& path) { return entry_exists(path); }

void store(const std::filesystem::path& path, std::string_view blob) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno(errno);
  // A file that was there before keeps its mode through open(2): narrow it first.
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < blob.size()) {
    ssize_t n = ::write(fd, blob.data() + done, blob.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      fail_errno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail_errno(errno);
}

void forget(const std::filesystem::path& path) {
  if (!entry_exists(path)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

std::optional<std::string> read(const std::filesystem::path& path) {
  if (!entry_exists(path)) return std::nullopt;
  std::string text = read_all(path);
  if (!valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

std::string read_for_unlock(const std::filesystem::path& path) {
  std::string text = read_all(path);
  if (!valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace crypto::cached_key
