#include "applog/applog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/panic.h"
#include "util/paths.h"
#include "util/strings.h"

namespace applog {
namespace {

std::mutex g_mu;       // guards g_fd and g_path; held for each whole line write
int g_fd = -1;         // the open "app.log", append mode
std::filesystem::path g_path;
bool g_open = false;

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost; the log never reports its own failures
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string timestamp() { return util::format_rfc3339_ms(util::clock().now()); }

void init() {
  std::filesystem::path dir;
  try {
    dir = util::app_log_dir();
  } catch (...) {
    return;
  }
  // On a fresh install the data directory may not be there yet: it is the owner's alone
  // from the start, as everywhere else (an existing one is left as it is).
  util::make_private_dir(dir.parent_path());
  init_in(dir);
}

void init_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  auto file = dir / "app.log";
  auto size = std::filesystem::file_size(file, ec);
  if (!ec && size > kRotateBytes) std::filesystem::rename(file, dir / "app.log.1", ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)::dup2(fd, 2);
  {
    std::lock_guard lk(g_mu);
    if (g_open) {
      ::close(fd);
    } else {
      g_fd = fd;
      g_path = file;
      g_open = true;
    }
  }
  auto previous = std::make_shared<util::PanicReporter>();
  *previous = util::set_panic_reporter([previous](const util::PanicInfo& info) {
    log("PANIC thread=" + info.thread + " at " + info.location + ": " + info.message + "\n" +
        util::backtrace_text());
    if (*previous) (*previous)(info);
    std::string line = "thread '" + info.thread + "' panicked at " + info.location + ":\n" + info.message + "\n";
    write_all(2, line.data(), line.size());
  });
  util::install_panic_handlers();
  const auto& app = util::app_info();
  log("START " + app.product + " " + app.version + " (linux x86_64) pid=" + std::to_string(::getpid()));
}

void log(std::string_view text) {
  // try_lock in a loop would be wrong here; a plain lock is fine because nothing blocks
  // while holding it. A panic inside a write cannot re-enter: the panic reporter runs once.
  std::unique_lock lk(g_mu);
  if (!g_open) return;
  std::string line = timestamp();
  line += ' ';
  line += text;
  line += '\n';
  write_all(g_fd, line.data(), line.size());
}

std::optional<std::filesystem::path> path() {
  std::lock_guard lk(g_mu);
  if (!g_open) return std::nullopt;
  return g_path;
}

std::string cut_ui_line(std::string_view line) {
  auto lf = line.find('\n');
  std::string_view first = line;
  if (lf != std::string_view::npos) {
    first = line.substr(0, lf);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  return util::utf8_prefix(first, 400);
}

void app_log(std::string_view line) { log("[ui] " + cut_ui_line(line)); }

std::optional<std::string> app_log_path() {
  auto p = path();
  if (!p) return std::nullopt;
  return util::json::lossy_utf8(p->native());
}

void diag_log(std::string_view line, const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in.empty() ? util::app_log_dir() : dir_in;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw util::Error(ec.message());
  int fd = ::open((dir / "chat-timing.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw util::Error(std::strerror(errno));
  auto ms = util::now_unix_ms();
  std::string out = std::to_string(ms < 0 ? 0 : ms) + " " + std::string(line) + "\n";
  ssize_t w = ::write(fd, out.data(), out.size());
  int err = errno;
  ::close(fd);
  if (w < 0) throw util::Error(std::strerror(err));
}

void reset_for_tests() {
  std::lock_guard lk(g_mu);
  if (g_open) ::close(g_fd);
  g_fd = -1;
  g_open = false;
  g_path.clear();
}

}  // namespace applog
