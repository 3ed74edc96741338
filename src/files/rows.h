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

namespace store {

struct FileRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::int64_t size_bytes = 0;
  std::string created_at;
  std::optional<std::string> deleted_at;
  bool has_content = false;
  std::int64_t version = 0;
  std::optional<std::string> server_purged_at;
  std::optional<std::string> name;
  std::optional<std::string> content_type;
  bool keep = false;
};
// id, parentId, headersBlob, sizeBytes, createdAt, deletedAt, hasContent, version,
// serverPurgedAt, name, contentType, keep (absent values as null).
nlohmann::json to_json(const FileRow& r);

struct FileFolderRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string headers_blob;
  std::string created_at;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  bool keep = false;
};
// id, parentId, headersBlob, createdAt, name, kind, keep.
nlohmann::json to_json(const FileFolderRow& r);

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
std::vector<FileRow> list_files(Db& db, bool trashed);
// Live folders, oldest first.
std::vector<FileFolderRow> list_file_folders(Db& db);

void upsert_file(Db& db, const SyncedFile& f);
void upsert_file_folder(Db& db, const SyncedFolder& f);

void set_file_name(Db& db, std::string_view id, std::string_view name, std::string_view content_type);
void set_file_parent(Db& db, std::string_view id, const std::optional<std::string>& parent_id);
void set_file_deleted(Db& db, std::string_view id, const std::optional<std::string>& deleted_at);
// Replaces the manifest and clears the cached name and content type.
void set_file_headers(Db& db, std::string_view id, std::string_view headers_blob);

void set_file_folder_name(Db& db, std::string_view id, std::string_view name, const std::optional<std::string>& kind);
void set_file_folder_deleted(Db& db, std::string_view id, const std::optional<std::string>& deleted_at);
void set_file_folder_parent(Db& db, std::string_view id, const std::optional<std::string>& parent_id);
// Manifest and its plain values together in one statement.
void set_file_folder_headers(Db& db, std::string_view id, std::string_view headers_blob, std::string_view name,
                             const std::optional<std::string>& kind);
// Deletes the folder row (its files and subfolders stay) and records it ("file_folder",
// reason share_left, the id) when a row went.
void delete_file_folder(Db& db, std::string_view id);

std::optional<std::string> file_headers(Db& db, std::string_view id);
std::optional<std::string> file_folder_headers(Db& db, std::string_view id);
// None for a missing row and for a top-level file alike.
std::optional<std::string> file_parent_id(Db& db, std::string_view id);
std::optional<std::string> file_display_name(Db& db, std::string_view id);

}  // namespace store
