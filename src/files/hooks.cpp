/*
 * Holds the two drive handlers in process-wide atomic pointers, so a notice can be raised on one
 * thread while another installs handlers; a notice whose pointer is null does nothing.
 */
#include "files/hooks.h"

#include <atomic>

namespace files {

namespace {
std::atomic<decltype(DriveHooks::note_promotion)> g_promotion{nullptr};
std::atomic<decltype(DriveHooks::note_upload)> g_upload{nullptr};
}  // namespace

// The pointers are replaced one after the other, not as a pair.
void set_drive_hooks(DriveHooks hooks) {
  g_promotion.store(hooks.note_promotion);
  g_upload.store(hooks.note_upload);
}

void note_promotion(store::Db& db, std::string_view local_id, std::string_view service_id) {
  if (auto f = g_promotion.load()) f(db, local_id, service_id);
}

void note_upload(store::Db& db, std::string_view id, std::int64_t version) {
  if (auto f = g_upload.load()) f(db, id, version);
}

}  // namespace files
