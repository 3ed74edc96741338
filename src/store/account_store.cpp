#include "store/account_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "store/kv.h"
#include "util/files.h"
#include "util/random.h"

namespace store {
namespace {

util::Error os_error(const char* context) { return util::Error(std::strerror(errno)).context(context); }

bool path_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Reads the whole file into wiped memory. Throws the operating system's error.
util::SecretBuffer read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error("read store key file");
  util::SecretBuffer out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw os_error("read store key file");
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Durably replaces the key file with a fresh 0600 file: a crash never leaves it half-written.
void write_key_file(const std::filesystem::path& path, const std::string& text) {
  try {
    util::write_file_atomic(path, text, 0600);
  } catch (util::Error& e) {
    throw std::move(e).context("write store key file");
  }
}

// Creates an empty database file with mode 0600 when none exists, so that SQLite (which
// gives its write-ahead files the database file's mode) never makes them readable by others.
void precreate_db(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw os_error("create store database file");
  }
}

}  // namespace

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned cc = b[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      return false;
    i += len;
  }
  return true;
}

util::SecretBuffer obtain_store_key(const AccountFiles& files, KeySealer& sealer, KeyOutcome* outcome) {
  KeyOutcome result = KeyOutcome::NewStore;
  struct stat st;
  if (::stat(files.key_file.c_str(), &st) == 0) {
    // An operating-system failure to read leaves everything in place: the key file and the
    // database may well be intact.
    util::SecretBuffer content = read_file(files.key_file);
    bool usable = false;
    util::SecretBuffer key;
    if (is_utf8(content.view())) {
      try {
        key = sealer.unseal(content.view());
        usable = key.size() == 32;
      } catch (const util::Error&) {
        usable = false;  // not decryptable with this account key
      }
    }
    if (usable) {
      if (outcome) *outcome = KeyOutcome::Existing;
      return key;
    }
    // Unusable content: keep the old files under set-aside names and start a new store.
    set_aside({files.key_file, files.db, files.wal(), files.shm()});
    result = KeyOutcome::RecoveredUnusableKeyFile;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    throw os_error("read store key file");
  } else if (path_exists(files.db)) {
    // A database without its key file can never be opened again with a new key: keep it
    // aside instead of hiding it behind a key that does not fit.
    set_aside({files.db, files.wal(), files.shm()});
    result = KeyOutcome::RecoveredMissingKeyFile;
  }

  util::SecretBuffer key(32);
  try {
    util::random_bytes(key.data(), key.size());
  } catch (util::Error& e) {
    throw std::move(e).context("random source");
  }
  const std::string sealed = sealer.seal(key.span());
  write_key_file(files.key_file, sealed);
  if (outcome) *outcome = result;
  return key;
}

AccountStore open_account_store(const AccountFiles& files, KeySealer& sealer, const SessionRestore& restore,
                                const OpenOptions& options) {
  AccountStore out;
  util::SecretBuffer key = obtain_store_key(files, sealer, &out.outcome);
  precreate_db(files.db);
  out.db = open(files.db, key.span(), options);
  if (::chmod(files.db.c_str(), 0600) != 0) throw os_error("restrict store database file");
  ensure_quorvelle_account(out.db);
  if (restore) restore(get_kv(out.db, "session"));
  return out;
}

}  // namespace store
