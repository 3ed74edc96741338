// Where a mirrored file's ciphertext lives, and every way it is put, found, copied and
// dropped.
//
// A ciphertext of at most 8 MiB (`kInlineLimit` bytes) sits inline in the row
// (`content_ciphertext`); a larger one is a blob file "{name}.pgp" in the account's blob
// folder beside the database (`store::blobs_dir`), recorded in the row by its bare file
// name (`content_path`) and its length (`content_len`). At most one of the two forms is
// set. A blob is never written in place: new content goes whole into "{name}.tmp" and is
// renamed over the blob, so a reader never sees half a file. The row is pointed at the
// finished temporary file in the same commit as the change it belongs to, and the file is
// moved to its blob name only after that commit (`settle_file_content`), so a process
// killed at any moment leaves either the old content with the old row or the new content
// with the new row; `recover_blob_folder` finishes or clears what such a process left.
//
// Blob names come from the file id with ":" replaced by "_" (local:abc -> local_abc.pgp).
// An id that is empty or holds "/", ".." or NUL is refused with "invalid file id" before
// it becomes part of a path, and a stored `content_path` is only used when it is a bare
// file name inside the blob folder; anything else counts as no blob.
//
// Every function takes the open connection; the caller holds the StoreState lock for the
// whole call. Errors are util::Error with the page's text as the outer message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/decrypt.h"
#include "store/db.h"
#include "store/deletion_log.h"
#include "store/file_rows.h"

namespace files {

inline constexpr std::size_t kInlineLimit = 8388608;  // 8 MiB: larger ciphertext goes to a blob file

// The one has-content test of every query of the file mirror.
inline constexpr const char* kHasContentSql = "(content_ciphertext IS NOT NULL OR content_path IS NOT NULL)";
// A file's stored content size: inline length, else the recorded blob length, else 0.
inline constexpr const char* kContentSizeSql = "COALESCE(LENGTH(content_ciphertext), content_len, 0)";

inline constexpr const char* kInvalidFileId = "invalid file id";
inline constexpr const char* kNotSynced = "file content not synced";

// Throws "invalid file id" for an id that is empty or holds "/", ".." or NUL.
void check_file_id(std::string_view id);
// The blob base name of an id (checked, ":" -> "_"), without extension.
std::string blob_stem(std::string_view id);

// `store::blobs_dir`, created with its parents when missing (mode 0700 on creation, a
// failure of the mode change ignored). "create {dir}" when it can't be made.
std::filesystem::path ensure_blobs_dir(const store::Db& db);
// The temporary blob file of an id ("{stem}.tmp"); the folder is created when missing. A
// row that still points at that file (committed by a process that ended before moving it
// into place) is settled first, since the caller will overwrite the file.
std::filesystem::path content_tmp_path(store::Db& db, std::string_view id);
// The row's stored `content_path`; none without a row or when it is NULL.
std::optional<std::string> content_path_of(store::Db& db, std::string_view id);
// The full path of a stored blob name inside the blob folder; none when the name is not
// a bare file name (it would reach outside the folder).
std::optional<std::filesystem::path> stored_blob_path(const std::filesystem::path& dir, std::string_view name);

// The decryption module's form of a content source.
crypto::ContentSource to_crypto(store::ContentSource&& src);

// Stores a ciphertext: inline up to the limit (an earlier blob removed once the row no
// longer names it: at once outside a transaction, else by the caller's settle after its
// commit), else through a temporary file of its own into a blob ("write {tmp}" when that
// fails; adopted as above).
void put_file_content(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext);
// The same with another inline limit (tests and tools).
void put_file_content_with_limit(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext,
                                 std::size_t inline_limit);
// Makes a finished temporary blob file the id's content ("stat {tmp}", "move {tmp} into
// place"): the file is synced and the row pointed at it; outside a transaction it is then
// settled at once, inside one the caller calls `settle_file_content` after its commit (until
// then, and if that is never reached, the content is read where the row points). An
// earlier blob the row no longer names is removed.
void adopt_file_content(store::Db& db, std::string_view id, const std::filesystem::path& tmp);
// Completes a committed content write of the id: a row pointing at its finished temporary
// file gets the file renamed over its blob and points at the blob name; a blob of the id
// that no row names (replaced by inline content) is removed. Does nothing when there is
// nothing to do; throws when the rename fails (the row then still points at the readable
// temporary file).
void settle_file_content(store::Db& db, std::string_view id);
// At store open, before anyone writes: settles every row a killed process left pointing at
// a temporary file, then removes the temporary files and blobs no row names (writes that
// never committed, blobs of rows that went). Never fails: on any error nothing more is
// removed.
void recover_blob_folder(store::Db& db);
// Removes the row's blob file, if any (a committed write is settled first, so it is the
// file that holds the content); a missing file is success. The columns stay.
// "remove content file {path}: {reason}".
void unlink_content_file(store::Db& db, std::string_view id);
// Drops the row's content: blob file first (its error keeps the row), then the columns.
void clear_file_content(store::Db& db, std::string_view id);
// Stores new content, then sets `size_bytes` (two steps; the content stays when the second
// fails). The version is not touched.
void replace_file_content(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext,
                          std::int64_t size_bytes);
// Reads the whole content through a small buffer without keeping it; "read content file
// {path}" when a blob file can't be read.
void check_readable(const store::ContentSource& src);
// The row's content; none without a row or content. A recorded blob that is gone (or not a
// regular file) is cleared from the row and answers none.
std::optional<store::ContentSource> file_content_source(store::Db& db, std::string_view id);
// Gives `to` a copy of `from`'s content (a hard link of a blob where possible); `from`
// keeps its own. Nothing happens when `from` has no content.
void copy_file_content(store::Db& db, std::string_view from, std::string_view to);
// Removes a file row with its content and records the deletion ("file", the id).
void delete_file(store::Db& db, std::string_view id, store::DeletionReason reason);
// (version, has content) of a row; a missing row is the database layer's no-row error.
std::pair<std::int64_t, bool> file_version_and_content(store::Db& db, std::string_view id);

}  // namespace files
