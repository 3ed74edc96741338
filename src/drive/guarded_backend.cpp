/*
 * Forwards each backend call to the wrapped backend inside a try block, and turns a throw into the
 * failure value that the call's own return type can hold. `guarded` runs the call; when something
 * escapes, it picks a `Failure` specialization by return type, which logs through
 * note_current_exception and then builds the answer. Results that the inner backend returns
 * normally, failures included, pass through unchanged and are not logged here. Nothing is retried,
 * and no lock is taken.
 */
#include "drive/guarded_backend.h"

#include <exception>
#include <type_traits>

#include "applog/applog.h"
#include "util/error.h"

namespace drive::core {

// Rethrows the exception in flight to sort it by type, so it must run while a catch block is
// active: a bare throw with no current exception ends the process through std::terminate.
std::string note_current_exception(const char* what) {
  std::string outer, chain;
  try {
    throw;
  } catch (const util::Error& e) {
    // This is the one branch where the caller's text and the log's text can differ; the others
    // have a single text for both.
    outer = e.outer();
    chain = e.chain();
  } catch (const std::exception& e) {
    outer = chain = e.what();
  } catch (...) {
    outer = chain = "unknown exception";
  }
  // With `what` as "backend space" and a chain of "no row", the line reads "drive backend space
  // failed: no row".
  applog::log(std::string("drive ") + what + " failed: " + chain);
  return outer;
}

namespace {

// Each failure shape of the interface, from the exception being handled.
template <typename R>
struct Failure;
// The primary template is declared but not defined, so guarding a call whose non-void return type
// has no specialization stops the build instead of losing the failure.
template <typename T>
struct Failure<Text<T>> {
  static Text<T> of(const char* what) { return std::unexpected(note_current_exception(what)); }
};
// Done works the other way round from Text: holding a string means failure, so the message is
// returned as a plain value and not through std::unexpected.
template <>
struct Failure<Done> {
  static Done of(const char* what) { return note_current_exception(what); }
};
// The caller gets only the code here; the message text survives in the log alone.
template <typename T>
struct Failure<Coded<T>> {
  static Coded<T> of(const char* what) {
    note_current_exception(what);
    return std::unexpected(Fault::Io);
  }
};
template <>
struct Failure<Status> {
  static Status of(const char* what) {
    note_current_exception(what);
    return Fault::Io;
  }
};
// The answer carries no reason, so a caller can't tell a throw from a backend that simply has no
// figure to give.
template <>
struct Failure<std::optional<Space>> {
  static std::optional<Space> of(const char* what) {
    note_current_exception(what);
    return std::nullopt;
  }
};

// Fn's return type selects the failure shape at compile time. If read_file throws an error whose
// outer text is "offline", R is Text<util::SecretBuffer> and the caller receives an unexpected
// "offline". The void case is split off with `if constexpr` because Failure<void> doesn't exist
// and must not be instantiated.
template <typename Fn>
auto guarded(const char* what, Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  try {
    return fn();
  } catch (...) {
    if constexpr (std::is_void_v<R>)
      note_current_exception(what);
    else
      return Failure<R>::of(what);
  }
}

}  // namespace

// The lambdas here and below capture by reference, which holds because `guarded` runs them before
// it returns and stores nothing.
Text<TreeInputs> GuardedBackend::load_inputs() {
  return guarded("backend load_inputs", [&] { return inner_->load_inputs(); });
}
Text<util::SecretBuffer> GuardedBackend::read_file(const std::string& id) {
  return guarded("backend read_file", [&] { return inner_->read_file(id); });
}
Text<std::string> GuardedBackend::new_file(const std::string& parent, const std::string& name, Bytes content) {
  return guarded("backend new_file", [&] { return inner_->new_file(parent, name, content); });
}
Text<std::string> GuardedBackend::new_file_at_root(const std::string& name, Bytes content) {
  return guarded("backend new_file_at_root", [&] { return inner_->new_file_at_root(name, content); });
}
Done GuardedBackend::replace_file(const std::string& id, Bytes content, std::int64_t base_version) {
  return guarded("backend replace_file", [&] { return inner_->replace_file(id, content, base_version); });
}
Done GuardedBackend::rename_file(const std::string& id, const std::string& new_name) {
  return guarded("backend rename_file", [&] { return inner_->rename_file(id, new_name); });
}
Text<std::optional<std::string>> GuardedBackend::move_file(const std::string& id, const std::string& new_parent) {
  return guarded("backend move_file", [&] { return inner_->move_file(id, new_parent); });
}
Done GuardedBackend::trash_file(const std::string& id) {
  return guarded("backend trash_file", [&] { return inner_->trash_file(id); });
}
Done GuardedBackend::cancel_upload(const std::string& id) {
  return guarded("backend cancel_upload", [&] { return inner_->cancel_upload(id); });
}
Coded<std::string> GuardedBackend::create_folder(const std::string& parent, const std::string& name) {
  return guarded("backend create_folder", [&] { return inner_->create_folder(parent, name); });
}
Status GuardedBackend::rename_folder(const std::string& id, const std::string& new_name) {
  return guarded("backend rename_folder", [&] { return inner_->rename_folder(id, new_name); });
}
Status GuardedBackend::move_folder(const std::string& id, const std::string& new_parent) {
  return guarded("backend move_folder", [&] { return inner_->move_folder(id, new_parent); });
}
Status GuardedBackend::trash_folder(const std::string& id) {
  return guarded("backend trash_folder", [&] { return inner_->trash_folder(id); });
}
// A void call has no way to report failure, so a throw ends in the log and the caller carries on
// as if the request had gone through.
void GuardedBackend::request_sync() {
  guarded("backend request_sync", [&] { inner_->request_sync(); });
}
Text<std::unordered_set<std::string>> GuardedBackend::pending_file_ids() {
  return guarded("backend pending_file_ids", [&] { return inner_->pending_file_ids(); });
}
Text<tree::SavedInodes> GuardedBackend::load_inodes() {
  return guarded("backend load_inodes", [&] { return inner_->load_inodes(); });
}
Done GuardedBackend::save_inodes(const tree::SavedInodes& table) {
  return guarded("backend save_inodes", [&] { return inner_->save_inodes(table); });
}
// A throw comes back as an error and not as an empty list, so the caller can tell "nothing to
// take" from "couldn't look".
Text<std::vector<std::pair<std::string, std::string>>> GuardedBackend::take_promotions() {
  return guarded("backend take_promotions", [&] { return inner_->take_promotions(); });
}
Text<std::vector<std::pair<std::string, std::int64_t>>> GuardedBackend::take_uploads() {
  return guarded("backend take_uploads", [&] { return inner_->take_uploads(); });
}
std::optional<Space> GuardedBackend::space() {
  return guarded("backend space", [&] { return inner_->space(); });
}
void GuardedBackend::top_level_refused(const std::string& name) {
  guarded("backend top_level_refused", [&] { inner_->top_level_refused(name); });
}
void GuardedBackend::view_only_refused(const std::string& name) {
  guarded("backend view_only_refused", [&] { inner_->view_only_refused(name); });
}
void GuardedBackend::view_only_edit_kept(const std::string& name, const std::string& copy) {
  guarded("backend view_only_edit_kept", [&] { inner_->view_only_edit_kept(name, copy); });
}
void GuardedBackend::note_queued(const std::string& id, const std::string& name) {
  guarded("backend note_queued", [&] { inner_->note_queued(id, name); });
}
Text<std::string> GuardedBackend::change_stamp() {
  return guarded("backend change_stamp", [&] { return inner_->change_stamp(); });
}
Done GuardedBackend::keep_unsaved(const std::vector<Unsaved>& files) {
  return guarded("backend keep_unsaved", [&] { return inner_->keep_unsaved(files); });
}

}  // namespace drive::core
