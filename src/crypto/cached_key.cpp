#include "crypto/cached_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/utf8.h"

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


}  // namespace

bool present(const std::filesystem::path& path) { return entry_exists(path); }

void store(const std::filesystem::path& path, std::string_view blob) {
  // A fresh 0600 file renamed over the old one: a crash never leaves a half-written key.
  util::write_file_atomic(path, blob, 0600);
}

void forget(const std::filesystem::path& path) {
  if (!entry_exists(path)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

std::optional<std::string> read(const std::filesystem::path& path) {
  if (!entry_exists(path)) return std::nullopt;
  std::string text = read_all(path);
  if (!util::valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

std::string read_for_unlock(const std::filesystem::path& path) {
  std::string text = read_all(path);
  if (!util::valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace crypto::cached_key
