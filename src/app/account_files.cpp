#include "app/account_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "applog/applog.h"
#include "crypto/state.h"
#include "app/drive_app.h"
#include "drive/mod.h"
#include "net/http_client.h"
#include "spool/spool.h"
#include "store/account_files.h"
#include "store/kv.h"
#include "store/state.h"
#include "util/error.h"
#include "util/events.h"
#include "util/files.h"
#include "util/paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(int err) { throw util::Error(std::strerror(err)); }

// "Exists" means that reading the entry's metadata succeeds, whatever kind it is.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

store::AccountFiles files_of(std::string_view username) { return store::account_files(app_data_dir(), username); }

void remove_file_if_exists(const fs::path& p) {
  if (!entry_exists(p)) return;
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail_errno(errno);
}

// The spool files go whatever happens; every error, a missing file included, is ignored.
void remove_spool_files(const fs::path& spool) {
  for (const std::string& p : {spool.string(), spool.string() + "-wal", spool.string() + "-shm"}) ::unlink(p.c_str());
}

// Empties the key, store and spool states in that order, one lock at a time.
void drop_states(ipc::Services& s) {
  if (s.crypto) {
    std::optional<crypto::Session> old;
    {
      std::lock_guard lock(s.crypto->mutex);
      old.swap(s.crypto->session);
    }
  }
  if (s.store) s.store->close();
  if (s.spool) {
    std::lock_guard lock(s.spool->mu);
    if (s.spool->db) sqlite3_close_v2(s.spool->db);
    s.spool->db = nullptr;
  }
}

// The steps both resets share after the drive: the states, the spool files (errors
// ignored), the cookies, then the account's paths (whose errors are the answer).
store::AccountFiles common_reset(ipc::Services& s, std::string_view username) {
  drop_states(s);
  try {
    remove_spool_files(spool_path(username));
  } catch (const util::Error&) {
  }
  if (s.http) s.http->clear_cookies();
  account_paths(username);  // re-sets the key files' modes, as every lookup does
  return files_of(username);
}

}  // namespace

fs::path app_data_dir() {
  try {
    fs::path dir = util::app_data_dir();
    store::ensure_data_dir(dir);
    return dir;
  } catch (const util::Error& e) {
    // The page sees the path error or the operating system's text alone.
    throw util::Error(e.root());
  }
}

AccountPaths account_paths(std::string_view username) {
  auto f = files_of(username);
  AccountPaths p{f.db, f.key_file, f.cached_key};
  for (const fs::path* file : {&p.db, &p.key_file, &p.cached_key})
    if (entry_exists(*file) && ::chmod(file->c_str(), 0600) != 0 && errno != ENOENT) fail_errno(errno);
  return p;
}

fs::path trusted_path(std::string_view username) { return files_of(username).trusted; }
fs::path spool_path(std::string_view username) { return files_of(username).spool; }

bool is_trusted(std::string_view username) { return entry_exists(trusted_path(username)); }

void set_trusted(std::string_view username, bool trusted) {
  const fs::path p = trusted_path(username);
  if (!trusted) {
    remove_file_if_exists(p);
    return;
  }
  util::write_file_atomic(p, std::string_view("1"), 0666);
}

void wipe_account(ipc::Services& s, std::string_view username, std::optional<bool> revoked) {
  applog::log(std::string("wipe account revoked=") +
              (!revoked ? "None" : *revoked ? "Some(true)" : "Some(false)"));
  if (s.drive) {
    const drive::App a = drive_app(s);
    try {
      drive::remove(a, revoked.value_or(false) ? drive::RemoveReason::Revoked : drive::RemoveReason::Forced);
    } catch (const util::Error&) {
      drive::detach_all(a);
    }
  }
  const auto f = common_reset(s, username);

  std::error_code ec;
  if (fs::is_directory(f.blobs(), ec)) {
    fs::remove_all(f.blobs(), ec);
    if (ec) throw util::Error(ec.message());
  }
  for (const fs::path& p : {f.db, f.key_file, f.cached_key, f.wal(), f.shm(), f.trusted}) remove_file_if_exists(p);
}

void set_aside_account(ipc::Services& s, std::string_view username) {
  if (s.drive) drive::detach_all(drive_app(s));
  const auto f = common_reset(s, username);
  try {
    store::set_aside({f.db, f.key_file, f.cached_key, f.wal(), f.shm(), f.trusted});
  } catch (const util::Error& e) {
    throw util::Error(e.root());
  }
}

}  // namespace app
