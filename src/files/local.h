// Files added on this device before the service knows them: local rows ("local:" plus a
// version-4 UUID, made by the caller), their ciphertext, the expansion of dropped paths into
// a flat upload list, and keeping a queued upload in step when the content changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.h"
#include "store/state.h"

namespace files {

inline constexpr std::uint64_t kUploadCap = 629145600;  // 600 MiB
inline constexpr const char* kFileTooLarge = "file too large";
inline constexpr std::size_t kWalkLimit = 10000;

struct LocalFile {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
  std::string created_at;
};

struct LocalFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::string created_at;
};

// The local file row statement: a new row, or the new parent, manifest and size of an
// existing one (its trash mark, version, marks and content stay; the cached name survives
// only an identical manifest).
void upsert_local_file(store::Db& db, const LocalFile& f);
// The local folder row statement (never touches `deleted_at`).
void insert_local_file_folder(store::Db& db, const LocalFolder& f);
// The row, then the ciphertext (inline or blob). Not one transaction.
void insert_local_file(store::Db& db, const LocalFile& f, std::span<const std::uint8_t> ciphertext);
// The row, then adoption of a finished temporary ciphertext file as its blob.
void insert_local_file_from_path(store::Db& db, const LocalFile& f, const std::filesystem::path& tmp);

struct EncryptUpload {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::string created_at;
  std::filesystem::path path;
  std::vector<std::string> recipients;  // armoured certificates
};
struct UploadLimits {
  std::uint64_t cap = kUploadCap;        // larger plaintext: "file too large"
  std::uint64_t in_memory = 8388608;     // up to this, read and encrypted in one piece
};
// Encrypts a file from disk to the recipients and inserts it as a local file; answers the
// plaintext size (also stored as `size_bytes`). Files above `in_memory` are streamed from
// the file into the blob folder's temporary file with the store unlocked, then adopted.
// Takes the store lock itself, only for the store steps. Blocking: run it off the main loop.
// A path the walk answered for a name that is not valid UTF-8 (its bad bytes replaced)
// opens the one file it stands for. A file that changes while it is read (another program
// still writing it) is refused: "“{name}” changed while it was being read, …".
std::int64_t encrypt_insert_upload(store::StoreState& state, const EncryptUpload& up, const UploadLimits& limits = {});

// One file of a dropped tree.
struct WalkedFile {
  std::string path;
  std::string rel_path;
  std::uint64_t size_bytes = 0;
};
// path, relPath, sizeBytes.
nlohmann::ordered_json to_json(const WalkedFile& f);

// Hidden names (leading "."), thumbs.db and desktop.ini in any letter case.
bool walk_skip_name(std::string_view name);
// Expands dropped paths: files as given, folders walked depth first in byte order of the
// names, hidden and clutter names skipped, symbolic links and special files skipped; a
// folder walk stops with "more than {limit} files in the dropped tree".
std::vector<WalkedFile> walk_upload_paths(const std::vector<std::string>& paths, std::size_t limit = kWalkLimit);

// Keeps a queued upload in step after the drive replaced a local file's content: each queued
// "file_upload" of the file takes the new size and is queued again at the end, with the same
// operation id and no attempts (no spool is ever open here, so only the outbox changes).
// The payload is marked "savedAgain": an earlier try under that id may have made the file
// on the service without its answer arriving, and the service answers a try sent again
// under the same key with that file and its content of then.
void refresh_queued_upload(store::Db& db, std::string_view file_id, std::int64_t size);

// The record of which new file became which service file, for every reader on this device
// (the page's drains and documents, the drive): the key-value entry "files_promoted", a
// JSON list of [local id, service id] pairs, the newest last, the newest kPromotionsKept
// kept. It is written in the step that moves the content to the service id, under the
// caller's StoreState lock, so that promotions recorded at once (by drains running side by
// side, in one window or several) are all kept.
inline constexpr const char* kPromotedKey = "files_promoted";
inline constexpr std::size_t kPromotionsKept = 1000;
// Appends the pair; only for a "local:" id and a non-empty service id. An unreadable
// stored list is replaced. Throws the database's text.
void record_promotion(store::Db& db, std::string_view local_id, std::string_view service_id);
// The service id of the latest pair for the local id; none when there is none, the list
// is unreadable or can't be read.
std::optional<std::string> promoted_id(store::Db& db, std::string_view local_id);

}  // namespace files
