#include "util/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/files.h"
#include "util/secret_buffer.h"

namespace util {

struct FileSink::Impl {
  int fd = -1;
  Options options;
  int error = 0;
  std::uint64_t written = 0;
  std::uint64_t started = 0;  // start of the run whose write-back is not started yet
  // Small pieces gathered into one write (of up to `gather` bytes). The whole of it is
  // wiped when it is freed, so it is filled again from the start without a wipe in between.
  SecretBuffer held;
  std::size_t gather = kHeld;
  std::size_t held_n = 0;

  std::size_t room() const { return gather - held_n; }
  void hold(const std::uint8_t* p, std::size_t n) {
    std::memcpy(held.data() + held_n, p, n);
    held_n += n;
  }

  void put(const std::uint8_t* p, std::size_t n) {
    if (error) return;
    if (int err = write_all(fd, p, n)) {
      error = err;
      return;
    }
    written += n;
    // Only a head start for the disk: a failure here leaves it all to the final flush,
    // which reports any real one.
    if (written - started >= kSyncStep) {
      (void)::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(written - started),
                              SYNC_FILE_RANGE_WRITE);
      started = written;
    }
  }
  void flush_held() {
    if (held_n == 0) return;
    put(held.data(), held_n);
    held_n = 0;
  }
  // Options::runs: `written` stays a multiple of the run size until finish(). What is held
  // tops up to a whole run first; whole runs from a piece itself go without a copy.
  void write_runs(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && !error) {
      if (held_n == 0 && n >= gather) {
        const std::size_t whole = n - n % gather;
        put(p, whole);
        p += whole;
        n -= whole;
        continue;
      }
      const std::size_t k = std::min(n, room());
      hold(p, k);
      p += k;
      n -= k;
      if (room() == 0) flush_held();
    }
  }
};

std::expected<std::unique_ptr<FileSink>, int> FileSink::open(const std::filesystem::path& path) {
  return open(path, Options{});
}

std::expected<std::unique_ptr<FileSink>, int> FileSink::open(const std::filesystem::path& path, Options options) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.runs) impl->gather = options.runs;
  // A link at the name is never followed: the sink writes files of its own, some of them
  // in folders that others may write to as well.
  impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | (options.exclusive ? O_EXCL : O_TRUNC) | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (impl->fd < 0) return std::unexpected(errno);
  impl->held.reserve(impl->gather);
  return std::unique_ptr<FileSink>(new FileSink(std::move(impl)));
}

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileSink::~FileSink() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

int FileSink::write(std::span<const std::uint8_t> bytes) {
  Impl& d = *impl_;
  if (d.options.runs) {
    d.write_runs(bytes.data(), bytes.size());
    return d.error;
  }
  if (bytes.size() <= d.room()) {
    d.hold(bytes.data(), bytes.size());
    if (d.room() == 0) d.flush_held();
    return d.error;
  }
  d.flush_held();
  if (bytes.size() < kHeld) d.hold(bytes.data(), bytes.size());
  else d.put(bytes.data(), bytes.size());
  return d.error;
}

void FileSink::finish() {
  Impl& d = *impl_;
  d.flush_held();
  int err = d.error;
  if (!err && d.options.durable) {
    err = fsync_fd(d.fd);
  }
  const int fd = d.fd;
  d.fd = -1;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw Error(std::strerror(err));
}

std::uint64_t FileSink::written() const { return impl_->written; }

}  // namespace util
