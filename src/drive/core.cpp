// The core's records (content, data), creation, open files, quota and shutdown; the
// rebuild, the operations, the renames and the commits each have a file of their own.
#include "drive/core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <map>
#include <set>

#include "drive/core_detail.h"
#include "drive/guarded_backend.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace drive::core {

using namespace detail;

std::atomic<std::uint64_t> NEXT_FH{0};

int errno_of(Fault f) {
  switch (f) {
    case Fault::NotFound: return ENOENT;
    case Fault::Denied: return EACCES;
    case Fault::Exists: return EEXIST;
    case Fault::NotEmpty: return ENOTEMPTY;
    case Fault::NotDir: return ENOTDIR;
    case Fault::IsDir: return EISDIR;
    case Fault::TooBig: return EFBIG;
    case Fault::NoSpace: return ENOSPC;
    case Fault::Busy: return EBUSY;
    case Fault::Offline: return ENETDOWN;
    case Fault::Io: return EIO;
  }
  // Reached only by a value outside the cases above; it is reported like Fault::Io.
  return EIO;
}

// Matches ".Trash" itself or the prefix ".Trash-", so ".Trash-1000" counts and ".Trashcan" does
// not.
bool is_trash_name(std::string_view name) { return name == ".Trash" || name.starts_with(".Trash-"); }

// ---- Content ----

Content Content::clean(util::SecretBuffer bytes, std::int64_t base) {
  // The member defaults do the rest: no opens, no edits, not dirty, and a serial of its own, so
  // bytes loaded afresh never pass for an earlier load. Whoever replaces content still in use must
  // carry `opens` over, as demote_shadow does.
  Content c;
  c.data = std::make_shared<util::SecretBuffer>(std::move(bytes));
  c.last_write = steady_now();
  c.base = base;
  return c;
}

// fetch_add returns the old count, so the first serial is 1. One counter serves the whole process.
std::uint64_t Content::next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

util::SecretBuffer& Content::exclusive() {
  // The clone leaves the other holders' bytes alone. A commit drops its snapshot without the data
  // lock, so the count may fall just after this test; that costs at most one needless copy.
  if (data.use_count() > 1) data = std::make_shared<util::SecretBuffer>(data->clone());
  serial = next_serial();  // every change of the bytes comes through here or set_len
  return *data;
}

namespace {

// Large buffers ask for transparent huge pages before they are first touched: a file of
// hundreds of MiB then costs a few hundred page faults instead of tens of thousands.
void advise_huge_pages(std::uint8_t* data, std::size_t capacity) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // From 4 MiB up, at least one whole aligned 2 MiB page is sure to fit, wherever the buffer
  // starts.
  if (!data || capacity < 2 * kHuge) return;
  // The start rounds up and the end down, so the advice never reaches memory outside the buffer: 5
  // MiB starting at address 3 MiB give the range from 4 MiB to 8 MiB.
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + capacity) & ~(kHuge - 1);
  // A refusal by the kernel is ignored, since the memory works the same with small pages.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

util::SecretBuffer reserved_buffer(std::size_t capacity) {
  util::SecretBuffer b;
  b.reserve(capacity);
  advise_huge_pages(b.data(), capacity);
  return b;
}

void Content::set_len(std::size_t length) {
  // Going through exclusive() here would clone the bytes and then have to grow the clone. A shared
  // buffer with enough capacity does take that path, and so does an unshared one, for which
  // exclusive() only renews the serial.
  if (length > data->capacity() && data.use_count() > 1) {
    // Shared with a commit in flight: grow into a private copy of the exact size; the
    // snapshot keeps the old bytes (wiped when its last holder lets go).
    auto fresh = std::make_shared<util::SecretBuffer>(reserved_buffer(length));
    fresh->append(data->data(), data->size());
    data = std::move(fresh);
    serial = next_serial();
  } else {
    exclusive();
  }
  // Grows in place: a large buffer in fixed pieces, its pages moved rather than copied.
  data->resize(length);
}

// ---- Data ----

Fh Data::new_fh(Ino ino) {
  Fh fh = NEXT_FH.fetch_add(1) + 1;
  handles[fh] = ino;
  return fh;
}

std::optional<Attr> Data::attr(Ino ino) const {
  const Node* n = tree.get(ino);
  if (!n) return std::nullopt;
  Attr a;
  a.mtime = n->mtime;
  bool ro = tree.is_read_only(ino);
  if (auto* f = as_folder(n->kind)) {
    // A folder without an id gets 0500 even when the tree does not call it read-only.
    a.perm = (!f->id || ro) ? 0500 : 0700;
    a.size = 0;
    a.is_file = false;
  } else if (is_hint(n->kind)) {
    a.perm = 0400;
    a.size = kHintText.size();
    a.is_file = true;
  } else {
    a.perm = ro ? 0400 : 0600;
    auto it = contents.find(ino);
    // Held content may have grown or shrunk since the node's size was set, so its length wins;
    // drop_if_idle copies it into the node when the content goes.
    a.size = it != contents.end() ? it->second.len() : n->size;
    a.is_file = true;
  }
  return a;
}

std::optional<NodeKind> Data::kind(Ino ino) const {
  const Node* n = tree.get(ino);
  if (!n) return std::nullopt;
  return n->kind;
}

// Content stays while it is open, dirty or listed in `locals`; commit_due therefore erases the
// local entry before calling this. Otherwise it leaves `contents`, and its bytes move to `kept` if
// they belong to a stored file and fit.
void Data::drop_if_idle(Ino ino) {
  auto it = contents.find(ino);
  if (it == contents.end()) return;
  if (it->second.opens > 0 || it->second.dirty || locals.contains(ino)) return;
  std::uint64_t len = it->second.len();
  Node* n = tree.get_mut(ino);
  // Bytes kept from an earlier close are older than these: they go whether or not these
  // are kept in turn (an emptied file, or one too large to keep, must not reopen with them).
  if (auto old = kept.find(ino); old != kept.end()) {
    kept_bytes -= old->second.data->size();
    kept.erase(old);
  }
  // The upper bound also guarantees that the loop below ends with enough room: once the cache is
  // empty, the new bytes fit.
  if (n && len > 0 && len <= kKeptBytes) {
    if (auto* f = as_file(n->kind)) {
      Steady now = steady_now();
      expire_kept(now, false);
      // Oldest first out until the new bytes fit.
      while (kept_bytes + len > kKeptBytes && !kept.empty()) {
        auto oldest = std::min_element(kept.begin(), kept.end(),
                                        [](auto& a, auto& b) { return a.second.since < b.second.since; });
        kept_bytes -= oldest->second.data->size();
        kept.erase(oldest);
      }
      // The buffer is shared, not copied, and its serial travels with it, so a reopen through
      // restore_kept still counts as the same bytes in unchanged_since_last_open.
      kept[ino] = Kept{f->id, f->version, it->second.data, it->second.serial, now};
      kept_bytes += len;
    }
  }
  contents.erase(it);
  // With the content gone, attr() reports this size.
  if (n) n->size = len;
}

bool Data::restore_kept(Ino ino, const std::string& id, std::int64_t version) {
  auto k = kept.find(ino);
  if (k == kept.end()) return false;
  // The entry leaves the cache before it is checked: one for another id or version, or one
  // overtaken by held content, is dropped for good.
  Kept entry = std::move(k->second);
  kept_bytes -= entry.data->size();
  kept.erase(k);
  if (entry.id != id || entry.version != version || contents.contains(ino)) return false;
  Content c = Content::clean({}, version);
  c.data = std::move(entry.data);
  // Replaces the new serial that clean() drew; the bytes have not changed, so their number must
  // not either.
  c.serial = entry.serial;
  contents.emplace(ino, std::move(c));
  return true;
}

void Data::expire_kept(Steady now, bool all) {
  for (auto it = kept.begin(); it != kept.end();) {
    // An entry goes as soon as its age reaches kKeepFor. erase() returns the next entry, so the
    // walk can go on after a removal.
    if (all || now - it->second.since >= kKeepFor) {
      kept_bytes -= it->second.data->size();
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
}

// Makes `ino` the stored file `id` with content still to be committed. The local and shadow
// entries go, the inode table maps the "f:" key to `ino`, and the content becomes dirty. Its base,
// which a commit hands to replace_file, is `version`, or `other_base` when `keep_base` is set.
void Data::adopt(Ino ino, const std::string& id, std::int64_t version, bool keep_base, std::int64_t other_base) {
  locals.erase(ino);
  shadows.erase(ino);
  std::string key = "f:" + id;
  auto it = inodes.map.find(key);
  if (it == inodes.map.end() || it->second != ino) {
    inodes.map[key] = ino;
    inodes.dirty = true;
  }
  if (Node* n = tree.get_mut(ino)) n->kind = FileKind{id, version};
  auto c = contents.find(ino);
  if (c == contents.end()) c = contents.emplace(ino, Content::clean({}, version)).first;
  c->second.base = keep_base ? other_base : version;
  c->second.dirty = true;
  c->second.last_write = steady_now();
  // A commit that took its snapshot earlier compares this count, and so will not mark the content
  // clean.
  c->second.edits += 1;
}

// Removes the node with its local and shadow entries. The result tells whether unsent edits were
// held and on which base; without any, the base is 0.
std::pair<bool, std::int64_t> Data::evict(Ino ino) {
  tree.remove(ino);
  locals.erase(ino);
  shadows.erase(ino);
  auto it = contents.find(ino);
  if (it == contents.end()) return {false, 0};
  std::pair<bool, std::int64_t> out = it->second.dirty ? std::pair{true, it->second.base} : std::pair{false, std::int64_t{0}};
  // Open handles still need the bytes. The dirty mark is cleared because drop_if_idle would
  // otherwise never release them.
  if (it->second.opens > 0)
    it->second.dirty = false;
  else
    contents.erase(it);
  return out;
}

std::optional<Ino> Data::shadow_for(Ino parent, std::string_view name) const {
  for (auto& [ino, s] : shadows)
    if (s.stored_parent == parent && s.stored_name == name) return ino;
  return std::nullopt;
}

// Turns a shadow into a local file with the same inode, scratch name and parent. `bytes` replaces
// whatever was held before, with base 0. The new content is clean, but its entry in `locals` stops
// drop_if_idle from discarding it.
void Data::demote_shadow(Ino ino, util::SecretBuffer bytes) {
  auto it = shadows.find(ino);
  if (it == shadows.end()) return;  // `bytes` is wiped as it goes
  Shadow s = std::move(it->second);
  shadows.erase(it);
  if (Node* n = tree.get_mut(ino)) n->kind = LocalKind{};
  locals[ino] = LocalNode{s.name, s.parent, wall_now()};
  // Handles open on the old content go on with the new one; without this count the file would pass
  // for closed.
  std::uint32_t opens = 0;
  if (auto c = contents.find(ino); c != contents.end()) opens = c->second.opens;
  Content fresh = Content::clean(std::move(bytes), 0);
  fresh.opens = opens;
  contents.insert_or_assign(ino, std::move(fresh));
}

// The fallback folder for revive: the root if it passes folder_with_id, else its child folder
// named "Desktop drive", else the first by name. With "Work" and "Archive" the answer is
// "Archive"; with no fitting child there is none.
std::optional<Ino> Data::home_dir() const {
  const Node* root = tree.get(kRoot);
  if (!root) return std::nullopt;
  if (folder_with_id(root->kind)) return kRoot;
  std::vector<std::pair<std::string, Ino>> cands;
  for (Ino c : root->children) {
    const Node* n = tree.get(c);
    if (n && folder_with_id(n->kind)) cands.emplace_back(n->name, c);
  }
  std::stable_sort(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [name, ino] : cands)
    if (name == "Desktop drive") return ino;
  if (cands.empty()) return std::nullopt;
  return cands.front().second;
}

// Puts `ino` back into the tree as a local file, under `parent` if that still is a folder with an
// id, otherwise in home_dir(). With neither, nothing changes.
void Data::revive(Ino ino, Ino parent, const std::string& name) {
  std::optional<Ino> target;
  if (const Node* p = tree.get(parent); p && folder_with_id(p->kind))
    target = parent;
  else
    target = home_dir();
  if (!target) return;
  std::string final_name = name;
  if (tree.lookup(*target, final_name)) {
    // The first number tried is 2, and it rises until the name is free in the target folder.
    for (unsigned n = 2;; ++n) {
      final_name = numbered_name(name, n);
      if (!tree.lookup(*target, final_name)) break;
    }
  }
  WallTime now = wall_now();
  locals[ino] = LocalNode{final_name, *target, now};
  std::uint64_t size = 0;
  if (auto c = contents.find(ino); c != contents.end()) size = c->second.len();
  tree.insert(ino, Node{final_name, {}, LocalKind{}, now, *target, size});
}

// ---- Core: creation ----

DriveCore::DriveCore(std::unique_ptr<Backend> backend)
    : backend_(std::make_unique<GuardedBackend>(std::move(backend))), last_activity_(steady_now()) {}

Status DriveCore::begin() {
  // shut() clears alive_, and from then on this refuses. A Status holds a fault or nothing, so the
  // empty one below means success.
  if (!alive_.load()) return Fault::Denied;
  std::lock_guard lock(activity_mutex_);
  last_activity_ = steady_now();
  return std::nullopt;
}

// ---- Open files, quota, shutdown ----

bool DriveCore::unchanged_since_last_open(Ino ino) {
  std::lock_guard lock(data_mutex_);
  auto c = data_.contents.find(ino);
  if (c == data_.contents.end()) return false;
  // At a first open the serial is inserted and `fresh` makes the answer false. If serial 7 is
  // noted, the next open with 7 gives true; after a change to 9 it gives false and notes 9.
  auto [it, fresh] = data_.opened_serial.try_emplace(ino, c->second.serial);
  bool same = !fresh && it->second == c->second.serial;
  it->second = c->second.serial;
  return same;
}

void DriveCore::note_owner(Fh fh, const std::string& program) {
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return;
  // `owners` tells who has this handle; `last_owners` goes by inode, which is how open_files finds
  // the program behind a lock file that may be closed by then.
  data_.owners[fh] = program;
  data_.last_owners[h->second] = program;
}

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as
  // "é" counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

// Gathers files in two passes, first from the open handles, then from lock files lying beside a
// document. Both feed one ordered map, so the result is sorted and holds each path once.
std::vector<OpenFile> DriveCore::open_files() {
  std::lock_guard lock(data_mutex_);
  std::map<std::string, std::vector<std::string>> by_path;
  auto add = [&](const std::string& path, const std::string& program) {
    auto& list = by_path[path];
    // The path is entered even when the program is unknown, and a program is named once however
    // many handles it has.
    if (!program.empty() && std::find(list.begin(), list.end(), program) == list.end()) list.push_back(program);
  };
  for (auto& [fh, ino] : data_.handles) {
    std::string path;
    if (const Node* n = data_.tree.get(ino)) {
      if (is_scratch_name(n->name) || !is_file_or_local(n->kind)) continue;
      path = data_.tree.path(ino);
    } else if (auto orphan = data_.orphans.find(ino); orphan != data_.orphans.end()) {
      // Replaced by a sync while open: the program still holds it, and the mount with it.
      const auto& [parent, name] = orphan->second;
      if (is_scratch_name(name)) continue;
      path = data_.tree.path(parent);
      // An empty parent path stands for the root, where the name gets no leading slash.
      path += path.empty() ? name : "/" + name;
    } else {
      continue;
    }
    auto o = data_.owners.find(fh);
    add(path, o == data_.owners.end() ? std::string() : o->second);
  }
  for (auto& [lino, l] : data_.tree.nodes) {
    if (!is_scratch_name(l.name)) continue;
    const Node* p = data_.tree.get(l.parent);
    if (!p || l.parent == lino) continue;
    std::string owner;
    if (auto it = data_.last_owners.find(lino); it != data_.last_owners.end()) owner = it->second;
    for (Ino cino : p->children) {
      if (cino == lino) continue;
      const Node* c = data_.tree.get(cino);
      if (!c || !is_file_or_local(c->kind) || is_scratch_name(c->name)) continue;
      bool counts = false;
      if (l.name.starts_with(".~lock.")) {
        // ".~lock.report.odt#" marks "report.odt" in the same folder.
        counts = l.name == ".~lock." + c->name + "#";
      } else if (l.name.starts_with("~$") && l.name.size() >= 3) {
        // The lock name may lack up to two leading characters of the document's: "~$port.docx"
        // leaves "port.docx", 9 characters against 11 in "report.docx", so it counts. Characters
        // are counted, not bytes, and a suffix is never longer than the whole, so the subtraction
        // cannot wrap.
        std::string_view rest = std::string_view(l.name).substr(2);
        counts = c->name.ends_with(rest) && scalar_count(c->name) - scalar_count(rest) <= 2;
      }
      if (counts) add(data_.tree.path(cino), owner);
    }
  }
  std::vector<OpenFile> out;
  for (auto& [path, list] : by_path) {
    std::string program;
    for (auto& p : list) {
      if (!program.empty()) program += ", ";
      program += p;
    }
    out.push_back({path, program});
  }
  return out;
}

void DriveCore::refresh_space(Steady now) {
  bool early = space_stale_.load();
  if (!early) {
    std::lock_guard lock(data_mutex_);
    for (auto& [ino, c] : data_.contents)
      if (c.dirty) {
        early = true;
        break;
      }
  }
  {
    std::lock_guard lock(quota_mutex_);
    if (quota_fetched_) {
      auto secs = whole_seconds(*quota_fetched_, now);
      // After 90 seconds a new query is made only if space is stale or something is dirty; after
      // 600 it is made regardless.
      if (secs < 600 && !(early && secs >= 60)) return;
    }
    // Both are set before the backend call: a commit during the call can raise the stale flag
    // again, and a second caller, or one after a failed query, waits its turn.
    space_stale_.store(false);
    quota_fetched_ = now;
  }
  auto q = backend_->space();
  // On failure the previous figures stay.
  if (q) {
    std::lock_guard lock(quota_mutex_);
    quota_ = *q;
  }
}

void DriveCore::shut() {
  // Cleared before the lock is taken, so begin() already refuses while the records are being
  // emptied. A commit under way keeps its snapshots and simply finds no content to mark clean.
  alive_.store(false);
  std::lock_guard lock(data_mutex_);
  data_.contents.clear();
  data_.expire_kept(steady_now(), true);
  data_.opened_serial.clear();
  data_.handles.clear();
  data_.locals.clear();
  data_.shadows.clear();
  data_.owners.clear();
  data_.last_owners.clear();
}

Text<std::vector<std::string>> DriveCore::certain_files() {
  // Asked before the data lock is taken, which must not be held across backend calls.
  auto pending = backend_->pending_file_ids();
  if (!pending) return std::unexpected(pending.error());
  std::lock_guard lock(data_mutex_);
  std::vector<std::string> out;
  for (auto& [ino, n] : data_.tree.nodes) {
    auto* f = as_file(n.kind);
    if (f && pending->contains(f->id)) out.push_back(data_.tree.path(ino));
  }
  std::sort(out.begin(), out.end());
  // unique() removes only neighbouring duplicates, so it depends on the sort.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- Open-file lists as JSON ----

std::string open_files_to_json(const std::vector<OpenFile>& files) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (auto& f : files) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    // ordered_json keeps the order of insertion, so these two assignments fix the order of the
    // keys.
    o["path"] = f.path;
    o["program"] = f.program;
    a.push_back(std::move(o));
  }
  // nlohmann writes object members sorted, which gives "path" before "program".
  return a.dump();
}

std::vector<OpenFile> open_files_from_json(std::string_view text) {
  nlohmann::ordered_json v = util::json::parse_unique(text);
  if (!v.is_array()) util::json::type_error(v, "a sequence");
  std::vector<OpenFile> out;
  for (auto& e : v) {
    if (e.is_array()) {
      // Elements after the second are ignored; an array with one element lacks its program.
      if (e.size() < 2) throw util::Error(e.empty() ? "missing field `path`" : "missing field `program`");
      out.push_back({util::json::read<std::string>(e[0]), util::json::read<std::string>(e[1])});
    } else {
      util::json::Object o(e);
      out.push_back({o.get<std::string>("path"), o.get<std::string>("program")});
    }
  }
  return out;
}

}  // namespace drive::core
