// Small helpers the drive core's source files share (the core is one class over several
// files: records, rebuild, operations, renames, commits). Not for use outside the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <variant>

#include "drive/core.h"
#include "util/clock.h"

namespace drive::core::detail {

using namespace drive::tree;

inline Steady steady_now() { return util::clock().steady_now(); }
inline WallTime wall_now() { return util::clock().now(); }

// Whole seconds from `from` to `to`, 0 when `from` is later.
inline std::int64_t whole_seconds(Steady from, Steady to) {
  if (from > to) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

inline bool is_local_id(std::string_view id) { return id.starts_with("local:"); }

inline const FileKind* as_file(const NodeKind& k) { return std::get_if<FileKind>(&k); }
inline bool is_local(const NodeKind& k) { return std::holds_alternative<LocalKind>(k); }
inline bool is_hint(const NodeKind& k) { return std::holds_alternative<HintKind>(k); }
inline const FolderKind* as_folder(const NodeKind& k) { return std::get_if<FolderKind>(&k); }
inline bool folder_with_id(const NodeKind& k) {
  auto* f = as_folder(k);
  return f && f->id.has_value();
}

}  // namespace drive::core::detail
