/*
 * Derives the file names of one account and prepares or clears the places they stand for. The
 * names come from the hex form of the user name, and set_aside moves old files away by renaming
 * them within their own directory, so their contents are kept.
 */
#include "store/account_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/clock.h"
#include "util/error.h"
#include "util/random.h"

namespace store {
namespace fs = std::filesystem;

// Hex output has no slashes or dots, so no user name can lead outside the data directory.
std::string vault_id(std::string_view username) { return util::to_hex(username.data(), username.size()); }

AccountFiles account_files(const fs::path& data_dir, std::string_view username) {
  const std::string id = vault_id(username);
  AccountFiles f;
  f.db = data_dir / ("quorvelle-" + id + ".db");
  f.key_file = data_dir / ("store-" + id + ".key");
  f.cached_key = data_dir / ("key-" + id + ".asc");
  f.trusted = data_dir / ("trusted-" + id);
  f.spool = data_dir / ("spool-" + id + ".db");
  return f;
}

void ensure_data_dir(const fs::path& dir) {
  std::error_code ec;
  // The parents as usual; the directory itself is private from the moment it exists.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // An existing entry is accepted here, and the next check rejects it when it is not a directory.
  if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  // mkdir leaves the mode of an existing directory alone, so it is tightened here.
  if (!ec && ::chmod(dir.c_str(), 0700) != 0) ec = std::error_code(errno, std::generic_category());
  if (ec) throw util::Error(ec.message()).context("create data directory");
}

fs::path set_aside_name(const fs::path& p, std::int64_t unix_seconds) {
  return fs::path(p.string() + ".set-aside-" + std::to_string(unix_seconds));
}

namespace {
// lstat does not follow links, so a dangling link still counts as a taken name.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
}  // namespace

std::vector<fs::path> set_aside(const std::vector<fs::path>& paths) {
  std::int64_t t = util::now_unix();
  if (t < 0) t = 0;
  std::vector<fs::path> moved;
  for (const auto& p : paths) {
    if (!entry_exists(p)) continue;
    fs::path target = set_aside_name(p, t);
    // With t = 100 and "a.key.set-aside-100" taken, the next try is "a.key.set-aside-100-2".
    for (int n = 2; entry_exists(target); ++n) target = fs::path(set_aside_name(p, t).string() + "-" + std::to_string(n));
    if (::rename(p.c_str(), target.c_str()) != 0) {
      // The file vanished after the check above, which counts as missing.
      if (errno == ENOENT) continue;
      throw util::Error(std::strerror(errno)).context("set aside " + p.filename().string());
    }
    moved.push_back(target);
  }
  return moved;
}

}  // namespace store
