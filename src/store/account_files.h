// The names of one account's files in the application data directory, all derived from
// the per-account identifier (`vault_id`: the user name's UTF-8 bytes as lower-case hex,
// so "ab" gives "6162" and the empty name the empty identifier):
//
//   quorvelle-{id}.db  (+ "-wal", "-shm")  the store database and its write-ahead files
//   quorvelle-{id}.blobs                   the blob folder of larger file contents
//   store-{id}.key                         the store key file
//   key-{id}.asc                           the cached passphrase-protected account key
//   trusted-{id}                           the trusted-device marker
//   spool-{id}.db                          the spool database (never opened here)
//
// Pure name arithmetic: nothing here touches the file system except `ensure_data_dir` and
// `set_aside`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace store {

std::string vault_id(std::string_view username);

struct AccountFiles {
  std::filesystem::path db;
  std::filesystem::path key_file;
  std::filesystem::path cached_key;
  std::filesystem::path trusted;
  std::filesystem::path spool;

  std::filesystem::path wal() const { return db.string() + "-wal"; }
  std::filesystem::path shm() const { return db.string() + "-shm"; }
  std::filesystem::path blobs() const { return std::filesystem::path(db).replace_extension("blobs"); }
};

AccountFiles account_files(const std::filesystem::path& data_dir, std::string_view username);

// Creates `dir` (with parents) when missing and sets its mode to 0700 (a failure of the
// mode change is ignored). Throws util::Error with the operating system's text.
void ensure_data_dir(const std::filesystem::path& dir);

// The set-aside name of a file: its own name followed by ".set-aside-{unix seconds}".
std::filesystem::path set_aside_name(const std::filesystem::path& p, std::int64_t unix_seconds);

// Renames every existing file of `paths` to its set-aside name with one shared time stamp
// (the clock read once; 0 before 1970). A name already taken gets "-2", "-3" ... appended
// so that nothing is ever overwritten. Missing files are skipped. Answers the new names.
// The first failing rename throws util::Error with the operating system's text; the
// files before it stay renamed.
std::vector<std::filesystem::path> set_aside(const std::vector<std::filesystem::path>& paths);

}  // namespace store
