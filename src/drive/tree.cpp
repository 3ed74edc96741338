/*
 * Builds and maintains the tree of folders and files that a mounted drive shows. build_tree turns
 * flat folder and file records, usually already marked by mark_for_drive, into nodes: names are
 * cleaned and made unique per folder, and inode numbers come from the Inodes table under a key per
 * id, so an item keeps its number from one build to the next. Tree then answers lookups from a
 * hashed name index, which insert, remove and reparent must keep in step with the child lists.
 * Inodes is loaded through from_saved and written through snapshot_for_save, which keeps a gap of
 * unused numbers.
 */
#include "drive/tree.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>

#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"
#include "util/strings.h"

namespace drive::tree {

const std::string_view kHintText =
    "Your Quorvelle drive has no folders yet.\n"
    "\n"
    "Open Quorvelle, go to Settings > Drive and select the folders you want to use with your drive. "
    "They appear here straight away.\n";

// ---- Tree ----

const Node* Tree::get(Ino ino) const {
  auto it = nodes.find(ino);
  return it == nodes.end() ? nullptr : &it->second;
}

Node* Tree::get_mut(Ino ino) {
  auto it = nodes.find(ino);
  return it == nodes.end() ? nullptr : &it->second;
}

// Collects names from the node up to the root, then joins them in reverse, with no leading slash.
// The root itself gives an empty string, and a missing ancestor ends the walk, leaving the part
// below it.
std::string Tree::path(Ino ino) const {
  std::vector<const std::string*> names;
  Ino cur = ino;
  // A cycle of parent links can't arise from the operations, but never loop on one.
  for (std::size_t guard = 0; cur != kRoot && guard <= nodes.size(); ++guard) {
    const Node* n = get(cur);
    if (!n) break;
    names.push_back(&n->name);
    cur = n->parent;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

namespace {

// Only narrows the search: different names can share a hash, so lookup still compares the names
// themselves.
std::size_t name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

// Files the listing under the child's present name and parent. Change either one afterwards and
// the entry can no longer be found, so callers unlist first, change the node, then list again.
void Tree::list(Ino folder, Ino child) {
  const Node* c = get(child);
  if (c) names_.emplace(NameKey{folder, name_hash(c->name)}, child);
  if (!c || c->parent != folder) strays_.emplace(child, folder);
}

// Must run while the child still has the name and parent it was listed with, since both are used
// to find the entries. It drops a single entry, because a number listed twice in a folder has two.
void Tree::unlist_one(Ino folder, Ino child) {
  const Node* c = get(child);
  if (c) {
    auto [b, e] = names_.equal_range(NameKey{folder, name_hash(c->name)});
    for (auto it = b; it != e; ++it)
      if (it->second == child) {
        names_.erase(it);
        break;
      }
  }
  if (!c || c->parent != folder) {
    auto [b, e] = strays_.equal_range(child);
    for (auto it = b; it != e; ++it)
      if (it->second == folder) {
        strays_.erase(it);
        break;
      }
  }
}

// The own folder is answered once per listing, as names_ holds one entry for each. Stray folders
// follow, and each of those also has an entry in names_ to take out if the child has a node.
std::vector<Ino> Tree::unlist_everywhere(Ino child) {
  std::vector<Ino> folders;
  const Node* c = get(child);
  std::size_t hash = 0;
  if (c) {
    hash = name_hash(c->name);
    auto [b, e] = names_.equal_range(NameKey{c->parent, hash});
    for (auto it = b; it != e;) {
      if (it->second == child) {
        folders.push_back(c->parent);
        it = names_.erase(it);
      } else {
        ++it;
      }
    }
  }
  auto [b, e] = strays_.equal_range(child);
  for (auto it = b; it != e; ++it) {
    // A stray folder is by definition not the node's own parent, so this can't meet an entry that
    // the loop above has already erased.
    folders.push_back(it->second);
    if (!c) continue;
    auto [nb, ne] = names_.equal_range(NameKey{it->second, hash});
    for (auto n = nb; n != ne; ++n)
      if (n->second == child) {
        names_.erase(n);
        break;
      }
  }
  strays_.erase(b, e);
  return folders;
}

void Tree::relist(Ino child, const std::vector<Ino>& folders) {
  for (Ino f : folders) list(f, child);
}

// Adds a node or replaces the one with the same number, then appends it to its parent's child list
// if it isn't there. Children may be listed before they have nodes: they wait in strays_ and get
// their name entry when they are inserted.
void Tree::insert(Ino ino, Node node) {
  const Ino parent = node.parent;
  auto it = nodes.find(ino);
  const bool known = it != nodes.end();
  if (known) {
    // The node inserted again brings its own child list; wherever the number was listed,
    // it stays listed, under the new name.
    for (Ino c : it->second.children) unlist_one(ino, c);
    // Needs the old name and parent, so it comes before the node is overwritten.
    auto where = unlist_everywhere(ino);
    it->second = std::move(node);
    relist(ino, where);
  } else {
    auto where = unlist_everywhere(ino);  // listed before it had a node
    it = nodes.emplace(ino, std::move(node)).first;
    relist(ino, where);
  }
  // The index must match the new child list; the old list's entries were taken out above.
  for (Ino c : it->second.children) list(ino, c);
  // The root is its own parent and must not become its own child, or walks down the tree would
  // never end.
  if (ino == parent) return;
  // A number new to the tree is in no folder's list yet (removing and moving a node take it
  // out of its folder's): only a node inserted again needs looking for, and a folder of
  // many thousands of files is built in one pass.
  Node* p = get_mut(parent);
  // Without a parent node there is no list to join. The node exists but no folder shows it.
  if (!p) return;
  bool listed = false;
  if (known) {
    auto [b, e] = names_.equal_range(NameKey{parent, name_hash(it->second.name)});
    listed = std::any_of(b, e, [&](auto& entry) { return entry.second == ino; });
  }
  if (!listed) {
    p->children.push_back(ino);
    list(parent, ino);
  }
}

// Entries with an equal hash but another name are skipped, as are repeated entries of the child
// already found. Only when two different children share the name is the child list walked, to
// settle which comes first.
std::optional<Ino> Tree::lookup(Ino parent, std::string_view name) const {
  const Node* p = get(parent);
  if (!p) return std::nullopt;
  std::optional<Ino> found;
  auto [b, e] = names_.equal_range(NameKey{parent, name_hash(name)});
  for (auto it = b; it != e; ++it) {
    const Node* n = get(it->second);
    if (!n || n->name != name || found == it->second) continue;
    if (found) {
      // Two children of that name: the first in the list is the one.
      for (Ino c : p->children) {
        const Node* x = get(c);
        if (x && x->name == name) return c;
      }
    }
    found = it->second;
  }
  return found;
}

// Removes the node and, recursively, everything in its child list. An unknown number is ignored.
void Tree::remove(Ino ino) {
  auto it = nodes.find(ino);
  if (it == nodes.end()) return;
  // The children leave the index while this folder still has its list. Otherwise entries pointing
  // to a removed folder would remain.
  for (Ino c : it->second.children) unlist_one(ino, c);
  auto where = unlist_everywhere(ino);
  Node node = std::move(it->second);
  // Erasing the node before the recursion ends any cycle, as a second visit finds nothing. The
  // child list is read from the moved-out copy, so it can't change under the loop below.
  nodes.erase(it);
  if (Node* p = get_mut(node.parent)) {
    // std::erase drops every occurrence of the number, so the parent is struck from the folders to
    // relist as well.
    std::erase(p->children, ino);
    std::erase(where, node.parent);
  }
  // Any other list that held the number keeps it, now without a node.
  relist(ino, where);
  for (Ino c : node.children) remove(c);
}

// Moves and renames in one step; the subtree follows, since children refer to their parent by
// number. No check is made for a child of the same name in the new folder: the node goes to the
// end of the list, so lookup prefers an older one.
void Tree::reparent(Ino ino, Ino new_parent, std::string new_name) {
  Node* n = get_mut(ino);
  if (!n) return;
  auto where = unlist_everywhere(ino);
  if (Node* p = get_mut(n->parent)) {
    std::erase(p->children, ino);
    std::erase(where, n->parent);
  }
  n->parent = new_parent;
  n->name = std::move(new_name);
  // Listings in other folders are put back only now, so that they are filed under the new name and
  // judged against the new parent.
  relist(ino, where);
  if (Node* p = get_mut(new_parent)) {
    p->children.push_back(ino);
    list(new_parent, ino);
  }
}

// Nothing for a file or for a container without an id, but an empty string for a root that shows
// the whole drive, so callers must tell the two apart.
std::optional<std::string> Tree::folder_id(Ino ino) const {
  const Node* n = get(ino);
  if (!n) return std::nullopt;
  if (auto* f = std::get_if<FolderKind>(&n->kind)) return f->id;
  return std::nullopt;
}

// True for the folder of shared files itself, not for what lies in it.
bool Tree::is_locked(Ino ino) const {
  auto id = folder_id(ino);
  return id && *id == kSharedFilesId;
}

// ---- Inode table ----

Ino Inodes::get(const std::string& key) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  Ino n = allocate();
  map.emplace(key, n);
  dirty = true;
  return n;
}

Ino Inodes::allocate() {
  Ino n = next++;
  // Asks for a save while about half of the reservation is left. With reserved at 5000, numbers up
  // to 2951 pass quietly and 2952 sets dirty. Just after a load reserved equals next, so the first
  // allocation sets it.
  if (n + 2049 > reserved) dirty = true;
  return n;
}

std::vector<Ino> Inodes::awaiting_first_version() const {
  std::vector<Ino> out;
  for (auto& [ino, mark] : disk)
    if (mark == 0) out.push_back(ino);
  return out;
}

Inodes Inodes::from_saved(const SavedInodes& saved) {
  Inodes t;
  t.map = saved.map;
  t.disk = saved.disk;
  t.uploading = saved.uploading;
  // Number 1 is the root's, so counting starts at 2 at the lowest. If the saved next is 5 but a
  // key maps to 9, it becomes 10, so that no mapped number is given out twice.
  std::uint64_t next = std::max<std::uint64_t>(2, saved.next);
  for (auto& [k, v] : saved.map) next = std::max<std::uint64_t>(next, v + 1);
  t.next = next;
  t.reserved = next;
  t.dirty = false;
  return t;
}

SavedInodes Inodes::snapshot_for_save() const {
  SavedInodes s;
  // Saving a higher next covers numbers handed out after the save. With next at 10 the file says
  // 4106, so 10 to 4105 can be used and, even if no later save happens, a reload starts beyond
  // them.
  s.next = next + kReservation;
  s.map = map;
  s.disk = disk;
  s.uploading = uploading;
  return s;
}

std::string SavedInodes::to_json() const {
  // Built by hand so the members keep their documented order.
  auto obj_of = [](const auto& m) {
    // JSON keys must be strings, so inode keys are written in decimal; read_disk turns them back
    // into numbers.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (auto& [k, v] : m) {
      if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>)
        o[k] = v;
      else
        o[std::to_string(k)] = v;
    }
    return o.dump();
  };
  return "{\"next\":" + std::to_string(next) + ",\"map\":" + obj_of(map) + ",\"disk\":" + obj_of(disk) +
         ",\"uploading\":" + obj_of(uploading) + "}";
}

namespace {

std::unordered_map<std::string, Ino> read_key_map(const nlohmann::ordered_json& v) {
  if (!v.is_object()) util::json::type_error(v, "a map");
  std::unordered_map<std::string, Ino> out;
  for (auto& [k, n] : v.items()) out[k] = util::json::read<std::uint64_t>(n);
  return out;
}

std::unordered_map<Ino, std::int64_t> read_disk(const nlohmann::ordered_json& v) {
  if (!v.is_object()) util::json::type_error(v, "a map");
  std::unordered_map<Ino, std::int64_t> out;
  for (auto& [k, n] : v.items()) {
    std::uint64_t ino = 0;
    // The largest 64-bit number has 20 digits. The digit check is needed because stoull alone
    // would accept leading spaces, a sign or trailing text.
    bool ok = !k.empty() && k.size() <= 20;
    for (char c : k) ok = ok && c >= '0' && c <= '9';
    if (ok) {
      try {
        // Twenty digits can still be too large, for example 99999999999999999999; stoull then
        // throws and the key is refused like any other bad one.
        ino = std::stoull(k);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) throw util::Error("invalid value: string \"" + k + "\", expected u64");
    out[ino] = util::json::read<std::int64_t>(n);
  }
  return out;
}

}  // namespace

SavedInodes SavedInodes::from_json(std::string_view text) {
  nlohmann::ordered_json v = util::json::parse_unique(text);
  SavedInodes s;
  // The array form goes by position. The third and fourth entries may be absent or null, which
  // leaves their maps empty, just as in the object form.
  if (v.is_array()) {
    if (v.size() < 2) throw util::Error(v.empty() ? "missing field `next`" : "missing field `map`");
    s.next = util::json::read<std::uint64_t>(v[0]);
    s.map = read_key_map(v[1]);
    if (v.size() > 2 && !v[2].is_null()) s.disk = read_disk(v[2]);
    if (v.size() > 3 && !v[3].is_null()) s.uploading = read_key_map(v[3]);
    return s;
  }
  util::json::Object o(v);
  const auto* next = o.find("next");
  if (!next) throw util::Error("missing field `next`");
  const auto* map = o.find("map");
  if (!map) throw util::Error("missing field `map`");
  s.next = util::json::read<std::uint64_t>(*next);
  s.map = read_key_map(*map);
  if (auto* d = o.find("disk"); d && !d->is_null()) s.disk = read_disk(*d);
  if (auto* u = o.find("uploading"); u && !u->is_null()) s.uploading = read_key_map(*u);
  return s;
}

// ---- Names ----

std::string lower(std::string_view name) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
  // The root locale keeps the result the same whatever the user's language: under Turkish rules
  // "I" would become a dotless i, and names would sort and match differently.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trim_white(std::string_view name) {
  auto is_ws_at = [&](std::size_t i, std::size_t& len) {
    // U8_NEXT gives a negative value for bytes that are not UTF-8. Those count as not white space,
    // so they are never trimmed.
    UChar32 c;
    int32_t off = int32_t(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), off, int32_t(name.size()), c);
    len = std::size_t(off) - i;
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
  };
  std::size_t begin = 0;
  while (begin < name.size()) {
    std::size_t len = 0;
    if (!is_ws_at(begin, len)) break;
    begin += len;
  }
  // Find the end: the position after the last non-space character.
  std::size_t end = begin;
  // Scans forward because characters vary in length, moving the end after each one that is not
  // white space. For "  a b " begin is 2 and end goes to 3, then 5, giving "a b".
  for (std::size_t i = begin; i < name.size();) {
    std::size_t len = 0;
    bool ws = is_ws_at(i, len);
    i += len;
    if (!ws) end = i;
  }
  return std::string(name.substr(begin, end - begin));
}

namespace {

// The longest name the mount answers for (its NAME_MAX), in UTF-8 bytes.
constexpr std::size_t kNameMax = 255;
// An extension this long or shorter (its dot included) survives the shortening of a name.
constexpr std::size_t kKeptExtension = 16;

// Characters a file manager or a terminal shows otherwise than they are: C0 and C1
// controls, DEL, line and paragraph separators, and the marks, embeddings, overrides and
// isolates that turn text around ("photo\u202Egnp.desktop" shows as "photopotksed.png").
bool unshown(UChar32 c) {
  // A negative value, meaning ill-formed bytes, matches none of the ranges, so clean_name keeps
  // such bytes.
  return (c >= 0 && c < 0x20) || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// `s` cut to at most `limit` bytes at a whole UTF-8 character.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte to be cut off. If it is a continuation byte the cut would split a
  // character, so n moves back to that character's start: a two-byte letter cut at 1 leaves
  // nothing.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The dot of a name's extension: the last one, not leading.
std::size_t extension_dot(std::string_view name) {
  // "a.tar.gz" splits before "gz", while ".profile" has no extension at all.
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot >= 1 ? dot : std::string_view::npos;
}

// `stem` + `tail` within the name limit, the stem giving way (`tail` is short).
std::string fitted(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= kNameMax) return std::string(stem) + std::string(tail);
  // The subtraction needs a tail no longer than kNameMax. Callers pass at most a number and a
  // short extension, well below that.
  return std::string(utf8_prefix(stem, kNameMax - tail.size())) + std::string(tail);
}

}  // namespace

// Turns a stored name into one that can stand as a single path component: never empty, at most
// kNameMax bytes, without a slash or NUL. Two names can come out equal, so callers pass the result
// to unique_name.
std::string clean_name(std::string_view name) {
  // Only whole characters are looked at; bytes that are not UTF-8 stay as they are.
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    UChar32 c;
    int32_t off = int32_t(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), off, int32_t(name.size()), c);
    std::size_t len = std::size_t(off) - i;
    if (c == 0 || c == '/')
      kept += '_';
    else if (!unshown(c))
      kept.append(name.substr(i, len));
    i += len;
  }
  // Trimming comes after the unshown characters are dropped, since one of them may have hidden a
  // space at the end.
  std::string out = trim_white(kept);
  if (out.size() > kNameMax) {
    // A 300-byte name ending in ".pdf" keeps up to 251 bytes of its stem, so the file type
    // survives. With a longer extension the name is simply cut at the limit.
    auto dot = extension_dot(out);
    if (dot != std::string::npos && out.size() - dot <= kKeptExtension)
      out = fitted(std::string_view(out).substr(0, dot), std::string_view(out).substr(dot));
    else
      out = std::string(utf8_prefix(out, kNameMax));
    // The cut may have left a space at the end.
    out = trim_white(out);
  }
  // "." and "..", and this user's trash folders, which a file manager takes for its own.
  if (out == "." || out == ".." || out == ".Trash" || out.starts_with(".Trash-"))
    return std::string(utf8_prefix("_" + out, kNameMax));
  // Reached when the name held nothing but white space or unshown characters.
  if (out.empty()) return "unnamed";
  return out;
}

std::string numbered_name(std::string_view name, unsigned n) {
  auto dot = extension_dot(name);
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // For "report.pdf" and 2 this leads to "report (2).pdf"; for ".profile", which has no extension,
  // to ".profile (2)".
  const std::string number = " (" + std::to_string(n) + ")";
  if (stem.size() + number.size() + ext.size() <= kNameMax) return std::string(stem) + number + std::string(ext);
  // Too long: the stem gives way to a short extension; a long one is not kept whole, the
  // number ends the name. Either way the number stays, so each candidate is new.
  if (ext.size() <= kKeptExtension) return fitted(stem, number + std::string(ext));
  return fitted(name, number);
}

// Three requests for "a.txt" give "a.txt", "a (2).txt" and "a (3).txt", and the next try starts at
// 4. A candidate already taken by a real name is passed over. Names are compared byte for byte, so
// "A.txt" and "a.txt" don't clash.
std::string unique_name(std::string name, TakenNames& taken) {
  if (taken.names.insert(name).second) return name;
  auto at = taken.next.try_emplace(name, 2u).first;
  for (unsigned n = at->second;; ++n) {
    std::string c = numbered_name(name, n);
    if (taken.names.insert(c).second) {
      at->second = n + 1;
      return c;
    }
  }
}

bool is_scratch_name(std::string_view name) {
  if (name.empty()) return false;
  // The tables below are in lower case, so the name is lowered first and matches in any case.
  std::string l = lower(name);
  static constexpr std::string_view prefixes[] = {"~$", ".~lock.", ".goutputstream-", "._", ".#", ".fuse_hidden"};
  static constexpr std::string_view suffixes[] = {"~", ".tmp", ".temp", ".osl-tmp", ".swp", ".swx", ".swo"};
  // The dot at the end matters: "x.kdbx.abc" is scratch, while "x.kdbx" itself is not.
  static constexpr std::string_view inner[] = {".kdbx.", ".qvdoc."};
  static constexpr std::string_view exact[] = {"desktop.ini", ".directory", ".ds_store", "thumbs.db"};
  for (auto p : prefixes)
    if (l.starts_with(p)) return true;
  for (auto s : suffixes)
    if (l.ends_with(s)) return true;
  for (auto s : inner)
    if (l.find(s) != std::string::npos) return true;
  for (auto s : exact)
    if (l == s) return true;
  return false;
}

// Never fails: text that fits neither accepted form, or has a field out of range, gives the epoch.
WallTime parse_created_at(std::string_view text) {
  std::string s(text);
  // RFC 3339: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    // Checking the length here lets callers ask for any position without testing first. On failure
    // out is left untouched.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  auto to_time = [](int y, int mo, int d, int h, int mi, int se, long nanos, long offset_s) -> std::optional<WallTime> {
    // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // Years 0000-9999 fit a 64-bit time_t, but the clock's nanosecond count only spans
    // about 1677-2262: service dates outside it are clamped to the nearest whole second
    // that still takes any fraction (and a later floor to seconds) without overflow.
    using std::chrono::seconds;
    constexpr auto kMax = std::chrono::duration_cast<seconds>(WallTime::duration::max()).count() - 1;
    constexpr auto kMin = -kMax;
    // The text holds local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 becomes
    // 10:00.
    std::int64_t t = std::int64_t(timegm(&tm)) - offset_s;
    if (t > kMax) return WallTime(seconds(kMax));
    if (t < kMin) return WallTime(seconds(kMin));
    return WallTime(seconds(t)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
  };
  int y, mo, d, h, mi, se;
  // The fields stand at fixed positions, and each separator is read only after a length check. The
  // one at position 10 is left open, because it decides between the two forms.
  if (digits(0, 4, y) && s.size() > 4 && s[4] == '-' && digits(5, 2, mo) && s.size() > 7 && s[7] == '-' &&
      digits(8, 2, d) && s.size() > 10 && digits(11, 2, h) && s.size() > 13 && s[13] == ':' && digits(14, 2, mi) &&
      s.size() > 16 && s[16] == ':' && digits(17, 2, se)) {
    char sep = s[10];
    std::size_t pos = 19;
    if (sep == 'T' || sep == 't') {
      long nanos = 0;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Digits beyond the ninth are read past but not counted, as they are finer than a
          // nanosecond.
          if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) goto plain;
        // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
        // times, giving 500000000.
        for (int i = count; i < 9; ++i) nanos *= 10;
      }
      if (pos < s.size()) {
        long offset = 0;
        bool ok = false;
        // The zone must end the text. Anything after it, or no zone at all, leaves ok false and
        // the result at the epoch.
        if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
          ok = true;
        } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
          int oh, om;
          if (digits(pos + 1, 2, oh) && digits(pos + 4, 2, om) && oh < 24 && om < 60) {
            // "-05:30" gives -19800 seconds, and subtracting that in to_time moves the time later,
            // as it should be for a zone behind UTC.
            offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
            ok = true;
          }
        }
        if (ok) {
          if (auto t = to_time(y, mo, d, h, mi, se, nanos, offset)) return *t;
        }
      }
    }
  plain:
    if (sep == ' ' && s.size() == 19) {
      if (auto t = to_time(y, mo, d, h, mi, se, 0, 0)) return *t;
    }
  }
  return WallTime{};
}

// ---- Sharing marks ----

namespace {

const nlohmann::ordered_json* member_path(const nlohmann::ordered_json& v, std::initializer_list<std::string_view> path) {
  const nlohmann::ordered_json* cur = &v;
  for (auto p : path) {
    // Any step that is not an object ends the search, so a null settings value simply marks
    // nothing.
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(std::string(p));
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool writable_false(const nlohmann::ordered_json& shares, std::string_view group, const std::string& id) {
  const nlohmann::ordered_json* w = member_path(shares, {group, id, "writable"});
  // Only an explicit false restricts; a missing value or one of another type leaves the item
  // writable.
  return w && w->is_boolean() && !w->get<bool>();
}

}  // namespace

void mark_for_drive(const nlohmann::ordered_json& shares, std::vector<FolderIn>& folders, std::vector<FileIn>& files) {
  std::unordered_map<std::string, std::optional<std::string>> parent_of;
  for (auto& f : folders) parent_of.emplace(f.id, f.parent);
  std::unordered_set<std::string> view_only;
  for (auto& f : folders) {
    std::unordered_set<std::string> seen;
    std::string c = f.id;
    // Climbs from the folder to its ancestors, so a restriction on a folder reaches everything
    // below it. The seen set ends the climb if the parents form a loop.
    while (true) {
      if (!seen.insert(c).second) break;
      if (writable_false(shares, "folders", c)) {
        view_only.insert(f.id);
        break;
      }
      auto it = parent_of.find(c);
      if (it == parent_of.end() || !it->second) break;
      c = *it->second;
    }
  }
  // Overwrites whatever flag the caller had set, as the next loop does for files.
  for (auto& f : folders) f.view_only = view_only.contains(f.id);
  bool shared = false;
  for (auto& f : files) {
    f.read_only = writable_false(shares, "files", f.id) || (f.parent && view_only.contains(*f.parent));
    if (f.parent && *f.parent == kSharedFilesId) shared = true;
  }
  // Files shared with the user name this id as their parent, so without the folder build_tree
  // would have no place to show them. It has no parent and so counts as a top-level folder.
  if (shared) folders.push_back(FolderIn{std::string(kSharedFilesId), std::string(kSharedFilesName), std::nullopt, std::nullopt, false});
}

// ---- Building ----

namespace {

// The working state of one build. The indexes hold pointers into the caller's vectors, which must
// therefore not change or go away until the build ends.
struct Builder {
  const std::vector<FolderIn>& folders;
  const std::vector<FileIn>& files;
  Inodes& inodes;
  Tree tree;
  WallTime now;
  std::unordered_map<std::string, const FolderIn*> by_id;
  std::unordered_map<std::string, std::vector<const FolderIn*>> folder_groups;
  std::unordered_map<std::string, std::vector<const FileIn*>> file_groups;
  // Folder ids already expanded, which keeps fill from running forever on folders that contain
  // each other.
  std::unordered_set<std::string> filled;

  // Judges a folder by its whole chain of parents, so leaving out a folder leaves out all below
  // it. A loop of parents counts as excluded, a parent that isn't known does not.
  bool excluded(const FolderIn& f) const {
    std::unordered_set<std::string> seen;
    const FolderIn* cur = &f;
    while (cur) {
      if (!seen.insert(cur->id).second) return true;
      if (cur->kind && *cur->kind == "notesRoot") return true;
      // The name counts only at the top level; a folder called "Vault" inside another one stays.
      if (!cur->parent) return cur->name == "Vault";
      auto it = by_id.find(*cur->parent);
      if (it == by_id.end()) return false;
      cur = it->second;
    }
    return false;
  }

  template <typename T>
  static void sort_by_name(std::vector<const T*>& v) {
    std::vector<std::pair<std::string, const T*>> keyed;
    keyed.reserve(v.size());
    for (auto* x : v) keyed.emplace_back(lower(x->name), x);
    // Equal keys keep their input order. That order matters, because the first of two equal names
    // keeps it plain and the next gets a number.
    std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].second;
  }

  // Puts the children of folder id p under inode n, going down into each subfolder. Folders come
  // first and share taken with the files, so a file named like a folder beside it is the one that
  // gets " (2)".
  void fill(Ino n, const std::string& p, TakenNames& taken) {
    if (!filled.insert(p).second) return;
    auto fg = folder_groups.find(p);
    if (fg != folder_groups.end()) {
      auto group = fg->second;
      sort_by_name(group);
      for (auto* f : group) {
        if (f->kind && *f->kind == "notesRoot") continue;
        Ino ino = inodes.get("d:" + f->id);
        std::string name = unique_name(clean_name(f->name), taken);
        if (f->view_only) tree.read_only.insert(ino);
        // The folder goes in before its contents, because insert adds a node only to the list of a
        // parent that already exists.
        tree.insert(ino, Node{name, {}, FolderKind{f->id}, now, n, 0});
        TakenNames sub;
        fill(ino, f->id, sub);
      }
    }
    auto fl = file_groups.find(p);
    if (fl != file_groups.end()) {
      auto group = fl->second;
      sort_by_name(group);
      for (auto* f : group) {
        Ino ino = inodes.get("f:" + f->id);
        std::string name = unique_name(clean_name(f->name), taken);
        if (f->read_only) tree.read_only.insert(ino);
        tree.insert(ino, Node{name, {}, FileKind{f->id, f->version}, parse_created_at(f->created_at), n, f->size});
      }
    }
  }
};

}  // namespace

Tree build_tree(const std::vector<FolderIn>& folders, const std::vector<FileIn>& files,
                const std::vector<std::string>& selection, Inodes& inodes) {
  // The time is read once, so all folders in this build carry the same modification time.
  Builder b{folders, files, inodes, {}, util::clock().now(), {}, {}, {}, {}};
  for (auto& f : folders) b.by_id.emplace(f.id, &f);
  // A selection of exactly one empty id means the whole drive.
  bool whole = selection.size() == 1 && selection[0].empty();

  std::vector<const FolderIn*> tops;
  std::unordered_set<std::string> sel(selection.begin(), selection.end());
  std::unordered_set<std::string> taken_ids;
  for (auto& id : selection) {
    auto it = b.by_id.find(id);
    if (it == b.by_id.end() || taken_ids.contains(id)) continue;
    const FolderIn* f = it->second;
    if (b.excluded(*f)) continue;
    // A folder below another selected one already appears inside it, so choosing both A and A/B
    // shows only A at the top.
    bool nested = false;
    std::unordered_set<std::string> seen{id};
    std::optional<std::string> cur = f->parent;
    while (cur) {
      if (sel.contains(*cur)) {
        nested = true;
        break;
      }
      if (!seen.insert(*cur).second) break;
      auto pit = b.by_id.find(*cur);
      if (pit == b.by_id.end()) break;
      cur = pit->second->parent;
    }
    if (nested) continue;
    taken_ids.insert(id);
    tops.push_back(f);
  }
  Builder::sort_by_name(tops);

  // Grouping everything by parent up front saves fill from searching all records for each folder.
  // Groups whose parent is never reached are simply not shown, and items without a parent show
  // only for the whole drive.
  for (auto& f : folders) {
    if (f.parent)
      b.folder_groups[*f.parent].push_back(&f);
    else if (whole && !b.excluded(f))
      b.folder_groups[""].push_back(&f);
  }
  for (auto& f : files) {
    if (f.parent)
      b.file_groups[*f.parent].push_back(&f);
    else if (whole)
      b.file_groups[""].push_back(&f);
  }

  // The id stays unset when several folders or none are shown, making the root a plain container.
  FolderKind root_kind;
  if (whole)
    root_kind.id = "";
  else if (tops.size() == 1)
    root_kind.id = tops[0]->id;
  b.tree.insert(kRoot, Node{"", {}, root_kind, b.now, kRoot, 0});
  // With a single folder the root stands in for it and it has no node of its own, so its
  // restriction must sit on the root.
  if (!whole && tops.size() == 1 && tops[0]->view_only) b.tree.read_only.insert(kRoot);

  if (whole) {
    TakenNames taken;
    b.fill(kRoot, "", taken);
  } else if (tops.empty()) {
    Ino h = inodes.get("hint");
    b.tree.insert(h, Node{std::string(kHintName), {}, HintKind{}, b.now, kRoot, kHintText.size()});
  } else if (tops.size() == 1) {
    // The folder's contents appear directly in the root; its own name is not shown.
    TakenNames taken;
    b.fill(kRoot, tops[0]->id, taken);
  } else {
    // Since the tops are sorted, which of two equal names gets a number does not depend on letter
    // case or on the order they are filled in.
    TakenNames root_names;
    for (auto* f : tops) {
      Ino ino = inodes.get("d:" + f->id);
      std::string name = unique_name(clean_name(f->name), root_names);
      if (f->view_only) b.tree.read_only.insert(ino);
      b.tree.insert(ino, Node{name, {}, FolderKind{f->id}, b.now, kRoot, 0});
      TakenNames taken;
      b.fill(ino, f->id, taken);
    }
  }
  // A member of a local object is not moved on return by itself; without std::move the whole tree
  // would be copied.
  return std::move(b.tree);
}

}  // namespace drive::tree
