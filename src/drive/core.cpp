#include "drive/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <map>
#include <set>

#include "drive/guarded_backend.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace drive::core {

using namespace drive::tree;

std::atomic<std::uint64_t> NEXT_FH{0};

namespace {

Steady steady_now() { return util::clock().steady_now(); }
WallTime wall_now() { return util::clock().now(); }

// Whole seconds from `from` to `to`, 0 when `from` is later.
std::int64_t whole_seconds(Steady from, Steady to) {
  if (from > to) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

bool is_local_id(std::string_view id) { return id.starts_with("local:"); }

const FileKind* as_file(const NodeKind& k) { return std::get_if<FileKind>(&k); }
bool is_local(const NodeKind& k) { return std::holds_alternative<LocalKind>(k); }
bool is_hint(const NodeKind& k) { return std::holds_alternative<HintKind>(k); }
const FolderKind* as_folder(const NodeKind& k) { return std::get_if<FolderKind>(&k); }
bool folder_with_id(const NodeKind& k) {
  auto* f = as_folder(k);
  return f && f->id.has_value();
}

}  // namespace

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
  return EIO;
}

bool is_trash_name(std::string_view name) { return name == ".Trash" || name.starts_with(".Trash-"); }

// ---- Content ----

Content Content::clean(util::SecretBuffer bytes, std::int64_t base) {
  Content c;
  c.data = std::make_shared<util::SecretBuffer>(std::move(bytes));
  c.last_write = steady_now();
  c.base = base;
  return c;
}

util::SecretBuffer& Content::exclusive() {
  if (data.use_count() > 1) data = std::make_shared<util::SecretBuffer>(data->clone());
  return *data;
}

namespace {

// Large buffers ask for transparent huge pages before they are first touched: a file of
// hundreds of MiB then costs a few hundred page faults instead of tens of thousands.
void advise_huge_pages(std::uint8_t* data, std::size_t capacity) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (!data || capacity < 2 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + capacity) & ~(kHuge - 1);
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
  if (length > data->capacity()) {
    // Grow into a fresh buffer of at least twice the length; the old one is wiped when its
    // last holder (this content, or a commit's snapshot) lets go.
    auto fresh = std::make_shared<util::SecretBuffer>(reserved_buffer(std::max(length, 2 * data->size())));
    fresh->append(data->data(), data->size());
    data = std::move(fresh);
  } else {
    exclusive();
  }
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

void Data::drop_if_idle(Ino ino) {
  auto it = contents.find(ino);
  if (it == contents.end()) return;
  if (it->second.opens > 0 || it->second.dirty || locals.contains(ino)) return;
  std::uint64_t len = it->second.len();
  contents.erase(it);
  if (Node* n = tree.get_mut(ino)) n->size = len;
}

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
  c->second.edits += 1;
}

std::pair<bool, std::int64_t> Data::evict(Ino ino) {
  tree.remove(ino);
  locals.erase(ino);
  shadows.erase(ino);
  auto it = contents.find(ino);
  if (it == contents.end()) return {false, 0};
  std::pair<bool, std::int64_t> out = it->second.dirty ? std::pair{true, it->second.base} : std::pair{false, std::int64_t{0}};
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

void Data::demote_shadow(Ino ino, util::SecretBuffer bytes) {
  auto it = shadows.find(ino);
  if (it == shadows.end()) return;  // `bytes` is wiped as it goes
  Shadow s = std::move(it->second);
  shadows.erase(it);
  if (Node* n = tree.get_mut(ino)) n->kind = LocalKind{};
  locals[ino] = LocalNode{s.name, s.parent, wall_now()};
  std::uint32_t opens = 0;
  if (auto c = contents.find(ino); c != contents.end()) opens = c->second.opens;
  Content fresh = Content::clean(std::move(bytes), 0);
  fresh.opens = opens;
  contents.insert_or_assign(ino, std::move(fresh));
}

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

void Data::revive(Ino ino, Ino parent, const std::string& name) {
  std::optional<Ino> target;
  if (const Node* p = tree.get(parent); p && folder_with_id(p->kind))
    target = parent;
  else
    target = home_dir();
  if (!target) return;
  std::string final_name = name;
  if (tree.lookup(*target, final_name)) {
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

// ---- Core: creation, rebuild, saving ----

DriveCore::DriveCore(std::unique_ptr<Backend> backend)
    : backend_(std::make_unique<GuardedBackend>(std::move(backend))), last_activity_(steady_now()) {}

Status DriveCore::begin() {
  if (!alive_.load()) return Fault::Denied;
  std::lock_guard lock(activity_mutex_);
  last_activity_ = steady_now();
  return std::nullopt;
}

Done DriveCore::rebuild_with(std::optional<std::string> stamp) {
  bool loaded;
  {
    std::lock_guard lock(data_mutex_);
    loaded = data_.loaded;
  }
  std::optional<SavedInodes> saved;
  if (!loaded) {
    auto r = backend_->load_inodes();
    if (!r) return r.error();
    saved = std::move(*r);
  }
  auto inputs = backend_->load_inputs();
  if (!inputs) return inputs.error();
  auto promotions = backend_->take_promotions();
  auto uploads = backend_->take_uploads();
  auto pending = backend_->pending_file_ids();

  {
    std::lock_guard lock(data_mutex_);
    Data& d = data_;
    Inodes& t = d.inodes;
    if (saved && !d.loaded) {
      t = Inodes::from_saved(*saved);
      d.loaded = true;
    }
    if (promotions) {
      for (auto& [local, service] : *promotions) {
        if (auto it = t.map.find("f:" + local); it != t.map.end()) {
          Ino n = it->second;
          t.map.erase(it);
          t.map["f:" + service] = n;
          t.dirty = true;
        }
        if (auto it = t.uploading.find(local); it != t.uploading.end()) {
          Ino n = it->second;
          t.uploading.erase(it);
          t.uploading[service] = n;
          t.dirty = true;
        }
      }
    }
    if (uploads) {
      for (auto& [id, version] : *uploads) {
        if (auto it = t.uploading.find(id); it != t.uploading.end()) {
          t.disk[it->second] = version;
          t.uploading.erase(it);
          t.dirty = true;
        }
      }
    }
    if (pending) {
      std::size_t before = t.uploading.size();
      std::erase_if(t.uploading, [&](auto& e) { return !pending->contains(e.first); });
      if (t.uploading.size() != before) t.dirty = true;
    }
    // Forget what the inputs no longer hold.
    std::unordered_set<std::string> live{"hint"};
    for (auto& f : inputs->folders) live.insert("d:" + f.id);
    for (auto& f : inputs->files) live.insert("f:" + f.id);
    std::size_t sizes = t.map.size() + t.disk.size() + t.uploading.size();
    std::erase_if(t.map, [&](auto& e) { return !live.contains(e.first); });
    std::unordered_set<Ino> mapped;
    for (auto& [k, v] : t.map) mapped.insert(v);
    std::erase_if(t.disk, [&](auto& e) { return !mapped.contains(e.first); });
    std::erase_if(t.uploading, [&](auto& e) { return !live.contains("f:" + e.first); });
    if (t.map.size() + t.disk.size() + t.uploading.size() != sizes) t.dirty = true;

    struct Kept {
      Ino ino, parent;
      std::string name;
    };
    std::vector<Kept> kept;
    for (auto& [ino, c] : d.contents) {
      if (!c.dirty && c.opens == 0) continue;
      const Node* n = d.tree.get(ino);
      if (n && as_file(n->kind)) kept.push_back({ino, n->parent, n->name});
    }

    d.tree = build_tree(inputs->folders, inputs->files, inputs->selection, t);

    for (auto it = d.shadows.begin(); it != d.shadows.end();) {
      if (d.tree.get(it->first) && d.tree.get(it->second.parent)) {
        d.tree.reparent(it->first, it->second.parent, it->second.name);
        ++it;
      } else {
        it = d.shadows.erase(it);
      }
    }
    for (auto it = d.locals.begin(); it != d.locals.end();) {
      const Node* p = d.tree.get(it->second.parent);
      if (p && is_folder(p->kind)) {
        std::uint64_t size = 0;
        if (auto c = d.contents.find(it->first); c != d.contents.end()) size = c->second.len();
        d.tree.insert(it->first, Node{it->second.name, {}, LocalKind{}, it->second.created, it->second.parent, size});
        ++it;
      } else {
        it = d.locals.erase(it);
      }
    }
    std::erase_if(d.contents, [&](auto& e) { return !e.second.dirty && e.second.opens == 0 && !d.tree.get(e.first); });
    for (auto& k : kept) {
      if (d.tree.get(k.ino)) continue;
      auto c = d.contents.find(k.ino);
      if (c == d.contents.end()) continue;
      if (c->second.dirty)
        d.revive(k.ino, k.parent, k.name);
      else
        d.orphans.insert_or_assign(k.ino, std::pair{k.parent, k.name});
    }
    for (Ino ino : t.awaiting_first_version()) {
      const Node* n = d.tree.get(ino);
      if (!n) continue;
      auto* f = as_file(n->kind);
      if (f && f->version > 0 && !is_local_id(f->id)) {
        t.disk[ino] = 1;
        t.dirty = true;
      }
    }
  }
  save_inodes();
  {
    std::lock_guard lock(stamp_mutex_);
    stamp_ = std::move(stamp);
  }
  return std::nullopt;
}

Text<bool> DriveCore::rebuild_if_changed() {
  auto stamp = backend_->change_stamp();
  if (!stamp) return std::unexpected(stamp.error());
  {
    std::lock_guard lock(stamp_mutex_);
    if (stamp_ && *stamp_ == *stamp) return false;
  }
  if (auto e = rebuild_with(*stamp)) return std::unexpected(*e);
  return true;
}

void DriveCore::save_inodes() {
  std::lock_guard save(save_lock_);
  SavedInodes snap;
  {
    std::lock_guard lock(data_mutex_);
    if (!data_.loaded || !data_.inodes.dirty) return;
    snap = data_.inodes.snapshot_for_save();
    data_.inodes.reserved = snap.next;
    data_.inodes.dirty = false;
  }
  if (backend_->save_inodes(snap)) {
    std::lock_guard lock(data_mutex_);
    data_.inodes.dirty = true;
  }
}

// ---- File-system operations ----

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
    if (!cn) continue;
    out.push_back({c, is_folder(cn->kind), cn->name});
  }
  return out;
}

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
      if (!held) data_.contents.emplace(ino, Content::clean(util::SecretBuffer(kHintText.data(), kHintText.size()), 0));
    } else if (is_local(*kind)) {
      if (!held) data_.contents.emplace(ino, Content::clean({}, 0));
    }
  }
  if (auto* f = as_file(*kind); f && !held) {
    util::SecretBuffer bytes;
    if (!(write && truncate)) {
      auto r = backend_->read_file(f->id);
      if (!r) return std::unexpected(Fault::Io);
      bytes = std::move(*r);
    }
    std::lock_guard lock(data_mutex_);
    if (!data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(bytes), 0));
  }
  if (!alive_.load()) return std::unexpected(Fault::Denied);
  std::lock_guard lock(data_mutex_);
  auto c = data_.contents.find(ino);
  if (c == data_.contents.end()) return std::unexpected(Fault::NotFound);
  c->second.opens += 1;
  if (write && truncate) {
    c->second.set_len(0);
    c->second.dirty = true;
    c->second.last_write = steady_now();
    c->second.edits += 1;
  }
  return data_.new_fh(ino);
}

Coded<ReadSlice> DriveCore::read(Fh fh, std::uint64_t offset, std::uint32_t size) {
  if (auto f = begin()) return std::unexpected(*f);
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return std::unexpected(Fault::Io);
  auto c = data_.contents.find(h->second);
  if (c == data_.contents.end()) return std::unexpected(Fault::Io);
  std::uint64_t len = c->second.len();
  std::uint64_t from = std::min(offset, len);
  std::uint64_t to = std::min(offset + std::uint64_t(size), len);
  if (offset + std::uint64_t(size) < offset) to = len;
  return ReadSlice{c->second.data, std::size_t(from), std::size_t(to - from)};
}

Coded<std::uint32_t> DriveCore::write(Fh fh, std::uint64_t offset, Bytes bytes) {
  if (auto f = begin()) return std::unexpected(*f);
  std::uint64_t end = offset + bytes.size();
  if (end < offset || end > kMaxFileSize) return std::unexpected(Fault::TooBig);
  std::optional<Space> quota = quota_snapshot();
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return std::unexpected(Fault::Io);
  Ino ino = h->second;
  if (auto o = data_.orphans.find(ino); o != data_.orphans.end()) {
    auto [parent, name] = o->second;
    data_.orphans.erase(o);
    data_.revive(ino, parent, name);
  }
  const Node* n = data_.tree.get(ino);
  if (n && is_hint(n->kind)) return std::unexpected(Fault::Denied);
  bool refuse = false, drop = false;
  if (quota) {
    bool ro = quota->read_only;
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
      refuse = true;
    }
  }
  auto c = data_.contents.find(ino);
  if (refuse) {
    if (drop && c != data_.contents.end()) {
      c->second.data = std::make_shared<util::SecretBuffer>();
      c->second.dirty = false;
    }
    space_stale_.store(true);
    return std::unexpected(Fault::NoSpace);
  }
  if (c == data_.contents.end()) return std::unexpected(Fault::Io);
  Content& content = c->second;
  if (end > content.len()) content.set_len(end);
  util::SecretBuffer& b = content.exclusive();
  if (!bytes.empty()) std::memcpy(b.data() + offset, bytes.data(), bytes.size());
  content.dirty = true;
  content.edits += 1;
  content.last_write = steady_now();
  return std::uint32_t(bytes.size());
}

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
  if (auto* f = as_file(*kind); f && !held) {
    util::SecretBuffer bytes;
    if (size != 0) {
      auto r = backend_->read_file(f->id);
      if (!r) return std::unexpected(Fault::Io);
      bytes = std::move(*r);
    }
    std::lock_guard lock(data_mutex_);
    if (!data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(bytes), 0));
  }
  std::lock_guard lock(data_mutex_);
  auto c = data_.contents.find(ino);
  if (c == data_.contents.end()) c = data_.contents.emplace(ino, Content::clean({}, 0)).first;
  c->second.set_len(size);
  c->second.dirty = true;
  c->second.last_write = steady_now();
  c->second.edits += 1;
  auto a = data_.attr(ino);
  if (!a) return std::unexpected(Fault::NotFound);
  return *a;
}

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
    if (c->second.opens == 0) data_.orphans.erase(ino);
  }
  data_.drop_if_idle(ino);
}

Coded<std::tuple<Ino, Fh, Attr>> DriveCore::create(Ino parent, std::string_view name_view) {
  if (auto f = begin()) return std::unexpected(*f);
  std::string name(name_view);
  if (is_trash_name(name)) return std::unexpected(Fault::Denied);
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
  if (data_.tree.is_locked(parent) && !is_scratch_name(name)) return std::unexpected(Fault::Denied);
  if (data_.tree.lookup(parent, name)) return std::unexpected(Fault::Exists);
  WallTime now = wall_now();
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
      return std::tuple{ino, fh, a.value_or(Attr{now, 0, 0600, true})};
    }
  }
  Ino ino = data_.inodes.allocate();
  data_.locals[ino] = LocalNode{name, parent, now};
  data_.tree.insert(ino, Node{name, {}, LocalKind{}, now, parent, 0});
  Content c = Content::clean({}, 0);
  c.opens = 1;
  c.dirty = true;
  c.edits = 1;
  c.last_write = steady_now();
  data_.contents.insert_or_assign(ino, std::move(c));
  Fh fh = data_.new_fh(ino);
  return std::tuple{ino, fh, *data_.attr(ino)};
}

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
      if (!(is_local(kn->kind) && is_scratch_name(kn->name))) return Fault::NotEmpty;
    }
  }
  if (auto f = backend_->trash_folder(id)) return f;
  std::lock_guard lock(data_mutex_);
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
    if (data_.tree.is_locked(parent) && as_file(k)) return Fault::Denied;
    if (is_folder(k)) return Fault::IsDir;
    if (is_hint(k)) return Fault::Denied;
    if (is_local(k)) {
      data_.locals.erase(child);
      data_.tree.remove(child);
      auto it = data_.contents.find(child);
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
  if (last_activity_ > now) return std::chrono::nanoseconds{0};
  return now - last_activity_;
}

bool DriveCore::is_read_only(Ino ino) {
  std::lock_guard lock(data_mutex_);
  return data_.tree.is_read_only(ino);
}

bool DriveCore::first_refusal_of(const std::string& name) {
  if (is_scratch_name(name)) return false;
  Steady now = steady_now();
  std::lock_guard lock(refusal_mutex_);
  bool report = !(last_refusal_ && last_refusal_->first == name && whole_seconds(last_refusal_->second, now) < 10);
  last_refusal_ = std::pair{name, now};
  return report;
}

// ---- Renames ----

Status DriveCore::rename(Ino parent, std::string_view name_view, Ino new_parent, std::string_view new_name_view,
                         bool no_replace) {
  if (auto f = begin()) return f;
  std::string name(name_view), new_name(new_name_view);
  if (is_trash_name(new_name)) return Fault::Denied;
  Ino source;
  std::optional<Ino> target;
  std::optional<NodeKind> target_kind, source_kind;
  {
    std::lock_guard lock(data_mutex_);
    auto s = data_.tree.lookup(parent, name);
    if (!s) return Fault::NotFound;
    source = *s;
    const Node* np = data_.tree.get(new_parent);
    if (!np || !is_folder(np->kind)) return Fault::NotDir;
    target = data_.tree.lookup(new_parent, new_name);
    if (data_.tree.is_read_only(source) || data_.tree.is_read_only(new_parent) ||
        (target && data_.tree.is_read_only(*target)))
      return Fault::Denied;
    if (target) target_kind = data_.kind(*target);
    source_kind = data_.kind(source);
    if (!source_kind) return Fault::NotFound;
  }
  if (target && *target == source) return std::nullopt;
  if (target && no_replace) return Fault::Exists;
  if (is_hint(*source_kind)) return Fault::Denied;
  if (auto* f = as_folder(*source_kind)) {
    if (!f->id) return Fault::Denied;
    return rename_folder(source, *f->id, parent, new_parent, name, new_name, target.has_value());
  }
  if (auto* f = as_file(*source_kind))
    return rename_stored(source, f->id, parent, name, new_parent, new_name, target, target_kind);
  return rename_local(source, new_parent, new_name, target, target_kind);
}

Status DriveCore::rename_folder(Ino ino, const std::string& id, Ino parent, Ino new_parent, const std::string& name,
                                const std::string& new_name, bool has_target) {
  std::optional<std::string> old_pid, new_pid;
  {
    std::lock_guard lock(data_mutex_);
    if (data_.tree.is_locked(ino) || data_.tree.is_locked(new_parent)) return Fault::Denied;
    if (has_target) return Fault::Exists;
    old_pid = data_.tree.folder_id(parent);
    new_pid = data_.tree.folder_id(new_parent);
  }
  if (parent == new_parent) {
    if (auto f = backend_->rename_folder(id, new_name)) return f;
  } else {
    if (!old_pid || !new_pid) return Fault::Denied;
    if (new_name != name) {
      if (auto f = backend_->rename_folder(id, new_name)) return f;
    }
    if (auto f = backend_->move_folder(id, *new_pid)) return f;
  }
  std::lock_guard lock(data_mutex_);
  data_.tree.reparent(ino, new_parent, new_name);
  return std::nullopt;
}

void DriveCore::move_local(Data& d, Ino ino, Ino new_parent, const std::string& new_name) {
  if (auto it = d.locals.find(ino); it != d.locals.end()) {
    it->second.parent = new_parent;
    it->second.name = new_name;
  }
  d.tree.reparent(ino, new_parent, new_name);
  if (!is_scratch_name(new_name)) {
    auto c = d.contents.find(ino);
    if (c == d.contents.end()) c = d.contents.emplace(ino, Content::clean({}, 0)).first;
    c->second.dirty = true;
    c->second.last_write = steady_now();
    c->second.edits += 1;
  }
}

Status DriveCore::rename_local(Ino ino, Ino new_parent, const std::string& new_name, std::optional<Ino> target,
                               std::optional<NodeKind> target_kind) {
  if (target && target_kind) {
    if (is_folder(*target_kind)) return Fault::IsDir;
    if (is_hint(*target_kind)) return Fault::Denied;
    if (is_local(*target_kind)) {
      std::lock_guard lock(data_mutex_);
      data_.evict(*target);
      move_local(data_, ino, new_parent, new_name);
      return std::nullopt;
    }
    const FileKind t = *as_file(*target_kind);
    std::lock_guard lock(data_mutex_);
    auto [had, base] = data_.evict(*target);
    data_.tree.reparent(ino, new_parent, new_name);
    data_.adopt(ino, t.id, t.version, had, base);
    return std::nullopt;
  }
  std::optional<Ino> sh;
  std::optional<FileKind> shadow_file;
  {
    std::lock_guard lock(data_mutex_);
    const Node* np = data_.tree.get(new_parent);
    if (!np || !folder_with_id(np->kind)) return Fault::Denied;
    sh = data_.shadow_for(new_parent, new_name);
    if (sh) {
      if (auto k = data_.kind(*sh); k && as_file(*k)) shadow_file = *as_file(*k);
    }
    if (!shadow_file) {
      if (data_.tree.is_locked(new_parent) && !is_scratch_name(new_name)) return Fault::Denied;
      move_local(data_, ino, new_parent, new_name);
      return std::nullopt;
    }
  }
  auto r = backend_->read_file(shadow_file->id);
  if (!r) return Fault::Io;
  std::lock_guard lock(data_mutex_);
  data_.demote_shadow(*sh, std::move(*r));
  data_.tree.reparent(ino, new_parent, new_name);
  data_.adopt(ino, shadow_file->id, shadow_file->version, false, 0);
  return std::nullopt;
}

Status DriveCore::rename_stored(Ino ino, const std::string& id, Ino parent, const std::string& name, Ino new_parent,
                                const std::string& new_name, std::optional<Ino> target,
                                std::optional<NodeKind> target_kind) {
  if (target && target_kind) {
    if (is_folder(*target_kind)) return Fault::IsDir;
    if (is_hint(*target_kind)) return Fault::Denied;
    if (is_local(*target_kind)) {
      std::lock_guard lock(data_mutex_);
      data_.evict(*target);
      target.reset();
      target_kind.reset();
    }
  }
  if (target && target_kind) {
    const FileKind t = *as_file(*target_kind);
    bool held;
    {
      std::lock_guard lock(data_mutex_);
      if (data_.tree.is_locked(parent) || data_.tree.is_locked(new_parent)) return Fault::Denied;
      held = data_.contents.contains(ino);
    }
    std::optional<util::SecretBuffer> bytes;
    if (!held) {
      auto r = backend_->read_file(id);
      if (!r) return Fault::Io;
      bytes = std::move(*r);
    }
    Done gone = is_local_id(id) ? backend_->cancel_upload(id) : backend_->trash_file(id);
    if (gone) return Fault::Io;
    {
      std::lock_guard lock(data_mutex_);
      if (bytes && !data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(*bytes), t.version));
      auto [had, base] = data_.evict(*target);
      data_.tree.reparent(ino, new_parent, new_name);
      data_.adopt(ino, t.id, t.version, had, base);
    }
    backend_->request_sync();
    return std::nullopt;
  }

  Ino stored_parent = parent;
  std::string stored_name = name;
  std::optional<std::string> old_id, new_id;
  {
    std::lock_guard lock(data_mutex_);
    auto s = data_.shadows.find(ino);
    bool had_shadow = s != data_.shadows.end();
    if (had_shadow) {
      stored_parent = s->second.stored_parent;
      stored_name = s->second.stored_name;
    }
    if (is_scratch_name(new_name)) {
      data_.shadows.insert_or_assign(ino, Shadow{new_name, stored_name, new_parent, stored_parent});
      data_.tree.reparent(ino, new_parent, new_name);
      return std::nullopt;
    }
    if (had_shadow && new_parent == stored_parent && new_name == stored_name) {
      data_.shadows.erase(ino);
      data_.tree.reparent(ino, new_parent, new_name);
      return std::nullopt;
    }
    old_id = data_.tree.folder_id(stored_parent);
    new_id = data_.tree.folder_id(new_parent);
  }
  if (!new_id) return Fault::Denied;
  bool same_folder = old_id && *old_id == *new_id;
  if (!same_folder) {
    if ((old_id && *old_id == kSharedFilesId) || *new_id == kSharedFilesId) return Fault::Denied;
    if (is_local_id(id)) return Fault::Busy;
  }
  if (new_name != stored_name) {
    if (backend_->rename_file(id, new_name)) return Fault::Io;
  }
  std::optional<std::string> moved_to;
  std::optional<util::SecretBuffer> bytes;
  if (!same_folder) {
    auto r = backend_->move_file(id, *new_id);
    if (!r) return Fault::Io;
    moved_to = *r;
    if (moved_to) {
      bool held;
      {
        std::lock_guard lock(data_mutex_);
        held = data_.contents.contains(ino);
      }
      if (!held) {
        auto b = backend_->read_file(*moved_to);
        if (!b) return Fault::Io;
        bytes = std::move(*b);
      }
    }
  }
  {
    std::lock_guard lock(data_mutex_);
    data_.shadows.erase(ino);
    data_.tree.reparent(ino, new_parent, new_name);
    if (moved_to) {
      if (bytes && !data_.contents.contains(ino)) data_.contents.emplace(ino, Content::clean(std::move(*bytes), 0));
      data_.adopt(ino, *moved_to, 0, false, 0);
    }
  }
  backend_->request_sync();
  return std::nullopt;
}

// ---- Commit ----

namespace {

struct Job {
  bool is_new = false;
  std::string parent_or_id;  // parent folder id (new) or file id (replacement)
  std::string name;
  std::shared_ptr<util::SecretBuffer> snapshot;
  Ino ino = 0;
  std::uint64_t edits = 0;
  std::int64_t base = 0;
};

}  // namespace

std::size_t DriveCore::commit_due(Steady now, bool force) {
  std::lock_guard commit(commit_lock_);
  std::vector<Job> jobs;
  {
    std::lock_guard lock(data_mutex_);
    for (auto& [ino, c] : data_.contents) {
      if (!c.dirty || c.opens != 0) continue;
      if (!force && whole_seconds(c.last_write, now) < kQuietPeriod.count()) continue;
      const Node* n = data_.tree.get(ino);
      if (!n) continue;
      if (auto* f = as_file(n->kind)) {
        jobs.push_back(Job{false, f->id, {}, c.data, ino, c.edits, c.base});
      } else if (is_local(n->kind)) {
        if (is_scratch_name(n->name)) continue;
        auto pid = data_.tree.folder_id(n->parent);
        if (!pid) continue;
        jobs.push_back(Job{true, *pid, n->name, c.data, ino, c.edits, 0});
      }
    }
  }
  std::size_t count = 0;
  for (auto& job : jobs) {
    Bytes bytes = job.snapshot->span();
    if (job.is_new) {
      auto r = backend_->new_file(job.parent_or_id, job.name, bytes);
      if (!r) continue;
      backend_->note_queued(*r, job.name);
      {
        std::lock_guard lock(data_mutex_);
        Data& d = data_;
        d.locals.erase(job.ino);
        std::string key = "f:" + *r;
        if (auto it = d.inodes.map.find(key); it == d.inodes.map.end() || it->second != job.ino) {
          d.inodes.map[key] = job.ino;
          d.inodes.dirty = true;
        }
        if (auto it = d.inodes.disk.find(job.ino); it == d.inodes.disk.end() || it->second != 0) {
          d.inodes.disk[job.ino] = 0;
          d.inodes.dirty = true;
        }
        if (Node* n = d.tree.get_mut(job.ino)) n->kind = FileKind{*r, 0};
        if (auto c = d.contents.find(job.ino); c != d.contents.end() && c->second.edits == job.edits)
          c->second.dirty = false;
        d.drop_if_idle(job.ino);
      }
      save_inodes();
      ++count;
    } else {
      if (backend_->replace_file(job.parent_or_id, bytes, job.base)) continue;
      std::string name;
      {
        std::lock_guard lock(data_mutex_);
        Data& d = data_;
        if (!is_local_id(job.parent_or_id)) {
          if (auto it = d.inodes.uploading.find(job.parent_or_id); it == d.inodes.uploading.end() || it->second != job.ino) {
            d.inodes.uploading[job.parent_or_id] = job.ino;
            d.inodes.dirty = true;
          }
        }
        if (Node* n = d.tree.get_mut(job.ino)) {
          n->mtime = wall_now();
          name = n->name;
        }
        if (auto c = d.contents.find(job.ino); c != d.contents.end() && c->second.edits == job.edits)
          c->second.dirty = false;
        d.drop_if_idle(job.ino);
      }
      backend_->note_queued(job.parent_or_id, name);
      ++count;
    }
  }
  jobs.clear();
  save_inodes();
  if (count >= 1) {
    space_stale_.store(true);
    backend_->request_sync();
  }
  return count;
}

// ---- Open files, quota, shutdown ----

void DriveCore::note_owner(Fh fh, const std::string& program) {
  std::lock_guard lock(data_mutex_);
  auto h = data_.handles.find(fh);
  if (h == data_.handles.end()) return;
  data_.owners[fh] = program;
  data_.last_owners[h->second] = program;
}

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::vector<OpenFile> DriveCore::open_files() {
  std::lock_guard lock(data_mutex_);
  std::map<std::string, std::vector<std::string>> by_path;
  auto add = [&](const std::string& path, const std::string& program) {
    auto& list = by_path[path];
    if (!program.empty() && std::find(list.begin(), list.end(), program) == list.end()) list.push_back(program);
  };
  for (auto& [fh, ino] : data_.handles) {
    const Node* n = data_.tree.get(ino);
    if (!n || is_scratch_name(n->name) || !is_file_or_local(n->kind)) continue;
    auto o = data_.owners.find(fh);
    add(data_.tree.path(ino), o == data_.owners.end() ? std::string() : o->second);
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
        counts = l.name == ".~lock." + c->name + "#";
      } else if (l.name.starts_with("~$") && l.name.size() >= 3) {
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
      if (secs < 600 && !(early && secs >= 60)) return;
    }
    space_stale_.store(false);
    quota_fetched_ = now;
  }
  auto q = backend_->space();
  if (q) {
    std::lock_guard lock(quota_mutex_);
    quota_ = *q;
  }
}

void DriveCore::shut() {
  alive_.store(false);
  std::lock_guard lock(data_mutex_);
  data_.contents.clear();
  data_.handles.clear();
  data_.locals.clear();
  data_.shadows.clear();
  data_.owners.clear();
  data_.last_owners.clear();
}

Text<std::vector<std::string>> DriveCore::certain_files() {
  auto pending = backend_->pending_file_ids();
  if (!pending) return std::unexpected(pending.error());
  std::lock_guard lock(data_mutex_);
  std::vector<std::string> out;
  for (auto& [ino, n] : data_.tree.nodes) {
    auto* f = as_file(n.kind);
    if (f && pending->contains(f->id)) out.push_back(data_.tree.path(ino));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---- Open-file lists as JSON ----

std::string open_files_to_json(const std::vector<OpenFile>& files) {
  nlohmann::json a = nlohmann::json::array();
  for (auto& f : files) {
    nlohmann::json o = nlohmann::json::object();
    o["path"] = f.path;
    o["program"] = f.program;
    a.push_back(std::move(o));
  }
  // nlohmann writes object members sorted, which gives "path" before "program".
  return a.dump();
}

std::vector<OpenFile> open_files_from_json(std::string_view text) {
  nlohmann::json v = util::json::parse_unique(text);
  if (!v.is_array()) util::json::type_error(v, "a sequence");
  std::vector<OpenFile> out;
  for (auto& e : v) {
    if (e.is_array()) {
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
