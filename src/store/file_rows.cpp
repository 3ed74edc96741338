/*
 * Turns rows of the file mirror into the page's JSON, and carries a file's ciphertext either as
 * bytes or as a path until a reader needs it. The two factories set which form a ContentSource
 * has, and into_bytes follows that mark.
 */
#include "store/file_rows.h"

#include <fstream>

#include "util/error.h"

namespace store {

namespace {

// An absent value becomes an explicit null, so the key stays in the object.
nlohmann::ordered_json opt(const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); }

}  // namespace

nlohmann::ordered_json to_json(const FileRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["parentId"] = opt(r.parent_id);
  j["headersBlob"] = r.headers_blob;
  j["sizeBytes"] = r.size_bytes;
  j["createdAt"] = r.created_at;
  j["deletedAt"] = opt(r.deleted_at);
  j["hasContent"] = r.has_content;
  j["version"] = r.version;
  j["serverPurgedAt"] = opt(r.server_purged_at);
  j["name"] = opt(r.name);
  j["contentType"] = opt(r.content_type);
  j["keep"] = r.keep;
  return j;
}

nlohmann::ordered_json to_json(const FileFolderRow& r) {
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["parentId"] = opt(r.parent_id);
  j["headersBlob"] = r.headers_blob;
  j["createdAt"] = r.created_at;
  j["name"] = opt(r.name);
  j["kind"] = opt(r.kind);
  j["keep"] = r.keep;
  return j;
}

ContentSource ContentSource::inline_bytes(std::vector<std::uint8_t> bytes) {
  ContentSource s;
  s.inline_ = true;
  s.bytes_ = std::move(bytes);
  return s;
}

ContentSource ContentSource::file(std::filesystem::path path) {
  ContentSource s;
  s.inline_ = false;
  s.path_ = std::move(path);
  return s;
}

// Callable only on an rvalue, because inline bytes are moved out and not copied.
std::vector<std::uint8_t> ContentSource::into_bytes() && {
  if (inline_) return std::move(bytes_);
  std::ifstream in(path_, std::ios::binary);
  std::vector<std::uint8_t> out;
  if (in) {
    in.seekg(0, std::ios::end);
    auto len = in.tellg();
    in.seekg(0, std::ios::beg);
    if (len >= 0) {
      out.resize(static_cast<std::size_t>(len));
      if (len > 0) in.read(reinterpret_cast<char*>(out.data()), len);
      // The read must deliver exactly the measured length; a file that shrank in between falls
      // through to the error, as does one that can't be opened. An empty file is valid and gives
      // an empty vector.
      if (in && in.gcount() == len) return out;
    }
  }
  throw util::Error("read content file " + path_.string());
}

}  // namespace store
