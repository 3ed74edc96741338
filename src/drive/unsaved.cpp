// The record of files with answered but uncommitted changes (`drive_unsaved`), and what the
// next start makes of a record that a dead process left behind: the files it names join
// the notice of files whose unsaved changes may be lost (`drive_notice`), which the page
// shows the user.
//
// The record holds ids only (file ids, or the folder a new file was going into) and the
// inode, never names: the paths are worked out again from the store when it is reported.
#include <algorithm>
#include <unordered_map>

#include "drive/core.h"
#include "drive/store_backend.h"
#include "store/kv.h"
#include "util/json.h"

namespace drive::backend {

namespace {

constexpr const char* kKey = "drive_unsaved";

std::string unsaved_to_json(const std::vector<core::Unsaved>& files) {
  if (files.empty()) return "";
  Json a = Json::array();
  for (const core::Unsaved& f : files) {
    Json o = Json::object();
    o["ino"] = f.ino;
    if (!f.id.empty()) o["id"] = f.id;
    else o["folder"] = f.folder;
    a.push_back(std::move(o));
  }
  return a.dump();
}

// The entries of a stored record; unreadable entries (or a wholly unreadable text) are
// skipped.
std::vector<core::Unsaved> unsaved_from_json(const std::string& text) {
  std::vector<core::Unsaved> out;
  Json a = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!a.is_array()) return out;
  for (const Json& e : a) {
    if (!e.is_object()) continue;
    core::Unsaved u;
    if (auto i = e.find("id"); i != e.end() && i->is_string()) u.id = i->get<std::string>();
    if (auto f = e.find("folder"); f != e.end() && f->is_string()) u.folder = f->get<std::string>();
    if (auto n = e.find("ino"); n != e.end() && n->is_number_unsigned()) u.ino = n->get<tree::Ino>();
    if (u.id.empty() == u.folder.empty()) continue;
    out.push_back(std::move(u));
  }
  return out;
}

// The name the folder `id` is shown by.
std::string top_name(const core::TreeInputs& inputs, const std::string& id) {
  for (const tree::FolderIn& f : inputs.folders)
    if (f.id == id) return tree::clean_name(f.name);
  return "";
}

}  // namespace

core::Done StoreBackend::keep_unsaved(const std::vector<core::Unsaved>& files) {
  try {
    const std::string text = unsaved_to_json(files);
    with_store([&](store::Db& db, sqlite3*) { store::set_kv(db, kKey, text); });
    return std::nullopt;
  } catch (const util::Error& e) {
    return e.outer();
  }
}

void StoreBackend::report_unsaved(const core::TreeInputs& inputs) {
  with_store([&](store::Db& db, sqlite3*) {
    std::optional<std::string> text = store::get_kv(db, kKey);
    if (!text || text->empty()) return;
    std::vector<core::Unsaved> left = unsaved_from_json(*text);
    // The paths as the drive shows them: the tree the core builds from the same inputs.
    tree::Inodes scratch;
    tree::Tree t = tree::build_tree(inputs.folders, inputs.files, inputs.selection, scratch);
    std::unordered_map<std::string, std::string> file_paths, folder_paths;
    for (const auto& [ino, n] : t.nodes) {
      if (auto* f = std::get_if<tree::FileKind>(&n.kind)) file_paths.emplace(f->id, t.path(ino));
      else if (auto* d = std::get_if<tree::FolderKind>(&n.kind); d && d->id)
        // The drive's top is a selected folder of its own when it is the only one: it is
        // shown by its name.
        folder_paths.emplace(*d->id, ino == tree::kRoot ? top_name(inputs, *d->id) : t.path(ino));
    }
    std::vector<core::OpenFile> notice;
    if (auto old = store::get_kv(db, "drive_notice"); old && !old->empty()) {
      try {
        notice = core::open_files_from_json(*old);
      } catch (const util::Error&) {
        // An unreadable notice is replaced.
      }
    }
    bool added = false;
    for (const core::Unsaved& u : left) {
      // A new file is reported by the folder it was being saved into; an entry whose file
      // or folder is no longer in the drive has no path to show and is dropped.
      const auto& paths = u.id.empty() ? folder_paths : file_paths;
      auto p = paths.find(u.id.empty() ? u.folder : u.id);
      if (p == paths.end()) continue;
      if (std::any_of(notice.begin(), notice.end(), [&](const core::OpenFile& f) { return f.path == p->second; }))
        continue;
      notice.push_back(core::OpenFile{p->second, ""});
      added = true;
    }
    if (added) {
      std::sort(notice.begin(), notice.end(), [](auto& a, auto& b) { return a.path < b.path; });
      store::set_kv(db, "drive_notice", core::open_files_to_json(notice));
    }
    store::set_kv(db, kKey, "");
  });
}

}  // namespace drive::backend
