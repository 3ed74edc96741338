#include "files/content.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "util/error.h"
#include "util/files.h"

namespace files {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

void check_file_id(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    throw util::Error(kInvalidFileId);
}

std::string blob_stem(std::string_view id) {
  check_file_id(id);
  std::string s(id);
  for (char& c : s)
    if (c == ':') c = '_';
  return s;
}

fs::path ensure_blobs_dir(const store::Db& db) {
  fs::path dir = store::blobs_dir(db);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  fs::create_directories(dir, ec);
  if (ec) throw util::Error(os_text(ec)).context("create " + dir.string());
  if (::chmod(dir.c_str(), 0700) != 0) throw util::Error(std::strerror(errno)).context("create " + dir.string());
  return dir;
}

fs::path content_tmp_path(const store::Db& db, std::string_view id) {
  std::string stem = blob_stem(id);
  return ensure_blobs_dir(db) / (stem + ".tmp");
}

std::optional<std::string> content_path_of(store::Db& db, std::string_view id) {
  return db.query_opt_text("SELECT content_path FROM files WHERE id=?1", id);
}

std::optional<fs::path> stored_blob_path(const fs::path& dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return dir / std::string(name);
}

// ---- reading ----------------------------------------------------------------------------

void check_readable(const store::ContentSource& src) {
  if (src.is_inline()) return;
  std::FILE* f = std::fopen(src.path().c_str(), "rb");
  bool ok = f != nullptr;
  if (f) {
    char buf[65536];
    while (std::fread(buf, 1, sizeof buf, f) == sizeof buf) {
    }
    ok = !std::ferror(f);
    std::fclose(f);
  }
  if (!ok) throw util::Error("read content file " + src.path().string());
}

crypto::ContentSource to_crypto(store::ContentSource&& src) {
  if (src.is_inline()) return crypto::ContentSource::bytes(std::move(src).into_bytes());
  return crypto::ContentSource::path(src.path().string());
}

// ---- writing ----------------------------------------------------------------------------

void put_file_content(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext) {
  put_file_content_with_limit(db, id, ciphertext, kInlineLimit);
}

void put_file_content_with_limit(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext,
                                 std::size_t inline_limit) {
  if (ciphertext.size() > inline_limit) {
    std::string name = blob_stem(id) + ".pgp";
    fs::path dir = ensure_blobs_dir(db);
    std::optional<std::string> old = content_path_of(db, id);
    try {
      util::write_file_atomic(dir / name, ciphertext, 0600);
    } catch (util::Error& e) {
      throw std::move(e).context("write " + (dir / name).string());
    }
    if (old && *old != name) {
      std::error_code ec;
      if (auto p = stored_blob_path(dir, *old)) fs::remove(*p, ec);  // errors ignored
    }
    db.run("UPDATE files SET content_ciphertext=NULL, content_path=?2, content_len=?3 WHERE id=?1", id, name,
           static_cast<std::int64_t>(ciphertext.size()));
    return;
  }
  unlink_content_file(db, id);
  db.run("UPDATE files SET content_ciphertext=?2, content_path=NULL, content_len=NULL WHERE id=?1", id,
         store::blob(ciphertext));
}

void adopt_file_content(store::Db& db, std::string_view id, const fs::path& tmp) {
  struct stat st{};
  if (::stat(tmp.c_str(), &st) != 0) throw util::Error(std::strerror(errno)).context("stat " + tmp.string());
  auto len = static_cast<std::int64_t>(st.st_size);
  std::string name = blob_stem(id) + ".pgp";
  fs::path dir = ensure_blobs_dir(db);
  std::optional<std::string> old = content_path_of(db, id);
  // Synced before the row points at it: a crash after the commit never finds a short blob.
  try {
    util::rename_durable(tmp, dir / name);
  } catch (util::Error& e) {
    throw std::move(e).context("move " + tmp.string() + " into place");
  }
  std::error_code ec;
  if (old && *old != name) {
    if (auto p = stored_blob_path(dir, *old)) fs::remove(*p, ec);  // errors ignored
  }
  db.run("UPDATE files SET content_ciphertext=NULL, content_path=?2, content_len=?3 WHERE id=?1", id, name, len);
}

void unlink_content_file(store::Db& db, std::string_view id) {
  std::optional<std::string> stored = content_path_of(db, id);
  if (!stored) return;
  auto p = stored_blob_path(store::blobs_dir(db), *stored);
  if (!p) return;  // never a file outside the blob folder
  std::error_code ec;
  fs::remove(*p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw util::Error("remove content file " + p->string() + ": " + os_text(ec));
}

void clear_file_content(store::Db& db, std::string_view id) {
  unlink_content_file(db, id);
  db.run("UPDATE files SET content_ciphertext=NULL, content_path=NULL, content_len=NULL WHERE id=?1", id);
}

void replace_file_content(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext,
                          std::int64_t size_bytes) {
  put_file_content(db, id, ciphertext);
  db.run("UPDATE files SET size_bytes=?2 WHERE id=?1", id, size_bytes);
}

// ---- reading ----------------------------------------------------------------------------

std::optional<store::ContentSource> file_content_source(store::Db& db, std::string_view id) {
  std::optional<std::string> stored;
  {
    auto st = db.prepare("SELECT content_ciphertext, content_path FROM files WHERE id=?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    if (!st.is_null(0)) return store::ContentSource::inline_bytes(st.blob(0));
    stored = st.opt_text(1);
  }
  if (!stored) return std::nullopt;
  if (auto p = stored_blob_path(store::blobs_dir(db), *stored); p && is_regular(*p)) return store::ContentSource::file(*p);
  db.run("UPDATE files SET content_path=NULL, content_len=NULL WHERE id=?1", id);
  return std::nullopt;
}

void copy_file_content(store::Db& db, std::string_view from, std::string_view to) {
  std::optional<store::ContentSource> src = file_content_source(db, from);
  if (!src) return;
  if (src->is_inline()) {
    put_file_content(db, to, src->bytes());
    return;
  }
  fs::path tmp = content_tmp_path(db, to);
  std::error_code ec;
  fs::remove(tmp, ec);
  fs::create_hard_link(src->path(), tmp, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(src->path(), tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) throw util::Error(os_text(ec)).context("copy " + src->path().string());
  }
  adopt_file_content(db, to, tmp);
}

void delete_file(store::Db& db, std::string_view id, store::DeletionReason reason) {
  unlink_content_file(db, id);
  std::int64_t n = db.run("DELETE FROM files WHERE id=?1", id);
  store::log_deletion(db, "file", n, reason, id);
}

std::pair<std::int64_t, bool> file_version_and_content(store::Db& db, std::string_view id) {
  auto st = db.prepare(std::string("SELECT version, ") + kHasContentSql + " FROM files WHERE id=?1");
  st.bind(1, id);
  if (!st.step()) throw util::Error("query returned no row");
  return {st.integer(0), st.integer(1) != 0};
}

}  // namespace files
