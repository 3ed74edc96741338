// The drive core: the one object behind a mounted drive. It owns the backend and all
// mutable drive state (tree, inode table, held content, handles, local files, shadows),
// answers every file-system operation the FUSE adapter forwards, keeps the tree in step
// with the store (rebuilds) and hands written content to the backend (commits).
//
// Locks, always taken in this order: commit lock, save lock, unsaved lock, data lock,
// refusal lock. The quota and activity locks are never taken while the data lock is held,
// and the data lock is never held across a backend call (the two refusal notices excepted, which return at
// once). Rebuilds take no lock of their own and never wait for each other: overlapping ones
// (one thread per sync) are kept in order by numbering their readings of the rows (see
// `Data::reads`). Time comes from util::clock(): monotonic for quiet periods and throttles, wall
// time for modification times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "drive/backend.h"
#include "drive/tree.h"
#include "util/secret_buffer.h"

namespace drive::core {

using tree::Ino;
using tree::WallTime;
using Steady = std::chrono::steady_clock::time_point;
using Fh = std::uint64_t;

// Largest size a file may reach through the drive: 600 MiB.
inline constexpr std::uint64_t kMaxFileSize = 629145600;
// Quiet time after the last write (or close) before a file is committed.
inline constexpr std::chrono::seconds kQuietPeriod{2};
// Clean content of a stored file is kept this long after its last close, so that opening
// it again needs no new decryption; at most kKeptBytes in all, wiped when dropped.
inline constexpr std::chrono::seconds kKeepFor{30};
inline constexpr std::size_t kKeptBytes = std::size_t(512) << 20;

// An empty buffer with room for `capacity` bytes; large ones ask for huge pages before
// they are first touched. For backends that hand over big plaintexts, too.
util::SecretBuffer reserved_buffer(std::size_t capacity);

// Process-wide file-handle counter shared by every core; the first handle is 1.
extern std::atomic<std::uint64_t> NEXT_FH;

// The held plaintext of one file. `data` is shared with commits in flight: whoever changes
// it while it is shared first makes a private copy (copy-on-write), so a snapshot being
// sent never changes underneath. Every buffer is wiped when freed or grown.
struct Content {
  Steady last_write{};
  std::shared_ptr<util::SecretBuffer> data = std::make_shared<util::SecretBuffer>();
  std::int64_t base = 0;
  std::uint64_t edits = 0;
  std::uint32_t opens = 0;
  bool dirty = false;
  // Names these exact bytes: a fresh number whenever they may change (see `exclusive`).
  std::uint64_t serial = next_serial();

  static std::uint64_t next_serial();

  static Content clean(util::SecretBuffer bytes, std::int64_t base);
  std::size_t len() const { return data->size(); }
  // The buffer, made exclusive first.
  util::SecretBuffer& exclusive();
  // Resizes (zero-filling new bytes; see util::SecretBuffer for how it grows).
  void set_len(std::size_t length);
};

// The clean bytes of a closed stored file, kept for a while (kKeepFor) and reused by the
// next open while the node still names the same id and version.
struct Kept {
  std::string id;
  std::int64_t version = 0;
  std::shared_ptr<util::SecretBuffer> data;
  std::uint64_t serial = 0;
  Steady since{};
};

struct LocalNode {
  std::string name;
  Ino parent = tree::kRoot;
  WallTime created{};
};

// A stored file that a rename gave a scratch name; the service still has it at its
// stored place.
struct Shadow {
  std::string name;
  std::string stored_name;
  Ino parent = tree::kRoot;
  Ino stored_parent = tree::kRoot;
};

struct Attr {
  WallTime mtime{};
  std::uint64_t size = 0;
  std::uint16_t perm = 0;
  bool is_file = false;
};

struct OpenFile {
  std::string path;
  std::string program;
  bool operator==(const OpenFile&) const = default;
};
// Compact JSON array of {"path","program"} objects.
std::string open_files_to_json(const std::vector<OpenFile>& files);
// Reads that form (objects, or [path, program] arrays); throws util::Error when a key is
// missing or repeated.
std::vector<OpenFile> open_files_from_json(std::string_view text);

// Bytes answered by a read: a window onto the held buffer, shared rather than copied, so
// the buffer stays whole while the reply is sent (a later write copies it first).
struct ReadSlice {
  std::shared_ptr<const util::SecretBuffer> buffer;
  std::size_t from = 0;
  std::size_t len = 0;
  const std::uint8_t* data() const { return buffer->data() + from; }
  std::size_t size() const { return len; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len}; }
};

struct DirEntry {
  Ino ino = 0;
  bool is_dir = false;
  std::string name;
};

// The record behind the data lock. Its operations expect the caller to hold that lock.
struct Data {
  tree::Tree tree;
  tree::Inodes inodes;
  std::unordered_map<Ino, LocalNode> locals;
  std::unordered_map<Ino, Shadow> shadows;
  std::unordered_map<Ino, Content> contents;
  std::unordered_map<Ino, std::pair<Ino, std::string>> orphans;
  std::unordered_map<Fh, Ino> handles;
  std::unordered_map<Fh, std::string> owners;
  std::unordered_map<Ino, std::string> last_owners;
  std::unordered_map<Ino, Kept> kept;
  std::size_t kept_bytes = 0;
  // The content serial each file had at its last open (the kernel's cached pages match it).
  std::unordered_map<Ino, std::uint64_t> opened_serial;
  // Promotions (local id, service id) taken while the rows still named the local id, and
  // the uploads of their service ids: they apply at the rebuild whose rows have caught up.
  std::vector<std::pair<std::string, std::string>> held_promotions;
  std::vector<std::pair<std::string, std::int64_t>> held_uploads;
  // Rebuilds may overlap (one thread per sync). Each reading of the rows is numbered when it
  // begins and when it ends, from `reads`; `applied_read` is the end of the reading the tree
  // was last built from. A reading that began before that end may be older than it and is
  // never applied: its rebuild reads again.
  std::uint64_t reads = 0;
  std::uint64_t applied_read = 0;
  // Promotions applied while the local row was still there (local id -> service id): the
  // file shows once, under its service id, until the local row goes.
  std::unordered_map<std::string, std::string> twins;
  bool loaded = false;

  Fh new_fh(Ino ino);
  std::optional<Attr> attr(Ino ino) const;
  std::optional<tree::NodeKind> kind(Ino ino) const;
  void drop_if_idle(Ino ino);
  // The kept bytes of `ino` moved back into held content when they still are the bytes of
  // stored file `id` at `version`; false otherwise.
  bool restore_kept(Ino ino, const std::string& id, std::int64_t version);
  // Drops kept bytes older than kKeepFor (all of them with `all`); they are wiped when the
  // last holder lets go.
  void expire_kept(Steady now, bool all);
  void adopt(Ino ino, const std::string& id, std::int64_t version, bool keep_base, std::int64_t other_base);
  std::pair<bool, std::int64_t> evict(Ino ino);
  std::optional<Ino> shadow_for(Ino parent, std::string_view name) const;
  void demote_shadow(Ino ino, util::SecretBuffer bytes);
  void revive(Ino ino, Ino parent, const std::string& name);
  std::optional<Ino> home_dir() const;
};

class DriveCore {
 public:
  explicit DriveCore(std::unique_ptr<Backend> backend);
  static std::shared_ptr<DriveCore> create(std::unique_ptr<Backend> backend) {
    return std::make_shared<DriveCore>(std::move(backend));
  }
  DriveCore(const DriveCore&) = delete;
  DriveCore& operator=(const DriveCore&) = delete;

  bool alive() const { return alive_.load(); }
  bool space_stale() const { return space_stale_.load(); }
  Backend& backend() { return *backend_; }

  // Rebuild and persistence.
  Done rebuild_with(std::optional<std::string> stamp);
  Text<bool> rebuild_if_changed();
  void save_inodes();
  Status begin();

  // File-system operations.
  std::optional<Attr> attr(Ino ino);
  Coded<std::pair<Ino, Attr>> lookup(Ino parent, std::string_view name);
  Coded<std::vector<DirEntry>> readdir(Ino ino);
  Coded<Fh> open(Ino ino, bool write, bool truncate);
  Coded<ReadSlice> read(Fh fh, std::uint64_t offset, std::uint32_t size);
  Coded<std::uint32_t> write(Fh fh, std::uint64_t offset, Bytes bytes);
  Coded<Attr> set_size(Ino ino, std::uint64_t size);
  void release(Fh fh);
  Coded<std::tuple<Ino, Fh, Attr>> create(Ino parent, std::string_view name);
  Coded<std::pair<Ino, Attr>> mkdir(Ino parent, std::string_view name);
  Status rmdir(Ino parent, std::string_view name);
  Status unlink(Ino parent, std::string_view name);
  Status rename(Ino parent, std::string_view name, Ino new_parent, std::string_view new_name, bool no_replace);
  std::optional<Space> space();
  std::pair<std::uint64_t, std::uint64_t> usage();
  std::chrono::nanoseconds idle_for(Steady now);

  bool is_read_only(Ino ino);
  bool first_refusal_of(const std::string& name);

  // Commits every dirty, closed file quiet for two seconds (every one when forced).
  std::size_t commit_due(Steady now, bool force);

  // Open files, quota and shutdown.
  void note_owner(Fh fh, const std::string& program);
  // After an open of `ino`: whether its content is the same bytes as at the previous open,
  // so that the kernel may keep the pages it cached then.
  bool unchanged_since_last_open(Ino ino);
  std::vector<OpenFile> open_files();
  void refresh_space(Steady now);
  void shut();
  // Drive paths of the files with queued changes, sorted.
  Text<std::vector<std::string>> certain_files();
  // Brings the backend's record of unsaved files in line with the held content: every
  // dirty stored file, and every dirty new file that a commit would send. Called before a
  // change is answered when it made a clean file dirty, and after every commit pass (which
  // also retries a record that failed). Takes the unsaved lock, then the data lock.
  void record_unsaved();

  // For tests and diagnostics: runs `fn` with the data record locked.
  template <typename Fn>
  decltype(auto) with_data(Fn&& fn) {
    std::lock_guard lock(data_mutex_);
    return fn(data_);
  }

 private:
  Status rename_stored(Ino ino, const std::string& id, Ino parent, const std::string& name, Ino new_parent,
                       const std::string& new_name, std::optional<Ino> target, std::optional<tree::NodeKind> target_kind);
  Status rename_local(Ino ino, Ino new_parent, const std::string& new_name, std::optional<Ino> target,
                      std::optional<tree::NodeKind> target_kind);
  Status rename_folder(Ino ino, const std::string& id, Ino parent, Ino new_parent, const std::string& name,
                       const std::string& new_name, bool has_target);
  static void move_local(Data& d, Ino ino, Ino new_parent, const std::string& new_name);
  Status remove_stored(Ino ino, const std::string& id);
  // One reading of the backend's rows and its application to the tree. False when the
  // reading was set aside because a newer one was applied meanwhile (read again); true
  // otherwise, with `failed` set when the reading failed.
  bool rebuild_once(Done& failed);
  std::optional<Space> quota_snapshot();

  std::unique_ptr<Backend> backend_;
  std::mutex data_mutex_;
  Data data_;
  std::mutex activity_mutex_;
  Steady last_activity_;
  std::mutex save_lock_;
  std::mutex commit_lock_;
  std::mutex unsaved_mutex_;
  std::vector<Unsaved> unsaved_kept_;  // what the record holds, guarded by unsaved_mutex_
  std::mutex quota_mutex_;
  std::optional<Space> quota_;
  std::optional<Steady> quota_fetched_;
  std::mutex refusal_mutex_;
  std::optional<std::pair<std::string, Steady>> last_refusal_;
  std::mutex stamp_mutex_;
  std::optional<std::string> stamp_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> space_stale_{false};
};

bool is_trash_name(std::string_view name);

}  // namespace drive::core
