#include "files/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "util/error.h"
#include "util/files.h"
#include "util/random.h"

namespace files {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// A finished temporary file of this id that a row may point at between the commit that
// made it the content and its move to the blob name: "{stem}.tmp" (streamed) or
// "{stem}.tmp-{random}" (written from memory).
bool is_pending_name(std::string_view name, const std::string& stem) {
  const std::string t = stem + ".tmp";
  return name == t || (name.size() > t.size() + 1 && name.starts_with(t + "-"));
}

// Any temporary blob file, whoever wrote it (also the hidden ones of durable writes).
bool is_temporary_name(std::string_view name) {
  return name.ends_with(".tmp") || name.find(".tmp-") != std::string_view::npos;
}

bool referenced(store::Db& db, std::string_view name) {
  return db.query_int("SELECT count(*) FROM files WHERE content_path=?1", name) > 0;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A blob file no row names any more goes; one that a row names stays.
void drop_if_unreferenced(store::Db& db, const fs::path& dir, std::string_view name) {
  auto p = stored_blob_path(dir, name);
  if (p && !referenced(db, name)) remove_quietly(*p);
}

// Writes `bytes` durably (synced) into a new file of its own; "write {path}" on failure,
// with nothing left behind.
void write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  int err = 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    for (std::size_t done = 0; done < bytes.size() && !err;) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      else done += static_cast<std::size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlink(path.c_str());
  }
  if (err) throw util::Error(std::strerror(err)).context("write " + path.string());
}

void settle_quietly(store::Db& db, std::string_view id) {
  try {
    settle_file_content(db, id);
  } catch (const util::Error&) {
    // The content stays readable where the row points; the next touch tries again.
  }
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

fs::path content_tmp_path(store::Db& db, std::string_view id) {
  std::string stem = blob_stem(id);
  fs::path dir = ensure_blobs_dir(db);
  // A row still pointing at this file (a killed process committed it but never moved it
  // into place) is settled first: the caller is about to truncate the file.
  settle_file_content(db, id);
  return dir / (stem + ".tmp");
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

// Replacing a blob is two stores that can't commit together: the database row and the
// blob folder. The blob name is fixed by the id ("{stem}.pgp"), so the new content can't
// simply sit under a fresh name beside the old one. The order is therefore:
//   1. the new ciphertext is written whole, and synced, into a temporary file of the id;
//   2. the row is pointed at that temporary file (with its length) and committed, together
//      with whatever the caller changes in the same transaction (size, queued operation);
//   3. after the commit, `settle_file_content` renames the temporary file over the blob,
//      points the row at the blob name and removes a blob of this id that no row names.
// A process killed before 2 leaves the old row with its old blob (and a temporary file
// for `recover_blob_folder` to remove); killed after 2 the row describes the new content,
// which is readable where the row points, and the next touch of the row (or the next
// open) completes 3. Content is never lost and the row never describes a blob it doesn't
// point at.

void put_file_content(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext) {
  put_file_content_with_limit(db, id, ciphertext, kInlineLimit);
}

void put_file_content_with_limit(store::Db& db, std::string_view id, std::span<const std::uint8_t> ciphertext,
                                 std::size_t inline_limit) {
  const std::string stem = blob_stem(id);
  settle_quietly(db, id);
  if (ciphertext.size() > inline_limit) {
    // A file of this write's own: the id's streaming name may be in use by another writer.
    fs::path tmp = ensure_blobs_dir(db) / (stem + ".tmp-" + util::random_hex_id());
    write_new_file(tmp, ciphertext);
    try {
      adopt_file_content(db, id, tmp);
    } catch (...) {
      remove_quietly(tmp);
      throw;
    }
    return;
  }
  // The row lets go of its blob first; the blob file itself goes after the commit.
  db.run("UPDATE files SET content_ciphertext=?2, content_path=NULL, content_len=NULL WHERE id=?1", id,
         store::blob(ciphertext));
  if (!db.in_transaction()) settle_quietly(db, id);
}

void adopt_file_content(store::Db& db, std::string_view id, const fs::path& tmp) {
  struct stat st{};
  if (::stat(tmp.c_str(), &st) != 0) throw util::Error(std::strerror(errno)).context("stat " + tmp.string());
  auto len = static_cast<std::int64_t>(st.st_size);
  const std::string stem = blob_stem(id);
  fs::path dir = ensure_blobs_dir(db);
  std::string pending = tmp.filename().string();
  // Synced before the row points at it: a crash after the commit never finds a short file.
  try {
    if (tmp.parent_path() == dir && is_pending_name(pending, stem)) {
      util::sync_path(tmp);
      util::sync_path(dir);
    } else {
      pending = stem + ".tmp";
      util::rename_durable(tmp, dir / pending);
    }
  } catch (util::Error& e) {
    throw std::move(e).context("move " + tmp.string() + " into place");
  }
  std::optional<std::string> old = content_path_of(db, id);
  db.run("UPDATE files SET content_ciphertext=NULL, content_path=?2, content_len=?3 WHERE id=?1", id, pending, len);
  if (db.in_transaction()) return;  // the caller settles after its commit
  settle_quietly(db, id);
  // A blob of another name than the id's own (older stores) goes too.
  if (old && *old != stem + ".pgp" && !is_pending_name(*old, stem)) drop_if_unreferenced(db, dir, *old);
}

void settle_file_content(store::Db& db, std::string_view id) {
  const std::string stem = blob_stem(id);
  const std::string final_name = stem + ".pgp";
  std::optional<std::string> stored = content_path_of(db, id);
  const fs::path dir = store::blobs_dir(db);
  std::error_code ec;
  if (!stored && !fs::exists(dir / final_name, ec)) return;  // the common case: nothing to do
  if (stored && is_pending_name(*stored, stem)) {
    const fs::path from = dir / *stored;
    const fs::path to = dir / final_name;
    bool moved = false;
    if (is_regular(from)) {
      util::rename_durable(from, to);
      moved = true;
    } else {
      // The rename was done and the process ended before the row followed it. Only the
      // rename takes a pending file away, but a length check guards against adopting a
      // stale blob all the same.
      auto size = fs::file_size(to, ec);
      auto len = db.query_int("SELECT COALESCE(content_len, -1) FROM files WHERE id=?1", id);
      moved = !ec && static_cast<std::int64_t>(size) == len;
    }
    if (moved) {
      db.run("UPDATE files SET content_path=?2 WHERE id=?1 AND content_path=?3", id, final_name, *stored);
      stored = final_name;
    }
  }
  if (stored != final_name) drop_if_unreferenced(db, dir, final_name);
}

void recover_blob_folder(store::Db& db) {
  fs::path dir;
  try {
    dir = store::blobs_dir(db);
  } catch (const util::Error&) {
    return;  // in memory: no blob folder
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  try {
    std::vector<std::string> pending;
    std::set<std::string, std::less<>> named;  // the files rows name, once settled
    {
      auto st = db.prepare("SELECT id, content_path FROM files WHERE content_path IS NOT NULL");
      while (st.step()) {
        std::string name = st.text(1);
        if (is_temporary_name(name))
          pending.push_back(st.text(0));
        else
          named.insert(std::move(name));
      }
    }
    for (const std::string& id : pending) {
      try {
        settle_file_content(db, id);
      } catch (const util::Error&) {
        // An id no blob name can be formed from, or a rename that failed: left as it is.
      }
      if (auto name = content_path_of(db, id)) named.insert(std::move(*name));
    }
    std::vector<fs::path> stray;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string name = it->path().filename().string();
      if (named.contains(name)) continue;
      if (is_temporary_name(name) || name.ends_with(".pgp")) stray.push_back(it->path());
    }
    for (const fs::path& p : stray) remove_quietly(p);
  } catch (const std::exception&) {
    // The store or the folder couldn't be read: nothing (more) is removed.
  }
}

void unlink_content_file(store::Db& db, std::string_view id) {
  settle_quietly(db, id);  // the file the row points at is then its blob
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
  if (is_temporary_name(*stored)) {
    // Committed but not yet moved into place by a process that ended: finished here.
    settle_quietly(db, id);
    stored = content_path_of(db, id);
    if (!stored) return std::nullopt;
  }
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
