// The drive model's one way out: everything that reaches the store, the outbox, the
// service, the keys or the windows goes through `Backend`. The drive core owns exactly
// one implementation for its whole life.
//
// Implementations must be safe to call from several threads at once. Every operation but
// `top_level_refused` and `view_only_refused` is called without the core's data lock held;
// those two are called under it and must return at once without calling back.
//
// Failures: an implementation reports every expected failure through its return value
// (the outer text of the error, or a Fault). It may still throw — util::Error or any other
// std::exception from the store, network or key code it calls, even a non-standard
// throw — and the core copes: it wraps its backend (GuardedBackend), so a throw counts as
// that call's failure (its outer text, Fault::Io, no quota, or nothing for the notices)
// and the whole chain goes to the application log. A throw must leave the backend's own
// state as it was before the call, as an answered failure does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/tree.h"
#include "util/secret_buffer.h"

namespace drive::core {

// The kind of a failed drive operation; each is answered to the kernel as one errno.
enum class Fault : int { NotFound, Denied, Exists, NotEmpty, NotDir, IsDir, TooBig, NoSpace, Busy, Offline, Io };

int errno_of(Fault f);

// The account quota as last fetched.
struct Space {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool read_only = false;
  bool operator==(const Space&) const = default;
};

struct TreeInputs {
  std::vector<std::string> selection;
  std::vector<tree::FolderIn> folders;
  std::vector<tree::FileIn> files;
  // New files the service has taken whose promotion may not have reached the rows yet:
  // (local id, service id). While both rows are there, the drive shows the file once.
  std::vector<std::pair<std::string, std::string>> uploaded;
};

template <typename T>
using Text = std::expected<T, std::string>;  // a result or the failure's outer text
using Done = std::optional<std::string>;     // none: success; else the failure's text
template <typename T>
using Coded = std::expected<T, Fault>;
using Status = std::optional<Fault>;         // none: success

using Bytes = std::span<const std::uint8_t>;

// A file holding changes that were answered to the program that wrote them but are not
// yet handed to the backend: a stored file by its id, a file made in the drive by the id of
// the folder it goes into. The drive keeps the current list of them on record, so that a
// process that dies before the commit leaves a trace the next start can report.
struct Unsaved {
  tree::Ino ino = 0;
  std::string id;      // the stored file's id; empty for a new file
  std::string folder;  // the folder id of a new file; empty for a stored one
  bool operator==(const Unsaved&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Text<TreeInputs> load_inputs() = 0;                                          // 1
  virtual Text<util::SecretBuffer> read_file(const std::string& id) = 0;              // 2
  virtual Text<std::string> new_file(const std::string& parent, const std::string& name, Bytes content) = 0;  // 3
  virtual Text<std::string> new_file_at_root(const std::string& name, Bytes content) = 0;                     // 4
  virtual Done replace_file(const std::string& id, Bytes content, std::int64_t base_version) = 0;            // 5
  virtual Done rename_file(const std::string& id, const std::string& new_name) = 0;                          // 6
  virtual Text<std::optional<std::string>> move_file(const std::string& id, const std::string& new_parent) = 0;  // 7
  virtual Done trash_file(const std::string& id) = 0;                                   // 8
  virtual Done cancel_upload(const std::string& id) = 0;                                // 9
  virtual Coded<std::string> create_folder(const std::string& parent, const std::string& name) = 0;  // 10
  virtual Status rename_folder(const std::string& id, const std::string& new_name) = 0;             // 11
  virtual Status move_folder(const std::string& id, const std::string& new_parent) = 0;             // 12
  virtual Status trash_folder(const std::string& id) = 0;                                           // 13
  virtual void request_sync() = 0;                                                      // 14
  virtual Text<std::unordered_set<std::string>> pending_file_ids() = 0;                 // 15
  virtual Text<tree::SavedInodes> load_inodes() = 0;                                    // 16
  virtual Done save_inodes(const tree::SavedInodes& table) = 0;                         // 17
  virtual Text<std::vector<std::pair<std::string, std::string>>> take_promotions() = 0;  // 18
  virtual Text<std::vector<std::pair<std::string, std::int64_t>>> take_uploads() = 0;   // 19
  virtual std::optional<Space> space() = 0;                                             // 20
  virtual void top_level_refused(const std::string& name) = 0;                          // 21
  virtual void view_only_refused(const std::string& name) = 0;                          // 22
  virtual void view_only_edit_kept(const std::string& name, const std::string& copy) = 0;  // 23
  virtual void note_queued(const std::string& id, const std::string& name) = 0;         // 24
  virtual Text<std::string> change_stamp() = 0;                                         // 25
  // Replaces the record of unsaved files with `files` (sorted by inode), durably before it
  // answers; the empty list clears it. Backends without a durable place keep nothing.
  virtual Done keep_unsaved(const std::vector<Unsaved>& files) {
    (void)files;
    return std::nullopt;
  }
};

}  // namespace drive::core
