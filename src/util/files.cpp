/*
 * Reads and writes whole files through system calls, reporting failures as error values or, in the
 * throwing wrappers, as Error with the system's text. An atomic write fills a temporary file in
 * the target's own folder, flushes it, renames it over the target and then flushes the folder, so
 * a reader opening the name finds the old content or the new, not a mix. The descriptor helpers
 * retry calls that a signal interrupted.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <string>

#include "util/error.h"

namespace util {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(int err) { throw Error(std::strerror(err)); }

// A bare file name has an empty parent, which open() would reject, so the current folder is named
// explicitly.
fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Closes on scope exit; the explicit close() reports its error.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // The field is cleared before closing so that the destructor cannot close the same number again,
  // when it may already belong to another file.
  int close() {
    int f = fd;
    fd = -1;
    return ::close(f);
  }
};

int sync_fd_of(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return errno;
  return fsync_fd(f.fd);
}

}  // namespace

// System calls stop at the first NUL, so such a path would reach a different file from the one
// named.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  using Kind = ReadFailure::Kind;
  if (has_nul(path)) return std::unexpected(ReadFailure{Kind::Os, EINVAL});
  Fd f;
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is then checked on
  // the descriptor, so the answer holds for the very file being read.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(ReadFailure{Kind::Os, errno});
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return std::unexpected(ReadFailure{Kind::Os, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{Kind::NotRegular, 0});
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(ReadFailure{Kind::TooLarge, 0});
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // One byte of room past the bound tells a file that grew.
    if (got == out.size()) {
      if (out.size() > max_bytes) return std::unexpected(ReadFailure{Kind::TooLarge, 0});
      // With a limit of 100 and a 10-byte file, the full buffer grows from 10 to 101 bytes; the
      // next read returns 0 and the result is cut back to 10.
      out.resize(std::min<std::size_t>(max_bytes + 1, std::max<std::size_t>(out.size() * 2, out.size() + 65536)));
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{Kind::Os, errno});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(ReadFailure{Kind::TooLarge, 0});
  out.resize(got);
  return out;
}

std::expected<std::string, int> read_whole_file(const fs::path& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void sync_path(const fs::path& path) {
  if (int err = sync_fd_of(path)) fail_errno(err);
}

void rename_durable(const fs::path& tmp, const fs::path& path) {
  // The content must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. Flushing the folder afterwards makes the rename itself last.
  sync_path(tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail_errno(errno);
  sync_path(folder_of(path));
}

std::expected<void, int> try_write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode, ModeRule rule) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  // A fresh name each time: O_EXCL then guarantees the mode comes from this open, and two
  // writers of one file never share a temporary file (one left by a crash is skipped).
  static std::atomic<unsigned> counter{0};
  const fs::path dir = folder_of(path);
  fs::path tmp;
  Fd f;
  const std::string name = path.filename().string();
  for (int attempt = 0; f.fd < 0; ++attempt) {
    // The target's name may already be as long as a name can be: the temporary name then
    // keeps only as much of it as leaves room for the dot and the suffix.
    const std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // If NAME_MAX is 255 and the suffix has 12 characters, room is 242, and dot, name and suffix
    // together fill exactly 255.
    const std::size_t room = NAME_MAX - 1 - suffix.size();
    tmp = dir / ("." + name.substr(0, room) + suffix);
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f.fd < 0 && (errno != EEXIST || attempt >= 64)) return std::unexpected(errno);
  }
  // The umask narrows the mode given to open(), so an exact mode has to be set again on the
  // descriptor.
  int err = rule == ModeRule::Exact && ::fchmod(f.fd, mode) != 0 ? errno : 0;
  if (!err) err = write_all(f.fd, bytes.data(), bytes.size());
  if (!err) err = fsync_fd(f.fd);
  if (f.close() != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // The rename has already happened here, so an error from this flush does not mean the old
  // content is still in place.
  if (int e = sync_fd_of(dir)) return std::unexpected(e);
  return {};
}

void write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
  if (auto r = try_write_file_atomic(path, bytes, mode); !r) fail_errno(r.error());
}

void write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

int write_all(int fd, const std::uint8_t* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the buffer, so the loop goes on from the first byte not yet
    // taken.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace util
