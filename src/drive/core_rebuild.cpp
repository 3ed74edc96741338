#include "drive/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "drive/core_detail.h"

// Rebuilding the tree from the backend's rows and saving the inode table.

namespace drive::core {

using namespace detail;

Done DriveCore::rebuild_with(std::optional<std::string> stamp) {
  Done failed;
  while (!rebuild_once(failed)) {
  }
  if (failed) return failed;
  save_inodes();
  {
    // Overlapping rebuilds may keep their stamps out of order; each stamp was read before its
    // rows, and the tree is never older than those, so the worst is one needless rebuild.
    std::lock_guard lock(stamp_mutex_);
    stamp_ = std::move(stamp);
  }
  return std::nullopt;
}

bool DriveCore::rebuild_once(Done& failed) {
  bool loaded;
  std::uint64_t started;
  {
    std::lock_guard lock(data_mutex_);
    loaded = data_.loaded;
    started = ++data_.reads;
    // The store changed: bytes kept from closed files may be outdated, even at the same
    // version (a local edit), so none of them is reused after this.
    data_.expire_kept(steady_now(), true);
  }
  std::optional<SavedInodes> saved;
  if (!loaded) {
    auto r = backend_->load_inodes();
    if (!r) {
      failed = r.error();
      return true;
    }
    saved = std::move(*r);
  }
  auto inputs = backend_->load_inputs();
  if (!inputs) {
    failed = inputs.error();
    return true;
  }
  auto promotions = backend_->take_promotions();
  auto uploads = backend_->take_uploads();
  auto pending = backend_->pending_file_ids();

  {
    std::lock_guard lock(data_mutex_);
    Data& d = data_;
    Inodes& t = d.inodes;
    // Another rebuild whose reading ended after this one's began has applied its rows: they
    // may be newer than these, and applying these would take the tree back (a held file's
    // new id would lose its inode, a new file would go). What was taken from the backend
    // waits for the next read, which comes at once.
    const std::uint64_t ended = ++d.reads;
    if (started < d.applied_read) {
      if (promotions) d.held_promotions.insert(d.held_promotions.end(), promotions->begin(), promotions->end());
      if (uploads) d.held_uploads.insert(d.held_uploads.end(), uploads->begin(), uploads->end());
      return false;
    }
    d.applied_read = ended;
    if (saved && !d.loaded) {
      t = Inodes::from_saved(*saved);
      d.loaded = true;
    }
    // The rows are read before the promotions are taken: an upload that lands in between
    // leaves rows still naming the local id. Such a promotion waits for the rows, or the
    // file would change inode twice (and a program holding it open would lose it).
    std::vector<std::pair<std::string, std::string>> promoted = std::exchange(d.held_promotions, {});
    if (promotions) promoted.insert(promoted.end(), promotions->begin(), promotions->end());
    std::vector<std::pair<std::string, std::int64_t>> uploaded = std::exchange(d.held_uploads, {});
    if (uploads) uploaded.insert(uploaded.end(), uploads->begin(), uploads->end());
    std::unordered_set<std::string> rows;
    for (auto& f : inputs->files) rows.insert(f.id);
    std::unordered_set<std::string> held_locals, held_services;
    for (auto& [local, service] : promoted) {
      if (rows.contains(local) && !rows.contains(service)) {
        d.held_promotions.emplace_back(local, service);
        held_locals.insert(local);
        held_services.insert(service);
        continue;
      }
      if (auto it = t.map.find("f:" + local); it != t.map.end()) {
        Ino n = it->second;
        t.map.erase(it);
        t.map["f:" + service] = n;
        t.dirty = true;
      }
      if (rows.contains(local)) d.twins.insert_or_assign(local, service);
      if (auto it = t.uploading.find(local); it != t.uploading.end()) {
        Ino n = it->second;
        t.uploading.erase(it);
        t.uploading[service] = n;
        t.dirty = true;
      }
    }
    // A new file the service took whose local row went without a promotion (the drain
    // stopped between the steps, and a walk brought the service row): the service row is
    // that file all the same.
    for (auto& [local, service] : inputs->uploaded) {
      if (rows.contains(local) || !rows.contains(service) || t.map.contains("f:" + service)) continue;
      if (auto it = t.map.find("f:" + local); it != t.map.end()) {
        Ino n = it->second;
        t.map.erase(it);
        t.map["f:" + service] = n;
        t.dirty = true;
      }
    }
    for (auto& [id, version] : uploaded) {
      if (held_services.contains(id)) {
        d.held_uploads.emplace_back(id, version);
        continue;
      }
      if (auto it = t.uploading.find(id); it != t.uploading.end()) {
        t.disk[it->second] = version;
        t.uploading.erase(it);
        t.dirty = true;
      }
    }
    if (pending) {
      std::size_t before = t.uploading.size();
      std::erase_if(t.uploading, [&](auto& e) { return !pending->contains(e.first) && !held_locals.contains(e.first); });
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

    // A new file between its upload and the removal of its local row has two rows, the
    // local one and the service one, for one file: it shows once, at the inode it has had
    // since it was made. Before its promotion that is the local row (the service row may
    // not hold the content yet), after it the service row; the inode table tells which.
    std::erase_if(d.twins, [&](auto& e) { return !rows.contains(e.first); });
    std::unordered_set<std::string> hidden;
    auto pair_up = [&](const std::string& local, const std::string& service) {
      if (!rows.contains(local) || !rows.contains(service) || hidden.contains(local) || hidden.contains(service))
        return;
      if (!d.twins.contains(local) && t.map.contains("f:" + local)) {
        hidden.insert(service);
      } else {
        hidden.insert(local);
        d.twins.insert_or_assign(local, service);
      }
    };
    for (auto& [local, service] : d.twins) pair_up(local, service);
    for (auto& [local, service] : inputs->uploaded) pair_up(local, service);
    std::vector<FileIn> shown;
    const std::vector<FileIn>* files = &inputs->files;
    if (!hidden.empty()) {
      for (auto& f : inputs->files)
        if (!hidden.contains(f.id)) shown.push_back(f);
      files = &shown;
    }
    d.tree = build_tree(inputs->folders, *files, inputs->selection, t);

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
  return true;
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

}  // namespace drive::core
