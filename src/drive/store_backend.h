// The drive backend on the real thing: the local file mirror, the outbox, the service, the
// unlocked key and the windows' events, all reached through a `Host`. It is the only drive
// code that touches the store, the keys or the service; the drive model sees it only as
// `core::Backend`.
//
// Safe to call from several threads at once: it keeps no state between calls but the
// files-mutation token cache, the fetch lock and whether it reported an earlier run's
// unsaved files. Every store access is one short step under the store lock (then the
// spool lock, released in reverse order); the key lock is never taken while a store or
// spool lock is held, and no store lock is held while the service is awaited or content
// is encrypted. Service requests block the calling thread.
//
// Failures travel as texts: the outermost message of the error, never its chain. The
// helpers below throw util::Error carrying that text; the backend operations turn it into
// their return value.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drive/backend.h"
#include "drive/host.h"
#include "net/http_client.h"
#include "spool/spool.h"
#include "store/db.h"
#include "store/state.h"
#include "util/error.h"

namespace drive::backend {

using Json = nlohmann::ordered_json;

// Largest plaintext encrypted in memory; longer content streams into its content file.
inline constexpr std::size_t kInMemoryLimit = 8388608;
// How many folders the share-domain walk looks at: the folder and 63 ancestors.
inline constexpr int kDomainSteps = 64;

inline constexpr const char* kNotOnDevice = "file content not on this device";
inline constexpr const char* kOfflineNotYet = "offline \u2014 file content not on this device yet";
inline constexpr const char* kNotKept = "file content not kept";
inline constexpr const char* kFolderKeyMissing = "this shared folder's key isn't on this device yet";
inline constexpr const char* kFileKeyMissing = "this shared file's key isn't on this device yet";
inline constexpr const char* kKeyMismatch = "a key for this share didn't match the one on the server";
inline constexpr const char* kFileNotFound = "file not found";
inline constexpr const char* kSharedFileMove = "this file is shared: stop sharing it before moving it into a shared folder";

// The share a folder is listed under in `files_shares` ("folders" -> id -> "shareId", a
// text), the id taken as the exact member name; none otherwise.
std::optional<std::string> listed_share(const Json& shares, const std::string& folder_id);
// The share domain of a folder: the first listed share on the way up from the folder
// through `parents` (at most kDomainSteps folders looked at); none when a folder is missing
// from the map, has no parent, or the steps run out.
std::optional<std::string> domain_in(const Json& shares,
                                     const std::unordered_map<std::string, std::optional<std::string>>& parents,
                                     const std::string& folder_id);

// A file or folder manifest as the drive reads it back.
struct FileManifest {
  std::string filename;
  std::string content_type;  // empty when the manifest has none
  // Throws when "filename" is missing or not a text, or "contentType" is present but no text.
  static FileManifest parse(std::string_view text);
};
struct FolderManifest {
  std::string name;
  std::optional<std::string> kind;  // missing or null: none
  static FolderManifest parse(std::string_view text);
};

class StoreBackend final : public core::Backend {
 public:
  explicit StoreBackend(std::shared_ptr<Host> host);

  core::Text<core::TreeInputs> load_inputs() override;
  core::Text<util::SecretBuffer> read_file(const std::string& id) override;
  core::Text<std::string> new_file(const std::string& parent, const std::string& name, core::Bytes content) override;
  core::Text<std::string> new_file_at_root(const std::string& name, core::Bytes content) override;
  core::Done replace_file(const std::string& id, core::Bytes content, std::int64_t base_version) override;
  core::Done rename_file(const std::string& id, const std::string& new_name) override;
  core::Text<std::optional<std::string>> move_file(const std::string& id, const std::string& new_parent) override;
  core::Done trash_file(const std::string& id) override;
  core::Done cancel_upload(const std::string& id) override;
  core::Coded<std::string> create_folder(const std::string& parent, const std::string& name) override;
  core::Status rename_folder(const std::string& id, const std::string& new_name) override;
  core::Status move_folder(const std::string& id, const std::string& new_parent) override;
  core::Status trash_folder(const std::string& id) override;
  void request_sync() override;
  core::Text<std::unordered_set<std::string>> pending_file_ids() override;
  core::Text<tree::SavedInodes> load_inodes() override;
  core::Done save_inodes(const tree::SavedInodes& table) override;
  core::Text<std::vector<std::pair<std::string, std::string>>> take_promotions() override;
  core::Text<std::vector<std::pair<std::string, std::int64_t>>> take_uploads() override;
  std::optional<core::Space> space() override;
  void top_level_refused(const std::string& name) override;
  void view_only_refused(const std::string& name) override;
  void view_only_edit_kept(const std::string& name, const std::string& copy) override;
  void note_queued(const std::string& id, const std::string& name) override;
  core::Text<std::string> change_stamp() override;
  core::Done keep_unsaved(const std::vector<core::Unsaved>& files) override;

  // ---- Helpers shared by the operations (each throws util::Error with its text). ----

  // Runs `step` on the open store connection and the spool connection (null when no spool
  // is open) under the store lock, then the spool lock. "store not open" when closed.
  template <typename Fn>
  decltype(auto) with_store(Fn&& step);

  // The page's `files_shares` value; JSON null when absent or not JSON.
  Json local_shares();
  // The share a single file is listed under ("files" -> id -> "shareId").
  std::optional<std::string> own_share_of_file(const std::string& file_id);
  // The share domain of a folder (none: the account's own files, also for no folder).
  std::optional<std::string> domain_of(const std::optional<std::string>& folder_id);
  // The served public key of a share, once it matched a share key held in the session;
  // `missing` is the text when the key isn't served or no key of the share is held.
  std::string share_key(const std::string& share_id, const char* missing);
  // The armoured recipient key of a folder's domain, and of an existing file's.
  std::string key_for_folder(const std::optional<std::string>& folder_id);
  std::string key_for_file(const std::string& file_id);
  // The id a file's operations work on: a local id whose row went (its upload finished)
  // is the service id it became; "file not found" when it has neither a row nor one.
  std::string current_file_id(const std::string& file_id);
  // A manifest text as an armoured message to one key (not signed, recipient visible).
  std::string encrypt_text(std::string_view text, const std::string& key);
  // A manifest's plaintext: decrypted with every key of the session, UTF-8, CR LF as LF.
  std::string decrypt_text(std::span<const std::uint8_t> ciphertext);
  std::string decrypt_text(std::string_view ciphertext) {
    return decrypt_text({reinterpret_cast<const std::uint8_t*>(ciphertext.data()), ciphertext.size()});
  }
  // Plaintext above kInMemoryLimit streamed encrypted into the file's temporary content
  // file, whose path is answered; none for shorter plaintext (the caller encrypts it in
  // memory). A failed stream leaves no file behind.
  std::optional<std::filesystem::path> encrypt_to_content_file(const std::string& file_id, core::Bytes plaintext,
                                                               const std::string& key);
  // A request to the service: base URL and `path`, the drive's headers, the token when
  // given. None when the service could not be reached.
  std::optional<net::HttpResponse> http(const std::string& method, const std::string& path,
                                        const std::optional<std::string>& token,
                                        const std::optional<std::string>& body);

  // A new "local:" file: manifest and content encrypted to the key of the parent's domain,
  // the row with its content and cached name, and its queued "file_upload". Answers the id.
  std::string insert_new_file(const std::optional<std::string>& parent, const std::string& name,
                              core::Bytes content);

  // The files-mutation token: the cached one unless `fresh`, else fetched and cached.
  core::Coded<std::string> csrf_token(bool fresh);
  // One folder request with the token and at most one retry with a fresh token after a
  // 400 or 403; the answer's body, or the fault its status maps to.
  core::Coded<std::string> folder_call(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& body);
  // A new folder on the service (then in the mirror) under `parent`; its service id.
  core::Coded<std::string> create_folder_in(const std::optional<std::string>& parent, const std::string& name);

  Host& host() { return *host_; }

  // Turns a record of unsaved files left by an earlier run (a process that died before
  // its commits) into entries of the notice of files whose changes may be lost, then
  // clears the record. Done once per backend, by its first tree load.
  void report_unsaved(const core::TreeInputs& inputs);

 private:
  std::shared_ptr<Host> host_;
  std::mutex token_mutex_;
  std::optional<std::string> token_;  // the files-mutation token, guarded by token_mutex_
  std::mutex fetch_mutex_;            // one content fetch at a time
  std::atomic<bool> unsaved_reported_{false};
};

// The tree inputs read from the store: selected folder ids, the live folders and files with
// cached or decrypted names (names decrypted here are cached back into the rows), marked
// for sharing. Throws "store not open" or a store error's text.
core::TreeInputs load_inputs(Host& host);

// A MIME type by the file name's extension (full lower-casing); "application/octet-stream"
// when none matches.
const char* content_type(std::string_view file_name);
// UTC now with milliseconds and "Z", e.g. 2025-01-31T08:05:09.042Z.
std::string now_iso();
// "local:" and a random version-4 UUID, 42 characters.
std::string local_id();

template <typename Fn>
decltype(auto) StoreBackend::with_store(Fn&& step) {
  return spool::with_store_and_spool(host_->store(), host_->spool(), std::forward<Fn>(step));
}

}  // namespace drive::backend
