#include "app/desktop_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/error.h"
#include "util/files.h"
#include "util/utf8.h"

namespace app {
namespace {

[[noreturn]] void os_error(int err) {
  throw util::Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Decodes one UTF-8 sequence at s[i]; answers the code point and advances i, or -1.
long decode_at(const std::string& s, std::size_t& i) {
  char32_t cp;
  const std::size_t len = util::decode_utf8_at(s, i, cp);
  if (len == 0) return -1;
  i += len;
  return static_cast<long>(cp);
}

bool is_unicode_space(long cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The system reads a path up to its first NUL: what follows would silently name another file.
void refuse_nul(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw util::Error("path contains a NUL byte");
}

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string trim_unicode_space(const std::string& s) {
  // Walk code points, remembering where the first and the last non-space ones lie.
  std::size_t first = std::string::npos, end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    long cp = decode_at(s, i);
    if (cp < 0) return s;  // not UTF-8: callers check validity first
    if (!is_unicode_space(cp)) {
      if (first == std::string::npos) first = start;
      end = i;
    }
  }
  if (first == std::string::npos) return {};
  return s.substr(first, end - first);
}

std::string device_name(const std::filesystem::path& root) {
  try {
    std::string text = read_text_file((root / "etc/hostname").string());
    std::string host = trim_unicode_space(text);
    if (!host.empty()) return host + " (Linux)";
  } catch (const util::Error&) {
  }
  return "A computer (Linux)";
}

std::optional<std::string> package_format(const std::filesystem::path& root) {
  if (std::getenv("APPIMAGE")) return "appimage";
  if (path_exists(root / "etc/debian_version")) return "deb";
  for (const char* f : {"etc/redhat-release", "etc/fedora-release", "etc/SuSE-release", "etc/rocky-release"})
    if (path_exists(root / f)) return "rpm";
  return std::nullopt;
}

std::string read_text_file(const std::string& path, std::size_t max_bytes) {
  refuse_nul(path);
  auto text = util::read_regular_file(path, max_bytes);
  if (!text) {
    switch (text.error().kind) {
      case util::ReadFailure::Kind::NotRegular:
        throw util::Error("not a regular file");
      case util::ReadFailure::Kind::TooLarge:
        throw util::Error("file is larger than " + std::to_string(max_bytes) + " bytes");
      case util::ReadFailure::Kind::Os:
        os_error(text.error().err);
    }
  }
  std::string out = std::move(*text);
  if (!util::valid_utf8(out)) throw util::Error("stream did not contain valid UTF-8");
  return out;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
  refuse_nul(path);
  // Replaced whole (never truncated first, so a crash keeps the old content); a link is
  // followed to the file it names and an existing file keeps its permissions.
  std::filesystem::path target(path);
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    auto resolved = std::filesystem::weakly_canonical(target, ec);
    if (!ec) target = resolved;
  }
  // A new file holding a private key (an export or a backup of one; passphrase-protected,
  // but nobody else's to copy) is readable by its owner alone.
  constexpr std::string_view kPrivateKey = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
  const std::string_view text(static_cast<const char*>(data), size);
  mode_t mode = text.find(kPrivateKey) != std::string_view::npos ? 0600 : 0666;
  util::ModeRule rule = util::ModeRule::Umask;
  // An existing file keeps its permission bits as they are, as a truncation would keep
  // them (a group-writable file stays so whatever the umask).
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    rule = util::ModeRule::Exact;
  }
  auto written =
      util::try_write_file_atomic(target, std::span(static_cast<const std::uint8_t*>(data), size), mode, rule);
  if (!written) os_error(written.error());
}

}  // namespace app
