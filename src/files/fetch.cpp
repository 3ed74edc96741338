#include "files/fetch.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

#include "crypto/decrypt.h"
#include "files/content.h"
#include "files/path_names.h"
#include "net/request.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/file_sink.h"
#include "util/files.h"
#include "util/json.h"

namespace files {

namespace fs = std::filesystem;

namespace {

// Characters of an id that would change the URL's structure are sent percent-encoded;
// ordinary ids (letters, digits, "-", "_", ":", ".") go as they are.
std::string url_segment(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' ||
                 c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<store::ContentSource> locate(store::StoreState& store, std::string_view id) {
  return store.with_db([&](store::Db& db) { return file_content_source(db, id); });
}

}  // namespace

void fetch_file_content(net::HttpClient& http, store::StoreState& store, std::string_view id) {
  check_file_id(id);
  net::HttpRequest req;
  req.method = "GET";
  req.url = http.base() + "/api/files/" + url_segment(id);
  req.headers = {{"X-Quorvelle-Client", "desktop"}};
  net::HttpResponse resp = net::do_request_with(http, req, std::nullopt);
  if (resp.status < 200 || resp.status > 299) throw util::Error("file content: HTTP " + std::to_string(resp.status));
  util::json::Json body = util::json::parse(resp.body);
  std::string blob = util::json::Object(body).get<std::string>("ciphertextBlob");
  std::vector<std::uint8_t> ciphertext = util::b64_decode(blob);
  store.with_db([&](store::Db& db) { put_file_content(db, id, ciphertext); });
}

util::SecretBuffer decrypt_file(store::StoreState& store, crypto::CryptoState& crypto, std::string_view id) {
  std::optional<store::ContentSource> src = locate(store, id);  // store lock released here
  if (!src) throw util::Error(kNotSynced);
  return crypto.with_session(
      [&](const crypto::Session& s) { return crypto::decrypt_source(s, to_crypto(std::move(*src))); });
}

std::string partial_path_of(const std::string& target, unsigned n) {
  auto split = files::detail::split_path(target);
  const std::string base = split.name ? *split.name : std::string("copy");
  const std::string ending = (n > 0 ? "." + std::to_string(n) : std::string()) + ".partial";
  std::string name = base + ending;
  if (name.size() > NAME_MAX) {
    // The target's name may be as long as a name can be: the partial name then keeps what
    // fits of it, with a hash of the whole name so that two such targets in one folder
    // don't share a partial file.
    char tag[10];
    std::snprintf(tag, sizeof tag, "-%08x", static_cast<unsigned>(std::hash<std::string>{}(base) & 0xffffffffu));
    const std::string suffix = std::string(tag) + ending;
    name = base.substr(0, NAME_MAX - suffix.size()) + suffix;
  }
  if (split.dir.empty()) return name;
  return (fs::path(split.dir) / name).string();
}

namespace {

// The partial file the plaintext streams into: created on the first piece (so a message
// that does not open at all leaves nothing behind) under the first free name for the
// target, removed again on any failure. The disk's write-back is started behind the
// writing while the decryption goes on (util/file_sink.h), so the flush before the rename
// has little left to do.
class PartialFile {
 public:
  // Names tried before the save gives up with the last one's error.
  static constexpr unsigned kNames = 100;

  explicit PartialFile(std::string target) : target_(std::move(target)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  // A piece of plaintext; 0 or the errno of the failed open or write.
  int write(std::span<const std::uint8_t> piece) {
    if (int err = open()) return err;
    return sink_->write(piece);
  }
  // Everything written, on the disk and closed (an empty plaintext still makes the file).
  void finish() {
    if (int err = open()) throw util::Error(std::strerror(err));
    sink_->finish();
    done_ = true;
  }
  // Moves the finished file over the target; on failure it is removed.
  void place() {
    try {
      util::rename_durable(path_, target_);
    } catch (const util::Error&) {
      std::error_code ignored;
      fs::remove(path_, ignored);
      throw;
    }
  }

 private:
  int open() {
    if (sink_) return 0;
    int err = EEXIST;
    for (unsigned n = 0; n < kNames && err == EEXIST; ++n) {
      std::string path = partial_path_of(target_, n);
      auto sink = util::FileSink::open(path, {.exclusive = true});
      if (!sink) {
        err = sink.error();
        continue;
      }
      sink_ = std::move(*sink);
      path_ = std::move(path);
      return 0;
    }
    return err;
  }
  void discard() {
    if (done_) return;
    sink_.reset();
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  std::string target_;
  std::string path_;  // the partial file, once made
  std::unique_ptr<util::FileSink> sink_;
  bool done_ = false;
};

}  // namespace

void decrypt_file_to_path(store::StoreState& store, crypto::CryptoState& crypto, std::string_view id,
                          const std::string& target) {
  std::optional<store::ContentSource> src = locate(store, id);  // store lock released here
  if (!src) throw util::Error(kNotSynced);
  // The plaintext goes straight from the decryption into the partial file, a piece at a
  // time, so memory stays small whatever the file's size (the cap still holds).
  PartialFile out(target);
  crypto.with_session([&](const crypto::Session& s) {
    crypto::decrypt_source_to(s, to_crypto(std::move(*src)),
                              [&](std::span<const std::uint8_t> piece) { return out.write(piece); });
  });
  out.finish();
  out.place();
}

store::DeletionReason deletion_reason_of(const std::optional<std::string>& reason) {
  if (reason == "user_action") return store::DeletionReason::UserAction;
  if (reason == "replace") return store::DeletionReason::Replace;
  if (reason == "share_left") return store::DeletionReason::ShareLeft;
  return store::DeletionReason::AuthoritativePrune;
}

}  // namespace files
