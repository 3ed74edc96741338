// The file mirror's rows: one row of `files` per file and one of `file_folders` per folder,
// written by the page from the service's listings and read back to show and work offline.
//
// Each row carries its encrypted manifest (`headers_blob`) and, once someone decrypted it,
// the plain values in cache columns (`name`/`content_type` of a file, `name`/`kind` of a
// folder). Every write that replaces a manifest keeps that cache true: the upserts keep it
// only for an identical manifest text, `set_file_headers` always clears it.
//
// Updates and deletes never check that the id exists; one that matches nothing succeeds.
// Every function takes the open connection under the caller's StoreState lock and throws
// the database's error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/file_rows.h"

namespace files {

// A file row as the service lists it.
struct SyncedFile {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
  std::string created_at;
  std::optional<std::string> deleted_at;
  std::int64_t version = 0;
};

// A folder row as the service lists it.
struct SyncedFolder {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::string created_at;
  std::optional<std::string> deleted_at;
};

// Live files (trashed false) or trashed ones, newest `created_at` first.
std::vector<store::FileRow> list_files(store::Db& db, bool trashed);
// Live folders, oldest first.
std::vector<store::FileFolderRow> list_file_folders(store::Db& db);

// Inserts the row or updates it (the cached name and type only while the manifest is the
// same). A file with a "file_rename", "file_move", "file_trash", "file_restore" or
// "file_delete" still queued is left as it is (and a deleted one is not made again).
void upsert_file(store::Db& db, const SyncedFile& f);
void upsert_file_folder(store::Db& db, const SyncedFolder& f);

void set_file_name(store::Db& db, std::string_view id, std::string_view name, std::string_view content_type);
void set_file_parent(store::Db& db, std::string_view id, const std::optional<std::string>& parent_id);
void set_file_deleted(store::Db& db, std::string_view id, const std::optional<std::string>& deleted_at);
// Replaces the manifest and clears the cached name and content type.
void set_file_headers(store::Db& db, std::string_view id, std::string_view headers_blob);

void set_file_folder_name(store::Db& db, std::string_view id, std::string_view name, const std::optional<std::string>& kind);
void set_file_folder_deleted(store::Db& db, std::string_view id, const std::optional<std::string>& deleted_at);
void set_file_folder_parent(store::Db& db, std::string_view id, const std::optional<std::string>& parent_id);
// Manifest and its plain values together in one statement.
void set_file_folder_headers(store::Db& db, std::string_view id, std::string_view headers_blob, std::string_view name,
                             const std::optional<std::string>& kind);
// Deletes the folder row (its files and subfolders stay) and records it ("file_folder",
// reason share_left, the id) when a row went.
void delete_file_folder(store::Db& db, std::string_view id);

std::optional<std::string> file_headers(store::Db& db, std::string_view id);
std::optional<std::string> file_folder_headers(store::Db& db, std::string_view id);
// None for a missing row and for a top-level file alike.
std::optional<std::string> file_parent_id(store::Db& db, std::string_view id);
std::optional<std::string> file_display_name(store::Db& db, std::string_view id);

}  // namespace files
