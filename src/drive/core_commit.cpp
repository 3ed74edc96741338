/*
 * Sends edited files to the backend and records which ones are still unsent. commit_due collects
 * jobs under the data lock, calls the backend with that lock released, then takes it again to
 * update each file that was accepted. Files may change in between, so a job carries a shared
 * snapshot and an edit count instead of pointers into the tables. A local file becomes a stored
 * one under the id it receives, while a stored one is replaced by id. The pass ends with
 * record_unsaved, which contacts the backend only if the list has changed.
 */
#include "drive/core.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "drive/core_detail.h"

// Commit scheduling: dirty, closed files handed to the backend after their quiet period.

namespace drive::core {

using namespace detail;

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
    data_.expire_kept(now, false);
    for (auto& [ino, c] : data_.contents) {
      if (!c.dirty || c.opens != 0) continue;
      // `force` skips only the quiet period; open files still wait.
      if (!force && whole_seconds(c.last_write, now) < kQuietPeriod.count()) continue;
      const Node* n = data_.tree.get(ino);
      if (!n) continue;
      if (auto* f = as_file(n->kind)) {
        // Copying the pointer makes the buffer shared, so exclusive() gives later changes a copy
        // of their own.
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
      // The file stays local and dirty, so the next pass tries again.
      if (!r) continue;
      backend_->note_queued(*r, job.name);
      {
        std::lock_guard lock(data_mutex_);
        Data& d = data_;
        // Must come before drop_if_idle, which holds on to anything still in `locals`.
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
        // If the snapshot was taken at edit 5 and the count is now 6, newer bytes exist: the
        // content stays dirty and a later pass sends them.
        if (auto c = d.contents.find(job.ino); c != d.contents.end() && c->second.edits == job.edits)
          c->second.dirty = false;
        d.drop_if_idle(job.ino);
      }
      save_inodes();
      ++count;
    } else {
      // Here a true result is a fault, the reverse of new_file above; the content stays dirty for
      // the next pass.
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
  // Lets go of the snapshots first, so later writes need not copy buffers that only this pass
  // still shares.
  jobs.clear();
  save_inodes();
  record_unsaved();
  if (count >= 1) {
    space_stale_.store(true);
    backend_->request_sync();
  }
  return count;
}

void DriveCore::record_unsaved() {
  std::lock_guard guard(unsaved_mutex_);
  std::vector<Unsaved> now;
  {
    std::lock_guard lock(data_mutex_);
    for (auto& [ino, c] : data_.contents) {
      if (!c.dirty) continue;
      const Node* n = data_.tree.get(ino);
      if (!n) continue;
      if (auto* f = as_file(n->kind)) {
        now.push_back(Unsaved{ino, f->id, {}});
      } else if (is_local(n->kind) && !is_scratch_name(n->name)) {
        // A file the commit would never send (scratch names, folders without an id) is
        // not on record: nothing of it would be kept anyway.
        if (auto pid = data_.tree.folder_id(n->parent)) now.push_back(Unsaved{ino, {}, *pid});
      }
    }
  }
  // The map has no fixed order, so without sorting an unchanged set could look different and be
  // recorded again.
  std::sort(now.begin(), now.end(), [](const Unsaved& a, const Unsaved& b) { return a.ino < b.ino; });
  if (now == unsaved_kept_) return;
  // A failed record is tried again by the next call (at the latest the next commit pass).
  if (!backend_->keep_unsaved(now)) unsaved_kept_ = std::move(now);
}

}  // namespace drive::core
