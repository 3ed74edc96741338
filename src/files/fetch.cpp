#include "files/fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "files/content.h"
#include "files/path_names.h"
#include "net/request.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"

namespace store {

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

std::optional<ContentSource> locate(StoreState& store, std::string_view id) {
  return store.with_db([&](Db& db) { return file_content_source(db, id); });
}

}  // namespace

void fetch_file_content(net::HttpClient& http, StoreState& store, std::string_view id) {
  check_file_id(id);
  net::HttpRequest req;
  req.method = "GET";
  req.url = http.base() + "/api/files/" + url_segment(id);
  req.headers = {{"X-Quorvelle-Client", "desktop"}};
  net::HttpResponse resp;
  try {
    resp = net::do_request_with(http, req, std::nullopt);
  } catch (const util::Error& e) {
    throw util::Error(e.outer());
  }
  if (resp.status < 200 || resp.status > 299) throw util::Error("file content: HTTP " + std::to_string(resp.status));
  std::string blob;
  try {
    util::json::Json body = util::json::parse(resp.body);
    blob = util::json::Object(body).get<std::string>("ciphertextBlob");
  } catch (const util::Error& e) {
    throw util::Error(e.outer());
  }
  std::vector<std::uint8_t> ciphertext = crypto::b64_decode(blob);
  store.with_db([&](Db& db) { put_file_content(db, id, ciphertext); });
}

util::SecretBuffer decrypt_file(StoreState& store, crypto::CryptoState& crypto, std::string_view id) {
  std::optional<ContentSource> src = locate(store, id);  // store lock released here
  if (!src) throw util::Error(kNotSynced);
  return crypto.with_session(
      [&](const crypto::Session& s) { return crypto::decrypt_source(s, std::move(*src).into_crypto()); });
}

std::string partial_path_of(const std::string& target) {
  auto split = files::detail::split_path(target);
  std::string name = (split.name ? *split.name : std::string("copy")) + ".partial";
  if (split.dir.empty()) return name;
  return (fs::path(split.dir) / name).string();
}

void decrypt_file_to_path(StoreState& store, crypto::CryptoState& crypto, std::string_view id,
                          const std::string& target) {
  std::string partial;
  {
    util::SecretBuffer plain = decrypt_file(store, crypto, id);
    partial = partial_path_of(target);
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) throw util::Error(std::strerror(errno));
    bool ok = plain.empty() || std::fwrite(plain.data(), 1, plain.size(), f) == plain.size();
    int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw util::Error(std::strerror(err ? err : EIO));
    }
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw util::Error(ec.message());
  }
}

DeletionReason deletion_reason_of(const std::optional<std::string>& reason) {
  if (reason == "user_action") return DeletionReason::UserAction;
  if (reason == "replace") return DeletionReason::Replace;
  if (reason == "share_left") return DeletionReason::ShareLeft;
  return DeletionReason::AuthoritativePrune;
}

}  // namespace store
