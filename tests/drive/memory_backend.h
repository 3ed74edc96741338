// An in-memory drive backend for tests: folders and files held in maps, every call
// recorded by name, and any operation told to fail.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "drive/backend.h"
#include "drive/core.h"

namespace drive_test {

using namespace drive;
using drive::core::Fault;

// Answers the drive's backend calls from maps held in memory. An operation takes `mu`, records its
// name in `calls`, and then looks for a planned failure before it touches the maps, so a refused
// call is counted but changes nothing. The refusal and kept-copy notices go only to `notices`.
// Tests steer it through the public fields: they put rows in with `add_folder` and `add_file`,
// plan failures, or arm a hook that runs once in the middle of a call, and afterwards read what
// was recorded.
class MemoryBackend final : public core::Backend {
 public:
  struct File {
    std::string name;
    std::optional<std::string> parent;
    std::string content;
    std::int64_t version = 1;
    // A trashed file stays in `files` with its content; `load_inputs` leaves it out, while
    // `read_file` still answers it.
    bool trashed = false;
  };
  struct Folder {
    std::string name;
    std::optional<std::string> parent;
    std::optional<std::string> kind;
  };

  // State, guarded by `mu` (tests may poke it directly between calls).
  std::recursive_mutex mu;
  std::vector<std::string> selection{""};
  std::map<std::string, Folder> folders;
  std::map<std::string, File> files;
  std::vector<tree::FolderIn> extra_folders;  // appended as given (marks already applied)
  std::set<std::string> view_only_folders, read_only_files;
  // Empty until the first successful `save_inodes`; until then `load_inodes` answers a new table
  // that starts at `fresh_next`.
  std::optional<tree::SavedInodes> saved;
  std::vector<std::pair<std::string, std::string>> promotions;
  std::vector<std::pair<std::string, std::int64_t>> uploads;
  std::vector<std::pair<std::string, std::string>> uploaded;  // answered with the tree inputs
  std::unordered_set<std::string> pending;
  std::optional<core::Space> quota;
  std::string stamp = "s1";
  std::vector<std::string> calls;                // operation names in call order
  std::vector<std::string> notices;              // "top:name", "view:name", "queued:id:name"
  // An entry stays in force for later calls until the test removes it, unlike the hooks, which are
  // used up by one call.
  std::map<std::string, std::string> fail;       // operation -> error text to answer
  // The four folder operations look only here, because they answer a `Fault` rather than text;
  // entries for them in `fail` or `throws` have no effect.
  std::map<std::string, Fault> fail_fault;       // folder operation -> fault to answer
  std::set<std::string> throws;                  // operations that throw instead of answering
  // Shared by new files, new folders and recreating moves, so a number is not used twice: after
  // "local:1" the next folder is "fold2".
  int next_id = 1;

  void add_folder(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt) {
    std::lock_guard l(mu);
    folders[id] = Folder{name, std::move(parent), std::nullopt};
  }
  // Replaces a file already held under this id, which also takes it out of the trash. Nothing is
  // recorded in `calls`.
  void add_file(const std::string& id, const std::string& name, std::optional<std::string> parent,
                const std::string& content, std::int64_t version = 1) {
    std::lock_guard l(mu);
    files[id] = File{name, std::move(parent), content, version, false};
  }
  // Counts calls by exact name, including those that were told to fail, since the name is recorded
  // before the failure is looked up.
  int count(const std::string& op) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& c : calls) n += c == op;
    return n;
  }
  // Forgets only the records. Rows, planned failures, armed hooks and the id counter stay, so a
  // test can set up first and then count from zero.
  void clear_calls() {
    std::lock_guard l(mu);
    calls.clear();
    notices.clear();
  }

  // Copies the rows into the answer under the lock and runs the hook after releasing it. Changes
  // the hook makes to the maps therefore miss this answer and show up in the next load, which is
  // how a test makes an answer out of date.
  core::Text<core::TreeInputs> load_inputs() override {
    core::TreeInputs in;
    std::function<void()> hook;
    {
      std::lock_guard l(mu);
      calls.push_back("load_inputs");
      // A failed load returns before the hook is taken, so the hook stays armed for the next
      // successful one.
      if (auto f = failing("load_inputs")) return std::unexpected(*f);
      in.selection = selection;
      for (auto& [id, f] : folders)
        in.folders.push_back({id, f.name, f.parent, f.kind, view_only_folders.contains(id)});
      // Added after the mapped folders without comparing ids, so a test can present the same id
      // twice.
      for (auto& f : extra_folders) in.folders.push_back(f);
      for (auto& [id, f] : files) {
        if (f.trashed) continue;
        in.files.push_back({id, f.name, "2024-05-01 12:00:00", f.parent, f.content.size(), f.version, read_only_files.contains(id)});
      }
      in.uploaded = uploaded;
      // Taken and cleared while the lock is held, so two loads running at once cannot both run it.
      hook = std::exchange(after_load_inputs, nullptr);
    }
    // Outside the lock, so that other calls (another rebuild's) go on meanwhile.
    if (hook) hook();
    return in;
  }
  core::Text<util::SecretBuffer> read_file(const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("read_file");
    if (auto f = failing("read_file")) return std::unexpected(*f);
    auto it = files.find(id);
    if (it == files.end()) return std::unexpected(std::string("file content not on this device"));
    util::SecretBuffer out = core::reserved_buffer(it->second.content.size());
    out.append(it->second.content);
    return out;
  }
  // Stores the bytes under a new "local:" id with version 0, where `add_file` defaults to 1. An
  // empty parent is stored as no parent.
  core::Text<std::string> new_file(const std::string& parent, const std::string& name, core::Bytes content) override {
    std::lock_guard l(mu);
    calls.push_back("new_file");
    if (auto f = failing("new_file")) return std::unexpected(*f);
    std::string id = "local:" + std::to_string(next_id++);
    files[id] = File{name, parent.empty() ? std::nullopt : std::optional(parent),
                     std::string(reinterpret_cast<const char*>(content.data()), content.size()), 0, false};
    return id;
  }
  core::Text<std::string> new_file_at_root(const std::string& name, core::Bytes content) override {
    std::lock_guard l(mu);
    calls.push_back("new_file_at_root");
    // Locks `mu` a second time on the same thread, which works because the mutex is recursive. One
    // call is recorded under both names, and a failure planned for "new_file" applies here too.
    return new_file("", name, content);
  }
  // Copies the handed bytes twice, once before and once after the hook. A test can compare the
  // file's content with `replaced_after_hook` to see whether the caller's buffer changed during
  // the call. The stored version is left as it was.
  core::Done replace_file(const std::string& id, core::Bytes content, std::int64_t base) override {
    std::lock_guard l(mu);
    calls.push_back("replace_file");
    if (auto f = failing("replace_file")) return f;
    auto& file = files[id];
    file.content.assign(reinterpret_cast<const char*>(content.data()), content.size());
    // Cleared before it is called, so a `replace_file` made from inside the hook does not run it
    // again. `mu` stays held meanwhile: the hook's own thread may call back in, but other threads
    // wait.
    if (during_replace) std::exchange(during_replace, nullptr)();
    // The bytes handed over must not change while the call runs.
    replaced_after_hook.assign(reinterpret_cast<const char*>(content.data()), content.size());
    replaced_base = base;
    return std::nullopt;
  }
  core::Done rename_file(const std::string& id, const std::string& name) override {
    std::lock_guard l(mu);
    calls.push_back("rename_file");
    if (auto f = failing("rename_file")) return f;
    files[id].name = name;
    return std::nullopt;
  }
  // Answers an empty optional when the file keeps its id, or the new id when `move_recreates` is
  // set. In that case the old id disappears and the copy keeps its name, content and version.
  core::Text<std::optional<std::string>> move_file(const std::string& id, const std::string& parent) override {
    std::lock_guard l(mu);
    calls.push_back("move_file");
    if (auto f = failing("move_file")) return std::unexpected(*f);
    if (move_recreates) {
      File copy = files[id];
      files.erase(id);
      std::string nid = "local:" + std::to_string(next_id++);
      copy.parent = parent;
      files[nid] = copy;
      return std::optional(nid);
    }
    files[id].parent = parent;
    return std::optional<std::string>();
  }
  core::Done trash_file(const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("trash_file");
    if (auto f = failing("trash_file")) return f;
    files[id].trashed = true;
    return std::nullopt;
  }
  // Removes the entry completely, where `trash_file` only marks it.
  core::Done cancel_upload(const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("cancel_upload");
    if (auto f = failing("cancel_upload")) return f;
    files.erase(id);
    return std::nullopt;
  }
  core::Coded<std::string> create_folder(const std::string& parent, const std::string& name) override {
    std::lock_guard l(mu);
    calls.push_back("create_folder");
    if (auto it = fail_fault.find("create_folder"); it != fail_fault.end()) return std::unexpected(it->second);
    std::string id = "fold" + std::to_string(next_id++);
    folders[id] = Folder{name, parent.empty() ? std::nullopt : std::optional(parent), std::nullopt};
    return id;
  }
  core::Status rename_folder(const std::string& id, const std::string& name) override {
    std::lock_guard l(mu);
    calls.push_back("rename_folder");
    if (auto it = fail_fault.find("rename_folder"); it != fail_fault.end()) return it->second;
    folders[id].name = name;
    return std::nullopt;
  }
  core::Status move_folder(const std::string& id, const std::string& parent) override {
    std::lock_guard l(mu);
    calls.push_back("move_folder");
    if (auto it = fail_fault.find("move_folder"); it != fail_fault.end()) return it->second;
    folders[id].parent = parent;
    return std::nullopt;
  }
  // Erases just this folder; files and folders inside it keep naming the erased id as their
  // parent.
  core::Status trash_folder(const std::string& id) override {
    std::lock_guard l(mu);
    calls.push_back("trash_folder");
    if (auto it = fail_fault.find("trash_folder"); it != fail_fault.end()) return it->second;
    folders.erase(id);
    return std::nullopt;
  }
  void request_sync() override {
    std::lock_guard l(mu);
    calls.push_back("request_sync");
  }
  core::Text<std::unordered_set<std::string>> pending_file_ids() override {
    std::lock_guard l(mu);
    calls.push_back("pending_file_ids");
    if (auto f = failing("pending_file_ids")) return std::unexpected(*f);
    return pending;
  }
  core::Text<tree::SavedInodes> load_inodes() override {
    std::lock_guard l(mu);
    calls.push_back("load_inodes");
    if (auto f = failing("load_inodes")) return std::unexpected(*f);
    if (saved) return *saved;
    tree::SavedInodes fresh;
    fresh.next = fresh_next;
    return fresh;
  }
  core::Done save_inodes(const tree::SavedInodes& table) override {
    std::lock_guard l(mu);
    calls.push_back("save_inodes");
    if (auto f = failing("save_inodes")) return f;
    // Round-trip through the stored form, as the store-backed backend does.
    saved = tree::SavedInodes::from_json(table.to_json());
    return std::nullopt;
  }
  // Hands over the list and leaves it empty, so a second call answers nothing new. A planned
  // failure returns earlier and keeps the list for a retry.
  core::Text<std::vector<std::pair<std::string, std::string>>> take_promotions() override {
    std::lock_guard l(mu);
    calls.push_back("take_promotions");
    if (auto f = failing("take_promotions")) return std::unexpected(*f);
    return std::exchange(promotions, {});
  }
  core::Text<std::vector<std::pair<std::string, std::int64_t>>> take_uploads() override {
    std::lock_guard l(mu);
    calls.push_back("take_uploads");
    if (auto f = failing("take_uploads")) return std::unexpected(*f);
    return std::exchange(uploads, {});
  }
  std::optional<core::Space> space() override {
    std::lock_guard l(mu);
    calls.push_back("space");
    return quota;
  }
  void top_level_refused(const std::string& name) override {
    std::lock_guard l(mu);
    notices.push_back("top:" + name);
  }
  void view_only_refused(const std::string& name) override {
    std::lock_guard l(mu);
    notices.push_back("view:" + name);
  }
  void view_only_edit_kept(const std::string& name, const std::string& copy) override {
    std::lock_guard l(mu);
    notices.push_back("kept:" + name + ":" + copy);
  }
  void note_queued(const std::string& id, const std::string& name) override {
    std::lock_guard l(mu);
    calls.push_back("note_queued");
    notices.push_back("queued:" + id + ":" + name);
  }
  core::Text<std::string> change_stamp() override {
    std::lock_guard l(mu);
    calls.push_back("change_stamp");
    if (auto f = failing("change_stamp")) return std::unexpected(*f);
    return stamp;
  }

  // Stays -1 until a `replace_file` succeeds, then holds the base version that call was given.
  std::int64_t replaced_base = -1;
  std::function<void()> during_replace;  // runs once inside the next replace_file
  // Runs once inside the next load_inputs, after the rows are read and before they are
  // answered, with `mu` free.
  std::function<void()> after_load_inputs;
  std::string replaced_after_hook;
  bool move_recreates = false;
  std::uint64_t fresh_next = 1048576;

 private:
  // Looks up the planned failure for one operation; the caller already holds `mu`. `throws` is
  // checked first, so it wins when an operation is in both, and the exception releases the
  // caller's lock guard on its way out.
  std::optional<std::string> failing(const std::string& op) {
    if (throws.contains(op)) throw std::runtime_error(op + " blew up");
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace drive_test
