#include "util/file_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/files.h"
#include "util/secret_buffer.h"

namespace util {

namespace {

// The disk's write-back is started for each run of this many bytes once written.
constexpr std::uint64_t kSyncStep = std::uint64_t{8} << 20;

int write_all(int fd, const std::uint8_t* p, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

struct FileSink::Impl {
  int fd = -1;
  Options options;
  std::mutex m;
  std::condition_variable work;   // the writer waits for a full piece or the end
  std::condition_variable freed;  // the caller waits for an empty piece
  std::deque<SecretBuffer> full;
  std::vector<SecretBuffer> empty;
  std::size_t made = 0;  // pieces allocated so far
  bool ending = false;   // no more pieces will come
  bool abandon = false;  // stop without writing what is queued
  std::atomic<int> error{0};
  std::atomic<std::uint64_t> written{0};
  SecretBuffer current;  // the caller's piece being filled
  std::thread thread;

  // Start of the run whose write-back is not started yet, and of the one not yet waited for.
  std::uint64_t started = 0, settled = 0;

  void loop() {
    for (;;) {
      SecretBuffer piece;
      {
        std::unique_lock lock(m);
        work.wait(lock, [&] { return !full.empty() || ending; });
        if (full.empty() || abandon) return;
        piece = std::move(full.front());
        full.pop_front();
      }
      if (error.load() == 0) {
        if (int err = write_all(fd, piece.data(), piece.size())) {
          error.store(err);
        } else {
          written.fetch_add(piece.size());
          behind();
        }
      }
      piece.set_size(0);
      {
        std::lock_guard lock(m);
        empty.push_back(std::move(piece));
      }
      freed.notify_one();
    }
  }

  // Starts the write-back of the last run written, then waits for the run before it (by
  // now mostly on the disk; the wait keeps the file's unwritten part at two runs at most)
  // and lets its pages go when asked. Failures here are only a lost head start: the flush
  // at the end reports any real one.
  void behind() {
    const std::uint64_t at = written.load();
    if (at - started < kSyncStep) return;
    (void)::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(at - started), SYNC_FILE_RANGE_WRITE);
    if (started > settled) {
      const auto off = static_cast<off_t>(settled), len = static_cast<off_t>(started - settled);
      (void)::sync_file_range(fd, off, len,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      if (options.drop_cache) (void)::posix_fadvise(fd, off, len, POSIX_FADV_DONTNEED);
      settled = started;
    }
    started = at;
  }

  // An empty piece for the caller: a free one, a new one while fewer than kPieces exist,
  // else the next the writer gives back.
  SecretBuffer take_empty() {
    std::unique_lock lock(m);
    if (empty.empty() && made < kPieces) {
      ++made;
      lock.unlock();
      SecretBuffer b;
      b.reserve(kPiece);
      return b;
    }
    freed.wait(lock, [&] { return !empty.empty(); });
    SecretBuffer b = std::move(empty.back());
    empty.pop_back();
    return b;
  }

  void hand_over() {
    {
      std::lock_guard lock(m);
      full.push_back(std::move(current));
    }
    current = SecretBuffer();
    work.notify_one();
  }

  void stop(bool drop) {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(m);
      ending = true;
      abandon = drop;
    }
    work.notify_one();
    thread.join();
  }
};

std::expected<std::unique_ptr<FileSink>, int> FileSink::open(const std::filesystem::path& path) {
  return open(path, Options{});
}

std::expected<std::unique_ptr<FileSink>, int> FileSink::open(const std::filesystem::path& path, Options options) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (impl->fd < 0) return std::unexpected(errno);
  Impl* d = impl.get();
  d->thread = std::thread([d] { d->loop(); });
  return std::unique_ptr<FileSink>(new FileSink(std::move(impl)));
}

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileSink::~FileSink() {
  impl_->stop(true);
  if (impl_->fd >= 0) ::close(impl_->fd);
}

int FileSink::write(std::span<const std::uint8_t> bytes) {
  Impl& d = *impl_;
  while (!bytes.empty()) {
    if (int err = d.error.load()) return err;
    if (d.current.capacity() == 0) d.current = d.take_empty();
    const std::size_t n = std::min(bytes.size(), d.current.capacity() - d.current.size());
    d.current.append(bytes.data(), n);
    bytes = bytes.subspan(n);
    if (d.current.size() == d.current.capacity()) d.hand_over();
  }
  return d.error.load();
}

void FileSink::finish() {
  Impl& d = *impl_;
  if (d.current.size() > 0) d.hand_over();
  d.stop(false);
  int err = d.error.load();
  if (!err && d.options.durable) {
    while (::fsync(d.fd) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  }
  const int fd = d.fd;
  d.fd = -1;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw Error(std::strerror(err));
}

std::uint64_t FileSink::written() const { return impl_->written.load(); }

}  // namespace util
