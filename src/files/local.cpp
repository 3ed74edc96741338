#include "files/local.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "crypto/encrypt.h"
#include "files/content.h"
#include "files/path_names.h"
#include "store/kv.h"
#include "store/outbox.h"
#include "util/error.h"
#include "util/file_sink.h"
#include "util/json.h"
#include "util/secret_buffer.h"
#include "util/strings.h"

namespace files {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStreamBuffer = 8192;

util::Error os_error(int err) { return util::Error(std::strerror(err)); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// A path the walk answered for a name that is not valid UTF-8: on its way to the page its
// bad bytes became U+FFFD, so the path names no file. Each such part is the one entry of
// its folder whose name reads so; none when there is no such entry or more than one.
std::optional<fs::path> resolve_replaced(const fs::path& path) {
  if (path.native().find(kReplacement) == std::string::npos) return std::nullopt;
  fs::path out = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    fs::path next = out / part;
    struct stat st{};
    if (part.native().find(kReplacement) == std::string::npos || ::lstat(next.c_str(), &st) == 0) {
      out = std::move(next);
      continue;
    }
    DIR* d = ::opendir(out.empty() ? "." : out.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    int matches = 0;
    while (dirent* e = ::readdir(d)) {
      if (util::json::lossy_utf8(e->d_name) != part.native()) continue;
      found = e->d_name;
      ++matches;
    }
    ::closedir(d);
    if (matches != 1) return std::nullopt;
    out /= *found;
  }
  return out;
}

// The file to upload, opened for reading: the path as given, else the file a walked path
// with a replaced name stands for.
std::FILE* open_upload(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f || errno != ENOENT) return f;
  auto real = resolve_replaced(path);
  if (!real) {
    errno = ENOENT;
    return nullptr;
  }
  return std::fopen(real->c_str(), "rb");
}

util::SecretBuffer read_whole(std::FILE* f) {
  util::SecretBuffer out;
  char buf[kStreamBuffer];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n > 0) out.append(buf, n);
    if (n < sizeof buf) {
      int err = std::ferror(f) ? errno : 0;
      util::wipe(buf, sizeof buf);
      if (err) throw os_error(err ? err : EIO);
      return out;
    }
  }
}

// What a file looked like when its reading began, to tell afterwards that nothing wrote
// to it meanwhile: another program still writing it (a download coming in, an editor
// saving) would otherwise have a mix of old and new bytes stored as the file.
struct Seen {
  std::uint64_t size = 0;
  timespec mtime{};
  ino_t ino = 0;
  dev_t dev = 0;
};

Seen seen_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw os_error(errno);
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ino, st.st_dev};
}

bool same(const Seen& a, const Seen& b) {
  return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec && a.ino == b.ino &&
         a.dev == b.dev;
}

util::Error changed_while_read(const fs::path& path) {
  return util::Error("“" + util::json::lossy_utf8(path.filename().string()) +
                     "” changed while it was being read, so it was not uploaded. Upload it again once it is saved.");
}

// A reader over an open file that counts the bytes it hands out and, when it is closed,
// notes how the file looks then (the encryption closes its reader itself).
struct CountedReader {
  std::FILE* file = nullptr;
  std::uint64_t count = 0;
  std::optional<Seen> at_close;

  static ssize_t read(void* cookie, char* buf, std::size_t size) {
    auto* c = static_cast<CountedReader*>(cookie);
    std::size_t n = std::fread(buf, 1, size, c->file);
    if (n == 0 && std::ferror(c->file)) return -1;
    c->count += n;
    return static_cast<ssize_t>(n);
  }
  static int close(void* cookie) {
    auto* c = static_cast<CountedReader*>(cookie);
    try {
      c->at_close = seen_of(::fileno(c->file));
    } catch (const util::Error&) {
      // unknown: taken as changed
    }
    return std::fclose(c->file);
  }
  // The stream over it; null with errno set when it can't be made (the file stays open).
  std::FILE* open() {
    cookie_io_functions_t io{};
    io.read = &CountedReader::read;
    io.close = &CountedReader::close;
    return ::fopencookie(this, "rb", io);
  }
};

}  // namespace

void upsert_local_file(store::Db& db, const LocalFile& f) {
  db.run(
      "INSERT INTO files(id, parent_id, headers_blob, size_bytes, created_at) VALUES(?1,?2,?3,?4,?5) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, size_bytes=?4, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "content_type=CASE WHEN headers_blob=?3 THEN content_type ELSE NULL END",
      f.id, f.parent_id, f.headers_blob, f.size_bytes, f.created_at);
}

void insert_local_file_folder(store::Db& db, const LocalFolder& f) {
  db.run(
      "INSERT INTO file_folders(id, parent_id, headers_blob, created_at) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(id) DO UPDATE SET parent_id=?2, headers_blob=?3, "
      "name=CASE WHEN headers_blob=?3 THEN name ELSE NULL END, "
      "kind=CASE WHEN headers_blob=?3 THEN kind ELSE NULL END",
      f.id, f.parent_id, f.headers_blob, f.created_at);
}

void insert_local_file(store::Db& db, const LocalFile& f, std::span<const std::uint8_t> ciphertext) {
  upsert_local_file(db, f);
  put_file_content(db, f.id, ciphertext);
}

void insert_local_file_from_path(store::Db& db, const LocalFile& f, const fs::path& tmp) {
  upsert_local_file(db, f);
  adopt_file_content(db, f.id, tmp);
}

std::int64_t encrypt_insert_upload(store::StoreState& state, const EncryptUpload& up, const UploadLimits& limits) {
  std::FILE* reader = open_upload(up.path);
  if (!reader) throw os_error(errno);
  Seen before;
  try {
    before = seen_of(::fileno(reader));
  } catch (const util::Error&) {
    std::fclose(reader);
    throw;
  }
  const std::uint64_t size = before.size;
  if (size > limits.cap) {
    std::fclose(reader);
    throw util::Error(kFileTooLarge);
  }
  LocalFile row{up.id, up.parent_id, up.headers_blob, static_cast<std::int64_t>(size), up.created_at};

  if (size <= limits.in_memory) {
    std::vector<std::uint8_t> ciphertext;
    {
      util::SecretBuffer plain;
      try {
        plain = read_whole(reader);
        bool unchanged = plain.size() == size && same(before, seen_of(::fileno(reader)));
        std::fclose(reader);
        reader = nullptr;
        if (!unchanged) throw changed_while_read(up.path);
      } catch (...) {
        if (reader) std::fclose(reader);
        throw;
      }
      ciphertext = crypto::encrypt_binary(plain.span(), up.recipients);
    }
    state.with_db([&](store::Db& db) { insert_local_file(db, row, ciphertext); });
    return row.size_bytes;
  }

  fs::path tmp;
  try {
    tmp = state.with_db([&](store::Db& db) { return content_tmp_path(db, up.id); });
  } catch (...) {
    std::fclose(reader);
    throw;
  }
  CountedReader counted{reader};
  std::FILE* stream = counted.open();
  if (!stream) {
    int err = errno;
    std::fclose(reader);
    throw os_error(err);
  }
  // The disk takes the ciphertext while the encryption goes on, and it is all there when
  // finish() returns, so adopting it has little left to sync. Written in whole 2 MiB runs,
  // it lies in huge pages in the page cache for the decryption that maps it.
  auto writer = util::FileSink::open(tmp, {.runs = util::FileSink::kHugeRun});
  if (!writer) {
    std::fclose(stream);
    remove_quietly(tmp);
    throw os_error(writer.error());
  }
  try {
    crypto::encrypt_stream_to(stream, up.recipients,
                              [&](std::span<const std::uint8_t> p) { return (*writer)->write(p); });  // closes the stream
    if (counted.count != size || !counted.at_close || !same(before, *counted.at_close)) throw changed_while_read(up.path);
    try {
      (*writer)->finish();
    } catch (util::Error& e) {
      throw std::move(e).context("encrypt body");  // as a failed write in the stream says
    }
  } catch (const util::Error&) {
    writer->reset();
    remove_quietly(tmp);
    throw;
  }
  try {
    state.with_db([&](store::Db& db) { insert_local_file_from_path(db, row, tmp); });
  } catch (...) {
    // A finished ciphertext that no row points at would only take space.
    remove_quietly(tmp);
    throw;
  }
  return row.size_bytes;
}

// ---- dropped paths ----------------------------------------------------------------------

nlohmann::ordered_json to_json(const WalkedFile& f) {
  nlohmann::ordered_json j;
  j["path"] = f.path;
  j["relPath"] = f.rel_path;
  j["sizeBytes"] = f.size_bytes;
  return j;
}

bool walk_skip_name(std::string_view name) {
  if (!name.empty() && name.front() == '.') return true;
  std::string lower = util::to_lower_ascii(name);
  return lower == "thumbs.db" || lower == "desktop.ini";
}

namespace {

struct Walker {
  std::size_t limit;
  std::vector<WalkedFile>& out;

  void walk(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) throw util::Error(folder + ": " + std::strerror(errno));
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());  // byte order of the raw names
    for (const auto& raw : names) {
      if (out.size() >= limit)
        throw util::Error("more than " + std::to_string(limit) + " files in the dropped tree");
      std::string name = util::json::lossy_utf8(raw);
      if (walk_skip_name(name)) continue;
      std::string full = (fs::path(folder) / raw).string();
      struct stat st{};
      if (::lstat(full.c_str(), &st) != 0) throw os_error(errno);
      std::string rel = prefix + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        walk(full, rel);
      } else if (S_ISREG(st.st_mode)) {
        out.push_back({util::json::lossy_utf8(full), rel, static_cast<std::uint64_t>(st.st_size)});
      }
    }
  }
};

}  // namespace

std::vector<WalkedFile> walk_upload_paths(const std::vector<std::string>& paths, std::size_t limit) {
  std::vector<WalkedFile> out;
  Walker w{limit, out};
  for (const auto& p : paths) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) throw util::Error(p + ": " + std::strerror(errno));
    auto split = files::detail::split_path(p);
    if (!split.name) throw util::Error(p + ": no file name");
    std::string name = util::json::lossy_utf8(*split.name);
    if (walk_skip_name(name)) continue;
    if (S_ISDIR(st.st_mode)) {
      w.walk(p, name);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({p, name, static_cast<std::uint64_t>(st.st_size)});
    }
  }
  return out;
}

// ---- queued uploads ---------------------------------------------------------------------

void refresh_queued_upload(store::Db& db, std::string_view file_id, std::int64_t size) {
  // Each queued upload of the file takes the new size and goes to the end of the queue as a
  // new row under its own operation id (the idempotency key of its upload stays). The page's
  // upload drain may be sending that upload right now, with the content read before this
  // save: the new row is how it learns that the file was saved again, also when the size
  // stayed the same, and that the service file must take this content by a replacement.
  for (auto& [op_id, payload] : store::resize_queued_upload(db, file_id, size)) {
    // The drain queues this content as a replacement of the file the upload is answered
    // with, which may be an earlier try's with older content of the same size.
    nlohmann::json doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (doc.is_object()) {
      doc["savedAgain"] = true;
      payload = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    store::delete_outbox_op(db, op_id);
    store::enqueue(db, op_id, "file_upload", payload);
  }
  // The current ciphertext would go to the spool's copy of each operation; no spool is
  // open here, so only the lookup (which repairs a row whose blob is gone) remains.
  try {
    (void)file_content_source(db, file_id);
  } catch (const util::Error&) {
  }
}

namespace {

// The stored pairs; those that aren't [text, text] are left out (none for an unreadable list).
std::vector<std::pair<std::string, std::string>> promotion_pairs(const std::optional<std::string>& text) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!text || text->empty()) return out;
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_array()) return out;
  for (const nlohmann::json& e : v)
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
      out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

}  // namespace

void record_promotion(store::Db& db, std::string_view local_id, std::string_view service_id) {
  if (!local_id.starts_with("local:") || service_id.empty()) return;
  std::optional<std::string> stored;
  try {
    stored = store::get_kv(db, kPromotedKey);
  } catch (const util::Error&) {
  }
  auto pairs = promotion_pairs(stored);
  pairs.emplace_back(std::string(local_id), std::string(service_id));
  if (pairs.size() > kPromotionsKept) pairs.erase(pairs.begin(), pairs.end() - kPromotionsKept);
  nlohmann::json a = nlohmann::json::array();
  for (auto& [l, s] : pairs) a.push_back(nlohmann::json::array({std::move(l), std::move(s)}));
  store::set_kv(db, kPromotedKey, a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> promoted_id(store::Db& db, std::string_view local_id) {
  std::optional<std::string> stored;
  try {
    stored = store::get_kv(db, kPromotedKey);
  } catch (const util::Error&) {
    return std::nullopt;
  }
  auto pairs = promotion_pairs(stored);
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->first == local_id) return it->second;
  return std::nullopt;
}

}  // namespace files
