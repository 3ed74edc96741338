// The core's shield around its backend: every call goes through `GuardedBackend`, which
// turns anything the real backend throws into that call's ordinary failure (the error's
// outer text, or Fault::Io) and writes the whole error chain to the application log. So a
// throw from store or network code below a backend never unwinds through the core's
// half-done bookkeeping, and never reaches the FUSE session's thread.
#pragma once

#include <memory>

#include "drive/backend.h"

namespace drive::core {

class GuardedBackend final : public Backend {
 public:
  explicit GuardedBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  Text<TreeInputs> load_inputs() override;
  Text<util::SecretBuffer> read_file(const std::string& id) override;
  Text<std::string> new_file(const std::string& parent, const std::string& name, Bytes content) override;
  Text<std::string> new_file_at_root(const std::string& name, Bytes content) override;
  Done replace_file(const std::string& id, Bytes content, std::int64_t base_version) override;
  Done rename_file(const std::string& id, const std::string& new_name) override;
  Text<std::optional<std::string>> move_file(const std::string& id, const std::string& new_parent) override;
  Done trash_file(const std::string& id) override;
  Done cancel_upload(const std::string& id) override;
  Coded<std::string> create_folder(const std::string& parent, const std::string& name) override;
  Status rename_folder(const std::string& id, const std::string& new_name) override;
  Status move_folder(const std::string& id, const std::string& new_parent) override;
  Status trash_folder(const std::string& id) override;
  void request_sync() override;
  Text<std::unordered_set<std::string>> pending_file_ids() override;
  Text<tree::SavedInodes> load_inodes() override;
  Done save_inodes(const tree::SavedInodes& table) override;
  Text<std::vector<std::pair<std::string, std::string>>> take_promotions() override;
  Text<std::vector<std::pair<std::string, std::int64_t>>> take_uploads() override;
  std::optional<Space> space() override;
  void top_level_refused(const std::string& name) override;
  void view_only_refused(const std::string& name) override;
  void view_only_edit_kept(const std::string& name, const std::string& copy) override;
  void note_queued(const std::string& id, const std::string& name) override;
  Text<std::string> change_stamp() override;
  Done keep_unsaved(const std::vector<Unsaved>& files) override;

 private:
  std::unique_ptr<Backend> inner_;
};

// The text and log line of the exception being handled (inside a catch block): the outer
// message for the caller, the whole chain for "drive <what> failed: ..." in the log.
std::string note_current_exception(const char* what);

}  // namespace drive::core
