// A file and a folder of the local file mirror as the page sees them, and where a file's
// ciphertext lies (bytes in the row or a blob file path).
//
// Plain values, shared by every module that reads the mirror; the queries and writes that
// fill them live in the files module. Safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
nlohmann::ordered_json to_json(const FileRow& r);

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
nlohmann::ordered_json to_json(const FileFolderRow& r);

// Where one file's ciphertext is, as handed to readers.
class ContentSource {
 public:
  static ContentSource inline_bytes(std::vector<std::uint8_t> bytes);
  static ContentSource file(std::filesystem::path path);

  bool is_inline() const { return inline_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  const std::filesystem::path& path() const { return path_; }

  // The ciphertext in memory: inline bytes as they are, a blob file read whole
  // ("read content file {path}").
  std::vector<std::uint8_t> into_bytes() &&;

 private:
  bool inline_ = true;
  std::vector<std::uint8_t> bytes_;
  std::filesystem::path path_;
};

}  // namespace store
