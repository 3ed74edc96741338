/*
 * Opens, secures, reads and writes one mail-server connection without blocking past the current
 * step's deadline. The socket is non-blocking: a call that cannot proceed goes to wait(), which
 * polls for the time left, and is then made again. ssl_ selects the path, plain socket calls while
 * it is null and OpenSSL calls once start_tls has set it. The usual order is connect_tcp or
 * from_fd, optional plaintext exchanges, start_tls, then reads and writes.
 */
#include "mailstream/stream.h"

#include "util/json.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "mailstream/limits.h"
#include "util/error.h"

namespace mailstream {
namespace {

util::Error sys_error(int err) { return util::Error(std::strerror(err)); }

// Takes the oldest queued OpenSSL error as text and empties the rest, since the queue belongs to
// the thread and leftovers would colour a later call. An empty result means nothing was queued;
// callers choose their own meaning for that.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

// OpenSSL writes to the socket with write(2): keep a peer's reset from raising SIGPIPE on
// this thread, and take a pending SIGPIPE away again before unblocking it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard is not ours, so the destructor then leaves it
    // pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Shared by the waiting step and the helper thread; whichever lets go last frees the address list.
// A caller may therefore walk the list only while it holds its pointer.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

// Name lookup under the current deadline: getaddrinfo has no time limit of its own, so it
// runs on a helper thread that is left to finish alone when the step gives up.
addrinfo* resolve(const std::string& host, std::uint16_t port, std::shared_ptr<Lookup>& keep) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  keep = std::make_shared<Lookup>();
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &keep->result) == 0) return keep->result;
  keep->result = nullptr;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  // Everything is captured by copy because the thread may outlive the caller's stack frame.
  std::thread([job = keep, host, service, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard lock(job->m);
    job->rc = rc;
    job->result = res;
    job->done = true;
    job->cv.notify_all();
  }).detach();
  std::unique_lock lock(keep->m);
  for (;;) {
    if (keep->done) break;
    auto deadline = current_deadline();
    if (!deadline) {
      keep->cv.wait(lock, [&] { return keep->done; });
      break;
    }
    // At the deadline check_deadline throws and the helper finishes alone. If it does not throw,
    // the loop looks at done and the deadline again.
    if (keep->cv.wait_until(lock, *deadline) == std::cv_status::timeout && !keep->done) {
      lock.unlock();
      check_deadline();
      lock.lock();
    }
  }
  if (keep->rc != 0) throw util::Error(gai_strerror(keep->rc));
  return keep->result;
}

int connect_one(const addrinfo* ai) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) throw sys_error(errno);
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      throw sys_error(err);
    }
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int rc = poll(&p, 1, poll_timeout_ms());
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) {
        try {
          check_deadline();
        } catch (...) {
          ::close(fd);
          throw;
        }
        continue;
      }
      break;
    }
    // The socket also turns writable when the connect has failed, so SO_ERROR gives the real
    // outcome.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      throw sys_error(err);
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

Stream Stream::connect_tcp(const std::string& host, std::uint16_t port) {
  return util::with_context("connect " + host + ":" + std::to_string(port), [&] {
    std::shared_ptr<Lookup> lookup;
    addrinfo* list = resolve(host, port, lookup);
    std::optional<util::Error> last;
    // Tries the addresses in the resolver's order and reports the last failure if none connects.
    // DeadlinePassed is not a util::Error, so it leaves the loop at once instead of moving on to
    // the next address.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      try {
        return Stream(connect_one(ai));
      } catch (util::Error& e) {
        last = std::move(e);
      }
    }
    if (last) throw std::move(*last);
    throw util::Error("no address");
  });
}

Stream Stream::from_fd(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return Stream(fd);
}

Stream::Stream(Stream&& other) noexcept : fd_(other.fd_), ssl_(other.ssl_), config_(std::move(other.config_)) {
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    config_ = std::move(other.config_);
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

Stream::~Stream() { close(); }

void Stream::close() noexcept {
  // SSL_set_fd does not hand over the descriptor, so it is closed separately, after the session
  // that uses it. The config goes last because the session's verify callback points into it.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  config_.reset();
}

// Returns on errors and hang-ups as well as on readiness; the caller's repeated socket call then
// reports what happened.
void Stream::wait(short events) {
  for (;;) {
    pollfd p{fd_, events, 0};
    int rc = poll(&p, 1, poll_timeout_ms());
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw sys_error(errno);
    if (rc == 0) {
      check_deadline();
      continue;
    }
    return;
  }
}

bool Stream::wait_for_tls(int err) {
  if (err == SSL_ERROR_WANT_READ)
    wait(POLLIN);
  else if (err == SSL_ERROR_WANT_WRITE)
    wait(POLLOUT);
  else
    return false;
  return true;
}

void Stream::start_tls(const TlsSetup& setup, const ServerName& name) {
  if (ssl_) throw util::Error("TLS already started");
  if (fd_ < 0) throw util::Error("connection closed");
  ERR_clear_error();
  // The verifier writes its reason here during the handshake; clearing it keeps an earlier refusal
  // out of this one's message.
  setup.config->refusal.clear();
  SSL* ssl = SSL_new(setup.config->ctx());
  if (!ssl) throw util::Error("TLS client setup failed");
  SSL_set_fd(ssl, fd_);
  if (!name.is_ip) SSL_set_tlsext_host_name(ssl, name.name.c_str());
  // Stores the expected name or address in the verification parameters, where X509_verify_cert
  // checks it. With a pinned setup the verifier decides from the certificate alone, so no name is
  // set.
  if (!setup.pinned) {
    if (name.is_ip)
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.name.c_str());
    else
      SSL_set1_host(ssl, name.name.c_str());
  }
  // Stored before the handshake, so that close() frees the session if a deadline interrupts the
  // loop below.
  ssl_ = ssl;
  config_ = setup.config;
  SigpipeGuard guard;
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return;
    int err = SSL_get_error(ssl_, rc);
    if (wait_for_tls(err)) continue;
    // The message comes from the first source that has one: the verifier's refusal, OpenSSL's
    // queue, the system error, then a fixed text. errno is saved before the OpenSSL calls that
    // could change it.
    std::string text = config_->refusal;
    const int saved_errno = errno;
    std::string ssl_text = openssl_error_text();
    if (text.empty()) text = ssl_text;
    if (text.empty() && err == SSL_ERROR_SYSCALL && saved_errno != 0) text = std::strerror(saved_errno);
    if (text.empty()) text = "connection closed during the TLS handshake";
    SSL_free(ssl_);
    ssl_ = nullptr;
    throw util::Error(text);
  }
}

std::size_t Stream::read_some(std::span<std::uint8_t> out) {
  if (fd_ < 0) return 0;
  if (out.empty()) return 0;
  if (!ssl_) {
    for (;;) {
      // Checked before every read, not only when the socket runs dry: a peer that keeps
      // bytes waiting would otherwise outlast the step's limit.
      check_deadline();
      ssize_t n = recv(fd_, out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLIN);
        continue;
      }
      throw sys_error(errno);
    }
  }
  SigpipeGuard guard;
  for (;;) {
    check_deadline();
    std::size_t got = 0;
    // SSL_get_error also looks at the thread's error queue, so a stale entry would make it
    // misjudge this call.
    ERR_clear_error();
    if (SSL_read_ex(ssl_, out.data(), out.size(), &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    // A TLS read may need the socket writable and a write may need it readable, so the awaited
    // event follows the error, not the direction of the call.
    if (wait_for_tls(err)) continue;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno != 0) throw sys_error(errno);
    std::string text = openssl_error_text();
    // A failure with neither errno nor a queued error counts as the end of the stream; write_all
    // treats the same case as an error.
    if (text.empty()) return 0;
    throw util::Error(text);
  }
}

void Stream::write_all(std::span<const std::uint8_t> data) {
  if (fd_ < 0) throw util::Error("connection closed");
  std::size_t off = 0;
  SigpipeGuard guard;
  while (off < data.size()) {
    check_deadline();
    if (!ssl_) {
      ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        // A send may take only part: if 4096 of 10000 bytes go out, the next round sends the
        // remaining 5904.
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) throw util::Error("write returned zero bytes");
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait(POLLOUT);
        continue;
      }
      throw sys_error(errno);
    }
    std::size_t put = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, data.data() + off, data.size() - off, &put) == 1) {
      off += put;
      continue;
    }
    int err = SSL_get_error(ssl_, 0);
    // off has not moved, so the retry passes the same buffer and length, as OpenSSL requires after
    // an unfinished write.
    if (wait_for_tls(err)) continue;
    if (err == SSL_ERROR_SYSCALL && errno != 0) throw sys_error(errno);
    std::string text = openssl_error_text();
    throw util::Error(text.empty() ? "connection closed" : text);
  }
}

void Stream::shutdown() noexcept {
  if (fd_ < 0) return;
  SigpipeGuard guard;
  if (ssl_) {
    // Called once, so it sends our close_notify without waiting for the peer's answer.
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

// Empties only the socket's receive queue and does not wait for more. Bytes already taken into a
// LineReader's buffer stay there.
void Stream::discard_pending() {
  if (ssl_ || fd_ < 0) return;
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::size_t Stream::read_byte_plain(std::uint8_t& byte) {
  if (ssl_) throw util::Error("plaintext read on a TLS stream");
  return read_some(std::span<std::uint8_t>(&byte, 1));
}

std::string read_line_raw(Stream& s) {
  constexpr std::size_t kMaxLine = 64 * 1024;
  std::string line;
  for (;;) {
    std::uint8_t c = 0;
    if (s.read_byte_plain(c) == 0) break;
    line += static_cast<char>(c);
    if (c == '\n') break;
    // Checked after the line feed test, so 65536 bytes followed by a line feed still pass, while
    // another byte in its place throws.
    if (line.size() > kMaxLine) throw util::Error("line too long");
  }
  return util::json::lossy_utf8(line);
}

}  // namespace mailstream
