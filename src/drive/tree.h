// The drive's namespace: the tree of nodes that the mounted file system shows, the table
// that gives every folder and file a stable inode number, and the build of the tree from
// the folders and files of the local file mirror.
//
// Neither structure locks anything: both live inside the drive core's data record and are
// only used while its data lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace drive::tree {

using Ino = std::uint64_t;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr Ino kRoot = 1;
inline constexpr std::string_view kSharedFilesId = "shared-files";
inline constexpr std::string_view kSharedFilesName = "Files shared with me";
inline constexpr std::string_view kHintName = "Select your folders in Quorvelle Settings.txt";
// The hint file's content, 169 bytes.
extern const std::string_view kHintText;

struct FolderKind {
  std::optional<std::string> id;  // none: a plain container; "": the whole drive
  bool operator==(const FolderKind&) const = default;
};
struct FileKind {
  std::string id;
  std::int64_t version = 0;
  bool operator==(const FileKind&) const = default;
};
struct HintKind {
  bool operator==(const HintKind&) const = default;
};
struct LocalKind {
  bool operator==(const LocalKind&) const = default;
};
using NodeKind = std::variant<FolderKind, FileKind, HintKind, LocalKind>;

inline bool is_folder(const NodeKind& k) { return std::holds_alternative<FolderKind>(k); }
inline bool is_file_or_local(const NodeKind& k) {
  return std::holds_alternative<FileKind>(k) || std::holds_alternative<LocalKind>(k);
}

struct Node {
  std::string name;
  std::vector<Ino> children;
  NodeKind kind;
  WallTime mtime{};
  Ino parent = kRoot;
  std::uint64_t size = 0;
};

// A node's `name`, `parent` and `children` change only through `insert`, `remove` and
// `reparent` (and a node is added to or dropped from `nodes` only through them): `lookup`
// answers from a name index that these keep in step. Everything else about a node may be
// changed through `get_mut`.
class Tree {
 public:
  std::unordered_map<Ino, Node> nodes;
  std::unordered_set<Ino> read_only;

  const Node* get(Ino ino) const;
  Node* get_mut(Ino ino);
  std::string path(Ino ino) const;
  void insert(Ino ino, Node node);
  // The first child in child-list order named exactly `name` (byte for byte); children
  // without a node are skipped. About constant time whatever the folder's size.
  std::optional<Ino> lookup(Ino parent, std::string_view name) const;
  void remove(Ino ino);
  void reparent(Ino ino, Ino new_parent, std::string new_name);
  std::optional<std::string> folder_id(Ino ino) const;
  bool is_read_only(Ino ino) const { return read_only.contains(ino); }
  bool is_locked(Ino ino) const;

 private:
  // One listing: a folder's child list holds the number once (a number listed twice has
  // two). A listing of a number that has a node is in `names_` under the folder and a hash
  // of the node's name; one that is not its node's own folder, or of a number without a
  // node, is also in `strays_` (number -> folder), so that every listing of a number can
  // be found when its node's name, folder or existence changes. `strays_` is empty unless
  // a node was inserted again elsewhere, or listed before it was inserted.
  struct NameKey {
    Ino folder;
    std::size_t hash;
    bool operator==(const NameKey&) const = default;
  };
  struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const noexcept { return k.hash ^ (k.folder * 0x9E3779B97F4A7C15ull); }
  };
  std::unordered_multimap<NameKey, Ino, NameKeyHash> names_;
  std::unordered_multimap<Ino, Ino> strays_;

  void list(Ino folder, Ino child);
  void unlist_one(Ino folder, Ino child);
  // Takes every listing of `child` out of the index and answers the folders, one per
  // listing; `relist` puts them back as the node now stands.
  std::vector<Ino> unlist_everywhere(Ino child);
  void relist(Ino child, const std::vector<Ino>& folders);
};

// The persisted inode table.
struct SavedInodes {
  std::uint64_t next = 2;
  std::unordered_map<std::string, Ino> map;
  std::unordered_map<Ino, std::int64_t> disk;
  std::unordered_map<std::string, Ino> uploading;

  // Compact JSON: {"next":..,"map":{..},"disk":{..},"uploading":{..}}.
  std::string to_json() const;
  // Accepts the object (members in any order, unknown members ignored) or an array of
  // next, map[, disk[, uploading]]. Throws util::Error when "next" or "map" is missing,
  // a member is repeated or a value has the wrong type.
  static SavedInodes from_json(std::string_view text);
};

class Inodes {
 public:
  std::unordered_map<std::string, Ino> map;
  std::unordered_map<Ino, std::int64_t> disk;
  std::unordered_map<std::string, Ino> uploading;
  std::uint64_t next = 2;
  std::uint64_t reserved = 0;
  bool dirty = false;

  Ino get(const std::string& key);
  Ino allocate();
  std::vector<Ino> awaiting_first_version() const;

  // The loaded form: next = max(2, saved next, largest mapped number + 1), reserved = next.
  static Inodes from_saved(const SavedInodes& saved);
  // The snapshot that a save persists: next advanced by the reservation of 4,096.
  SavedInodes snapshot_for_save() const;
};

inline constexpr std::uint64_t kReservation = 4096;

struct FolderIn {
  std::string id;
  std::string name;
  std::optional<std::string> parent;
  std::optional<std::string> kind;
  bool view_only = false;
};

struct FileIn {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> parent;
  std::uint64_t size = 0;
  std::int64_t version = 0;
  bool read_only = false;
};

// Applies the page's sharing settings (`files_shares`, null when absent or unreadable):
// view-only folders and files, and the pseudo-folder of files shared with the user.
void mark_for_drive(const nlohmann::ordered_json& shares, std::vector<FolderIn>& folders, std::vector<FileIn>& files);

Tree build_tree(const std::vector<FolderIn>& folders, const std::vector<FileIn>& files,
                const std::vector<std::string>& selection, Inodes& inodes);

std::string clean_name(std::string_view name);
// `name` without Unicode white space at either end.
std::string trim_white(std::string_view name);
// The names given in one folder so far, and for each name asked for the number its next
// copy tries first (every lower number is known to be taken, and taken names stay taken).
struct TakenNames {
  std::set<std::string> names;
  std::map<std::string, unsigned, std::less<>> next;
};
// `name` when it is free, else the first free "{stem} ({n}){ext}" for n = 2, 3, ...; it is
// then taken. Thousands of one name cost what thousands of different names do.
std::string unique_name(std::string name, TakenNames& taken);
bool is_scratch_name(std::string_view name);

// The sort key of a name: its full Unicode lower-case form as UTF-8.
std::string lower(std::string_view name);
// A file's modification time from its stored creation time (RFC 3339, else
// "%Y-%m-%d %H:%M:%S" as UTC, else the epoch).
WallTime parse_created_at(std::string_view text);
// "{stem} ({n}){ext}" split at the last dot (a leading dot does not split).
std::string numbered_name(std::string_view name, unsigned n);

}  // namespace drive::tree
