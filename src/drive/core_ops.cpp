/*
 * Answers file-system calls from an in-memory tree, fetching a whole stored file from the backend
 * when its bytes are first needed and holding edits as dirty content. open and create hand out
 * handles, read and write go from handle to inode to content, and release gives the handle back.
 * Tree, contents and handles are shared under data_mutex_, which is let go while the backend reads
 * or changes stored files and taken again to apply the result. A call that turns clean content
 * dirty unlocks first and then calls record_unsaved before it answers.
 */
#include "drive/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "drive/core_detail.h"

// The file-system operations the FUSE adapter forwards (renames aside).

namespace drive::core {

using namespace detail;

// There is no alive_ check here, unlike lookup and readdir, so attributes are still answered from
// memory once it is false.
std::optional<Attr> DriveCore::attr(Ino ino) {
  std::lock_guard lock(data_mutex_);
  return data_.attr(ino);
}

Coded<std::pair<Ino, Attr>> DriveCore::lookup(Ino parent, std::string_view name) {
  if (!alive_.load()) return std::unexpected(Fault::Denied);
  std::lock_guard lock(data_mutex_);
  auto c = data_.tree.lookup(parent, name);
  if (!c) return std::unexpected(Fault::NotFound);
  auto a = data_.attr(*c);
  if (!a) return std::unexpected(Fault::NotFound);
  return std::pair{*c, *a};
}

// The listing is built in one go under the lock, so it shows a single state of the tree even if a
// rebuild replaces the tree right after.
Coded<std::vector<DirEntry>> DriveCore::readdir(Ino ino) {
  if (!alive_.load()) return std::unexpected(Fault::Denied);
  std::lock_guard lock(data_mutex_);
  const Node* n = data_.tree.get(ino);
  if (!n) return std::unexpected(Fault::NotFound);
  if (!is_folder(n->kind)) return std::unexpected(Fault::NotDir);
  std::vector<DirEntry> out;
  out.push_back({ino, true, "."});
  out.push_back({n->parent, true, ".."});
  for (Ino c : n->children) {
    const Node* cn = data_.tree.get(c);
    // A child number without a node is left out of the listing rather than failing the whole call.
    if (!cn) continue;
    out.push_back({c, is_folder(cn->kind), cn->name});
  }
  return out;
}

// Content comes from the first source that has it: memory, then bytes kept from an earlier use,
// then a backend read made without the lock. A truncating write open skips the last two, since the
// old bytes would be thrown away at once.
Coded<Fh> DriveCore::open(Ino ino, bool write, bool truncate) {
  if (auto f = begin()) return std::unexpected(*f);
  std::optional<NodeKind> kind;
  bool held;
  {
    std::lock_guard lock(data_mutex_);
    if (write && data_.tree.is_read_only(ino)) return std::unexpected(Fault::Denied);
    kind = data_.kind(ino);
    if (!kind) return std::unexpected(Fault::NotFound);
    held = data_.contents.contains(ino);
    if (is_folder(*kind)) return std::unexpected(Fault::IsDir);
    if (is_hint(*kind)) {
      if (write) return std::unexpected(Fault::Denied);
      // The hint has no stored file behind it; its content is the fixed text, and a write open was
      // refused just above.
      if (!held) data_.contents.emplace(ino, Content::clean(util::SecretBuffer(kHintText.data(), kHintText.size()), 0));
    } else if (is_local(*kind)) {
      // A local file has no backend bytes to fetch, so missing content simply means an empty file.
      if (!held) data_.contents.emplace(ino, Content::clean({}, 0));
    }
  }
  if (auto* f = as_file(*kind); f && !held && !(write && truncate)) {
    std::lock_guard lock(data_mutex_);
    held = data_.restore_kept(ino, f->id, f->version);
  }
  if (auto* f = as_file(*kind); f && !held) {
    util::SecretBuffer bytes;
    if (!(write && truncate)) {
      auto r = backend_->read_file(f->id);
      if (!r) return std::unexpected(Fault::Io);
      bytes = std::move(*r);
    }
    // The edit starts from the version this node names, not from whatever the row says when
    // the commit comes (a sync may have moved it on meanwhile).
    std::lock_guard lock(data_mutex_);
    // The lock was free during the read, so another call may have put content here and even edited
    // it. That content wins and the bytes just read are dropped.
    if (!data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(bytes), f->version));
  }
  // Checked again because the backend read may have taken long enough for alive_ to change.
  if (!alive_.load()) return std::unexpected(Fault::Denied);
  std::unique_lock lock(data_mutex_);
  auto c = data_.contents.find(ino);
  if (c == data_.contents.end()) return std::unexpected(Fault::NotFound);
  // The count keeps content in place while a handle needs it: a rebuild drops clean content
  // without a node only when opens is 0.
  c->second.opens += 1;
  bool fresh = false;
  if (write && truncate) {
    c->second.set_len(0);
    // Only the step from clean to dirty needs recording. A truncating open counts as an edit even
    // when the file was already empty.
    fresh = !c->second.dirty;
    c->second.dirty = true;
    c->second.last_write = steady_now();
    c->second.edits += 1;
  }
  Fh fh = data_.new_fh(ino);
  lock.unlock();
  if (fresh) record_unsaved();
  return fh;
}

Coded<ReadSlice> DriveCore::read(Fh fh, std::uint64_t offset, std::uint32_t size) {
  if (auto f = begin()) return std::unexpected(*f);
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return std::unexpected(Fault::Io);
  auto c = data_.contents.find(h->second);
  if (c == data_.contents.end()) return std::unexpected(Fault::Io);
  std::uint64_t len = c->second.len();
  // Both ends are clamped to the length. With 100 bytes held, offset 90 and size 20 give 90 to
  // 100, so 10 bytes; offset 150 gives 100 to 100, an empty slice and not an error.
  std::uint64_t from = std::min(offset, len);
  std::uint64_t to = std::min(offset + std::uint64_t(size), len);
  // If offset plus size wraps past 64 bits, the sum is small and `to` could fall below `from`; the
  // read then runs to the end of the content instead.
  if (offset + std::uint64_t(size) < offset) to = len;
  return ReadSlice{c->second.data, std::size_t(from), std::size_t(to - from)};
}

Coded<std::uint32_t> DriveCore::write(Fh fh, std::uint64_t offset, Bytes bytes) {
  if (auto f = begin()) return std::unexpected(*f);
  std::uint64_t end = offset + bytes.size();
  // The first test catches a sum that wrapped, which would otherwise pass as a small file size.
  if (end < offset || end > kMaxFileSize) return std::unexpected(Fault::TooBig);
  // Taken before data_mutex_, so the quota lock and the data lock are not held together here.
  std::optional<Space> quota = quota_snapshot();
  std::unique_lock lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return std::unexpected(Fault::Io);
  Ino ino = h->second;
  // A rebuild lists a clean but open file as an orphan when its node is gone. The first write
  // makes it worth keeping, so it is revived at its last parent and name, before the node is
  // looked up for the checks below. Parent and name are copied out first because the erase ends
  // the entry's life.
  if (auto o = data_.orphans.find(ino); o != data_.orphans.end()) {
    auto [parent, name] = o->second;
    data_.orphans.erase(o);
    data_.revive(ino, parent, name);
  }
  const Node* n = data_.tree.get(ino);
  if (n && is_hint(n->kind)) return std::unexpected(Fault::Denied);
  // `refuse` fails the write; `drop` also empties what the file already holds.
  bool refuse = false, drop = false;
  if (quota) {
    bool ro = quota->read_only;
    // Use above the limit counts as no free space; a plain subtraction would wrap to a huge
    // number. Limit 100 with 70 used leaves 30, with 120 used leaves 0.
    std::uint64_t free = quota->used > quota->limit ? 0 : quota->limit - quota->used;
    if (n && is_local(n->kind)) {
      bool scratch = is_scratch_name(n->name);
      if (ro) {
        refuse = true;
        drop = !scratch;
      } else if (!(end <= free || scratch)) {
        refuse = true;
        drop = true;
      }
    } else if (ro) {
      // A stored file is refused only when the space is read-only; its size is not weighed against
      // the free space here.
      refuse = true;
    }
  }
  auto c = data_.contents.find(ino);
  if (refuse) {
    // The content is left empty and clean, so a partly written file does not stay behind as an
    // unsaved edit.
    if (drop && c != data_.contents.end()) {
      c->second.data = std::make_shared<util::SecretBuffer>();
      c->second.serial = Content::next_serial();
      c->second.dirty = false;
    }
    space_stale_.store(true);
    return std::unexpected(Fault::NoSpace);
  }
  if (c == data_.contents.end()) return std::unexpected(Fault::Io);
  Content& content = c->second;
  // The buffer must reach `end` before the copy: 10 bytes at offset 50 of a 20-byte file need it
  // grown to 60.
  if (end > content.len()) content.set_len(end);
  util::SecretBuffer& b = content.exclusive();
  // An empty input may carry a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!bytes.empty()) std::memcpy(b.data() + offset, bytes.data(), bytes.size());
  const bool fresh = !content.dirty;
  content.dirty = true;
  content.edits += 1;
  content.last_write = steady_now();
  lock.unlock();
  if (fresh) record_unsaved();  // on record before the write is answered
  return std::uint32_t(bytes.size());
}

// Works without a handle, so it may have to load the content itself, in the same order as open.
// Size 0 needs no old bytes and skips both the kept copy and the backend.
Coded<Attr> DriveCore::set_size(Ino ino, std::uint64_t size) {
  if (auto f = begin()) return std::unexpected(*f);
  if (size > kMaxFileSize) return std::unexpected(Fault::TooBig);
  std::optional<NodeKind> kind;
  bool held;
  {
    std::lock_guard lock(data_mutex_);
    if (data_.tree.is_read_only(ino)) return std::unexpected(Fault::Denied);
    kind = data_.kind(ino);
    held = data_.contents.contains(ino);
  }
  if (!kind) return std::unexpected(Fault::NotFound);
  if (is_folder(*kind)) return std::unexpected(Fault::IsDir);
  if (is_hint(*kind)) return std::unexpected(Fault::Denied);
  if (auto* f = as_file(*kind); f && !held && size != 0) {
    std::lock_guard lock(data_mutex_);
    held = data_.restore_kept(ino, f->id, f->version);
  }
  if (auto* f = as_file(*kind); f && !held) {
    util::SecretBuffer bytes;
    if (size != 0) {
      auto r = backend_->read_file(f->id);
      if (!r) return std::unexpected(Fault::Io);
      bytes = std::move(*r);
    }
    // The edit starts from the version this node names, not from whatever the row says when
    // the commit comes (a sync may have moved it on meanwhile).
    std::lock_guard lock(data_mutex_);
    if (!data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(bytes), f->version));
  }
  std::unique_lock lock(data_mutex_);
  auto c = data_.contents.find(ino);
  // Reached without content by a local file that never had any, for instance; it starts empty and
  // is then sized.
  if (c == data_.contents.end()) c = data_.contents.emplace(ino, Content::clean({}, 0)).first;
  c->second.set_len(size);
  const bool fresh = !c->second.dirty;
  c->second.dirty = true;
  c->second.last_write = steady_now();
  c->second.edits += 1;
  auto a = data_.attr(ino);
  lock.unlock();
  if (fresh) record_unsaved();
  if (!a) return std::unexpected(Fault::NotFound);
  return *a;
}

// An unknown handle is ignored, so releasing the same one twice does not lower the open count
// twice.
void DriveCore::release(Fh fh) {
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return;
  Ino ino = h->second;
  data_.handles.erase(h);
  data_.owners.erase(fh);
  if (auto c = data_.contents.find(ino); c != data_.contents.end()) {
    if (c->second.opens > 0) c->second.opens -= 1;
    if (c->second.dirty) c->second.last_write = steady_now();
    // An orphan entry serves only a later write through an open handle, so the last close ends it.
    if (c->second.opens == 0) data_.orphans.erase(ino);
  }
  data_.drop_if_idle(ino);
}

// Two outcomes: the name belongs to a stored file that was renamed aside, and the new file takes
// over its id, or the file is new and lives in memory as a local node.
Coded<std::tuple<Ino, Fh, Attr>> DriveCore::create(Ino parent, std::string_view name_view) {
  if (auto f = begin()) return std::unexpected(*f);
  std::string name(name_view);
  if (is_trash_name(name)) return std::unexpected(Fault::Denied);
  // Only read-only space stops a create; the amount of free space is weighed by write, when there
  // are bytes to count.
  if (auto q = quota_snapshot(); q && q->read_only) return std::unexpected(Fault::NoSpace);
  std::unique_lock lock(data_mutex_);
  const Node* p = data_.tree.get(parent);
  if (!p) return std::unexpected(Fault::NotFound);
  auto* pf = as_folder(p->kind);
  if (!pf) return std::unexpected(Fault::NotDir);
  if (!pf->id) {
    if (first_refusal_of(name)) backend_->top_level_refused(name);
    return std::unexpected(Fault::Denied);
  }
  if (data_.tree.is_read_only(parent)) {
    if (first_refusal_of(name)) backend_->view_only_refused(name);
    return std::unexpected(Fault::Denied);
  }
  // A locked folder still takes scratch names, so programs can keep their temporary files there.
  if (data_.tree.is_locked(parent) && !is_scratch_name(name)) return std::unexpected(Fault::Denied);
  if (data_.tree.lookup(parent, name)) return std::unexpected(Fault::Exists);
  WallTime now = wall_now();
  // Saving by renaming the old file aside leads here. If report.txt was renamed to a scratch name
  // and is now created again, the new inode adopts the stored id and version, so the edit goes to
  // the same stored file. The old bytes are read first, as the scratch-named file loses that id
  // and needs its own copy.
  if (auto sh = data_.shadow_for(parent, name)) {
    auto kind = data_.kind(*sh);
    if (kind && as_file(*kind)) {
      FileKind fk = *as_file(*kind);
      lock.unlock();
      auto r = backend_->read_file(fk.id);
      if (!r) return std::unexpected(Fault::Io);
      lock.lock();
      data_.demote_shadow(*sh, std::move(*r));
      Ino ino = data_.inodes.allocate();
      data_.tree.insert(ino, Node{name, {}, LocalKind{}, now, parent, 0});
      data_.adopt(ino, fk.id, fk.version, false, 0);
      data_.contents[ino].opens = 1;
      Fh fh = data_.new_fh(ino);
      auto a = data_.attr(ino);
      lock.unlock();
      record_unsaved();
      return std::tuple{ino, fh, a.value_or(Attr{now, 0, 0600, true})};
    }
  }
  Ino ino = data_.inodes.allocate();
  // A rebuild makes the tree anew from backend rows and puts local nodes back from this table;
  // without the entry the file would vanish from the tree.
  data_.locals[ino] = LocalNode{name, parent, now};
  data_.tree.insert(ino, Node{name, {}, LocalKind{}, now, parent, 0});
  Content c = Content::clean({}, 0);
  c.opens = 1;
  // Dirty from the start, so an empty file that is never written to still counts as unsaved.
  c.dirty = true;
  c.edits = 1;
  c.last_write = steady_now();
  data_.contents.insert_or_assign(ino, std::move(c));
  Fh fh = data_.new_fh(ino);
  Attr a = *data_.attr(ino);
  lock.unlock();
  record_unsaved();
  return std::tuple{ino, fh, a};
}

// The backend creates the folder first and the node is added with the id it returns, so no folder
// exists in memory alone.
Coded<std::pair<Ino, Attr>> DriveCore::mkdir(Ino parent, std::string_view name_view) {
  if (auto f = begin()) return std::unexpected(*f);
  std::string name(name_view);
  if (is_trash_name(name)) return std::unexpected(Fault::Denied);
  std::string parent_id;
  {
    std::lock_guard lock(data_mutex_);
    const Node* p = data_.tree.get(parent);
    if (!p) return std::unexpected(Fault::NotFound);
    auto* pf = as_folder(p->kind);
    if (!pf) return std::unexpected(Fault::NotDir);
    if (data_.tree.is_locked(parent)) return std::unexpected(Fault::Denied);
    if (data_.tree.is_read_only(parent)) {
      if (first_refusal_of(name)) backend_->view_only_refused(name);
      return std::unexpected(Fault::Denied);
    }
    if (data_.tree.lookup(parent, name)) return std::unexpected(Fault::Exists);
    if (!pf->id) {
      if (first_refusal_of(name)) backend_->top_level_refused(name);
      return std::unexpected(Fault::Denied);
    }
    parent_id = *pf->id;
  }
  auto r = backend_->create_folder(parent_id, name);
  if (!r) return std::unexpected(r.error());
  std::lock_guard lock(data_mutex_);
  // Rebuilds use the same "d:" key for folders, so this one keeps its inode when its row is read
  // back.
  Ino ino = data_.inodes.get("d:" + *r);
  data_.tree.insert(ino, Node{name, {}, FolderKind{*r}, wall_now(), parent, 0});
  return std::pair{ino, *data_.attr(ino)};
}

Status DriveCore::rmdir(Ino parent, std::string_view name) {
  if (auto f = begin()) return f;
  Ino child;
  std::string id;
  {
    std::lock_guard lock(data_mutex_);
    auto c = data_.tree.lookup(parent, name);
    if (!c) return Fault::NotFound;
    child = *c;
    if (data_.tree.is_locked(child)) return Fault::Denied;
    if (data_.tree.is_read_only(child)) return Fault::Denied;
    auto fid = data_.tree.folder_id(child);
    if (!fid) return Fault::NotDir;
    id = *fid;
    for (Ino k : data_.tree.get(child)->children) {
      const Node* kn = data_.tree.get(k);
      if (!kn) continue;
      // Local scratch files do not make a folder count as full; they go with it. A single other
      // child stops the removal.
      if (!(is_local(kn->kind) && is_scratch_name(kn->name))) return Fault::NotEmpty;
    }
  }
  // The tree changes only after the backend has agreed, so a failure leaves the folder as it was.
  if (auto f = backend_->trash_folder(id)) return f;
  std::lock_guard lock(data_mutex_);
  // Looked up again because the tree may have been rebuilt while the lock was free.
  if (const Node* n = data_.tree.get(child)) {
    for (Ino k : n->children) {
      data_.locals.erase(k);
      data_.contents.erase(k);
    }
  }
  data_.tree.remove(child);
  return std::nullopt;
}

Status DriveCore::unlink(Ino parent, std::string_view name) {
  if (auto f = begin()) return f;
  Ino child;
  std::string id;
  {
    std::lock_guard lock(data_mutex_);
    auto c = data_.tree.lookup(parent, name);
    if (!c) return Fault::NotFound;
    child = *c;
    if (data_.tree.is_read_only(child)) return Fault::Denied;
    const NodeKind& k = data_.tree.get(child)->kind;
    // In a locked folder stored files stay, but local ones may still be removed.
    if (data_.tree.is_locked(parent) && as_file(k)) return Fault::Denied;
    if (is_folder(k)) return Fault::IsDir;
    if (is_hint(k)) return Fault::Denied;
    if (is_local(k)) {
      data_.locals.erase(child);
      data_.tree.remove(child);
      auto it = data_.contents.find(child);
      // With a handle still open the content stays, so reads through it go on working after the
      // name is gone.
      if (it != data_.contents.end() && it->second.opens == 0) data_.contents.erase(it);
      return std::nullopt;
    }
    id = as_file(k)->id;
  }
  if (auto f = remove_stored(child, id)) return f;
  backend_->request_sync();
  return std::nullopt;
}

Status DriveCore::remove_stored(Ino ino, const std::string& id) {
  // A "local:" id stands for an upload still waiting, which is cancelled; other ids are moved to
  // the trash.
  Done r = is_local_id(id) ? backend_->cancel_upload(id) : backend_->trash_file(id);
  if (r) return Fault::Io;
  std::lock_guard lock(data_mutex_);
  data_.shadows.erase(ino);
  data_.tree.remove(ino);
  auto it = data_.contents.find(ino);
  if (it != data_.contents.end() && it->second.opens == 0) data_.contents.erase(it);
  return std::nullopt;
}

std::optional<Space> DriveCore::quota_snapshot() {
  std::lock_guard lock(quota_mutex_);
  return quota_;
}

std::optional<Space> DriveCore::space() { return quota_snapshot(); }

// The first number adds up file sizes only; the second counts all nodes, folders included.
std::pair<std::uint64_t, std::uint64_t> DriveCore::usage() {
  std::lock_guard lock(data_mutex_);
  std::uint64_t total = 0;
  for (auto& [ino, n] : data_.tree.nodes) {
    if (auto a = data_.attr(ino); a && a->is_file) total += a->size;
  }
  return {total, data_.tree.nodes.size()};
}

std::chrono::nanoseconds DriveCore::idle_for(Steady now) {
  std::lock_guard lock(activity_mutex_);
  // Activity may be stamped after the caller took `now`; that counts as zero idle time, not a
  // negative one.
  if (last_activity_ > now) return std::chrono::nanoseconds{0};
  return now - last_activity_;
}

bool DriveCore::is_read_only(Ino ino) {
  std::lock_guard lock(data_mutex_);
  return data_.tree.is_read_only(ino);
}

// Keeps repeated refusals of one name from being reported each time. Only the latest name is
// remembered, and its time moves on with every call: tries at 0, 8 and 16 seconds report once, as
// each gap is under 10. Names A, B, A in quick succession report three times.
bool DriveCore::first_refusal_of(const std::string& name) {
  if (is_scratch_name(name)) return false;
  Steady now = steady_now();
  std::lock_guard lock(refusal_mutex_);
  bool report = !(last_refusal_ && last_refusal_->first == name && whole_seconds(last_refusal_->second, now) < 10);
  last_refusal_ = std::pair{name, now};
  return report;
}

}  // namespace drive::core
