// The account's files as a whole: where they live, the trusted-device marker, and the two
// ways of getting rid of an account's local data: the wipe (delete everything) and the
// set-aside (rename it out of the way so that another account can sign in here).
//
// The names come from store/account_files.h. Every function resolves the data directory
// through `app_data_dir`, so the directory is re-created and its mode re-set each time.
// Failures throw util::Error whose outermost message is the page's text: the path error
// of the data directory or the operating system's text of the failed file operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "ipc/registry.h"

namespace app {

// The application data directory, created with any missing parents, mode 0700.
std::filesystem::path app_data_dir();

struct AccountPaths {
  std::filesystem::path db;
  std::filesystem::path key_file;
  std::filesystem::path cached_key;
};
// The database, store key file and cached key paths of `username`. Each of the three
// that exists gets mode 0600 again (errors of that are ignored).
AccountPaths account_paths(std::string_view username);
std::filesystem::path trusted_path(std::string_view username);
std::filesystem::path spool_path(std::string_view username);

// The trusted-device marker "trusted-{id}": its existence is all that is read.
bool is_trusted(std::string_view username);
// true writes "1" (creating or truncating), false removes the marker when it exists.
void set_trusted(std::string_view username, bool trusted);

// Deletes every file of the account after removing the drive (forced; reason 2 when
// `revoked` is true) and emptying the key, store and spool states one after another.
// Sends no event.
void wipe_account(ipc::Services& s, std::string_view username, std::optional<bool> revoked);

// Renames the database, its write-ahead files, the store key, the cached key and the
// marker to "{name}.set-aside-{unix seconds}" after detaching the drive and emptying the
// key, store and spool states; deletes the spool files; leaves the blob folder in place.
void set_aside_account(ipc::Services& s, std::string_view username);

}  // namespace app
