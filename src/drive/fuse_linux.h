// The FUSE adapter: answers the Linux kernel's requests for a mounted drive by calling the
// drive core, and the background session that serves it on a thread of its own.
//
// The adapter keeps no state beyond the owner it reports for every node; the kernel checks
// permissions itself against the reported modes (default_permissions).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "drive/core.h"
#include "util/error.h"
#include "util/utf8.h"

struct fuse_session;

namespace drive::fuse_linux {

struct DriveFs {
  std::shared_ptr<core::DriveCore> core;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The session serving it, for notifying the kernel (null until it exists).
  fuse_session* se = nullptr;
};

// A mounted drive served on one request thread. Dropping it unmounts and joins.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Unmounts (lazily), ends the request loop and joins its thread. Idempotent.
  void unmount();
  // The request thread ended on its own: the file system was unmounted from outside.
  bool finished() const { return finished_.load(); }
  const std::filesystem::path& mount_point() const { return mount_point_; }

 private:
  friend util::Result<std::unique_ptr<Session>> mount(std::shared_ptr<core::DriveCore>, std::uint32_t, std::uint32_t,
                                                      const std::filesystem::path&);
  Session() = default;

  std::unique_ptr<DriveFs> fs_;
  fuse_session* se_ = nullptr;
  std::filesystem::path mount_point_;
  std::thread thread_;
  std::atomic<bool> finished_{false};
  bool unmounted_ = false;
};

// Mounts the core at `mount_point` (options fsname and subtype "quorvelle",
// default_permissions, noexec, nosuid, nodev, noatime) and starts serving it.
util::Result<std::unique_ptr<Session>> mount(std::shared_ptr<core::DriveCore> core, std::uint32_t uid,
                                             std::uint32_t gid, const std::filesystem::path& mount_point);

// The name of process `pid` from /proc/{pid}/comm, trimmed; empty when unreadable.
std::string program(std::int64_t pid);

// Clears a dead FUSE mount left at `mount_point` by a process that is gone: when reading
// the path's metadata fails with ENOTCONN, runs "fusermount3 -u -q -z -- {path}" and, when
// that can't run or fails, "fusermount" with the same arguments. Answers whether a stale
// mount was found. A healthy mount, a missing path or a plain folder are left alone.
bool clear_stale_mount(const std::filesystem::path& mount_point);

// Whether a name is well-formed UTF-8 (the one check of util/utf8.h).
using util::valid_utf8;

// The file-system statistics the adapter reports, from the model's usage and quota.
struct FsStats {
  std::uint64_t blocks = 0, bfree = 0, bavail = 0, files = 0, ffree = 0;
};
FsStats stats_for(std::uint64_t total_bytes, std::uint64_t nodes, const std::optional<core::Space>& quota);

}  // namespace drive::fuse_linux
