/*
 * Moves nodes within the tree and decides in each case what the backend must be told. rename
 * checks both ends under data_mutex_, then passes copies of what it found to the folder,
 * stored-file or local-file path, which lock again for themselves. A file that replaces a stored
 * one adopts its id, so the stored file gets new content and keeps its identity. A stored file
 * given a scratch name moves only in the tree and leaves a shadow holding its stored place, which
 * later renames and creates consult.
 */
#include "drive/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "drive/core_detail.h"

// Renames: stored folders, stored files (with their scratch-name shadows) and local files.

namespace drive::core {

using namespace detail;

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
  // Tested before no_replace, so renaming a file to its own name succeeds even with that flag.
  if (target && *target == source) return std::nullopt;
  if (target && no_replace) return Fault::Exists;
  if (is_hint(*source_kind)) return Fault::Denied;
  if (auto* f = as_folder(*source_kind)) {
    if (!f->id) return Fault::Denied;
    // The target is passed on only as a flag, since a folder never replaces anything.
    return rename_folder(source, *f->id, parent, new_parent, name, new_name, target.has_value());
  }
  // A file renamed onto another, or from a scratch name to a real one, becomes dirty.
  Status done = as_file(*source_kind)
                    ? rename_stored(source, as_file(*source_kind)->id, parent, name, new_parent, new_name, target, target_kind)
                    : rename_local(source, new_parent, new_name, target, target_kind);
  record_unsaved();
  return done;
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
    // A move between folders needs an id on both sides; a rename in place does not get this far.
    if (!old_pid || !new_pid) return Fault::Denied;
    if (new_name != name) {
      if (auto f = backend_->rename_folder(id, new_name)) return f;
    }
    if (auto f = backend_->move_folder(id, *new_pid)) return f;
  }
  // The node moves only after each backend call has succeeded; a failure returns earlier and
  // leaves the tree alone.
  std::lock_guard lock(data_mutex_);
  data_.tree.reparent(ino, new_parent, new_name);
  return std::nullopt;
}

// The caller must hold data_mutex_, as this changes locals, tree and contents together.
void DriveCore::move_local(Data& d, Ino ino, Ino new_parent, const std::string& new_name) {
  // Rebuilds restore local nodes from this record, so it has to follow the node or the old name
  // would come back.
  if (auto it = d.locals.find(ino); it != d.locals.end()) {
    it->second.parent = new_parent;
    it->second.name = new_name;
  }
  d.tree.reparent(ino, new_parent, new_name);
  // Taking a real name makes the file an unsaved edit, even when it is empty or was already
  // written out in full under its scratch name. A scratch name leaves the dirty state as it is.
  if (!is_scratch_name(new_name)) {
    auto c = d.contents.find(ino);
    if (c == d.contents.end()) c = d.contents.emplace(ino, Content::clean({}, 0)).first;
    c->second.dirty = true;
    c->second.last_write = steady_now();
    c->second.edits += 1;
  }
}

// Covers three cases: the target is a visible node, the name belongs to a stored file renamed
// aside, or the name is free.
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
    // The local file takes the target's id and version, and what evict reports about the replaced
    // content is handed on to adopt, so the target has to be evicted first.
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
    // No node has this name, but a stored file now under a scratch name may still own it.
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
  // The stored id is about to pass to the renamed file, so the file set aside needs its bytes
  // first. Reading them before any change means a failed read leaves everything in place.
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
      // With the local target evicted the name is free, and the rest treats the rename as one
      // without a target.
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
    // The source's bytes must be in memory before its stored file goes, because they become the
    // target's new content.
    std::optional<util::SecretBuffer> bytes;
    if (!held) {
      auto r = backend_->read_file(id);
      if (!r) return Fault::Io;
      bytes = std::move(*r);
    }
    // Unlike remove_stored, this keeps the node: the source inode lives on under the target's id.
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

  // While a shadow exists the backend still has the file at its old place, so that place, not the
  // visible one, is what the new name is compared with.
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
      // The stored place is carried over from an earlier shadow. Renaming a.txt to one scratch
      // name and then to another keeps a.txt as the stored name, and the backend hears of neither
      // step.
      data_.shadows.insert_or_assign(ino, Shadow{new_name, stored_name, new_parent, stored_parent});
      data_.tree.reparent(ino, new_parent, new_name);
      return std::nullopt;
    }
    // Back at its stored place, the file needs no backend call; dropping the shadow is enough.
    if (had_shadow && new_parent == stored_parent && new_name == stored_name) {
      data_.shadows.erase(ino);
      data_.tree.reparent(ino, new_parent, new_name);
      return std::nullopt;
    }
    old_id = data_.tree.folder_id(stored_parent);
    new_id = data_.tree.folder_id(new_parent);
  }
  if (!new_id) return Fault::Denied;
  // A stored parent without a known id counts as a different folder, so the file is moved.
  bool same_folder = old_id && *old_id == *new_id;
  if (!same_folder) {
    if ((old_id && *old_id == kSharedFilesId) || *new_id == kSharedFilesId) return Fault::Denied;
    // A file whose upload is still waiting can be renamed within its folder but not moved to
    // another.
    if (is_local_id(id)) return Fault::Busy;
  }
  // Compared with the stored name: report.txt set aside under a scratch name and then renamed to
  // report.txt in another folder needs only the move.
  if (new_name != stored_name) {
    if (backend_->rename_file(id, new_name)) return Fault::Io;
  }
  std::optional<std::string> moved_to;
  std::optional<util::SecretBuffer> bytes;
  if (!same_folder) {
    auto r = backend_->move_file(id, *new_id);
    if (!r) return Fault::Io;
    moved_to = *r;
    // The move may give the file a new id. Content already held is kept as it is; otherwise the
    // bytes are read under the new id before the inode adopts it.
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
    // From here on nothing can fail, so the shadow, the node's place and its id change together
    // under one lock.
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

}  // namespace drive::core
