// Small file-system reads and durable writes shared by the modules.
//
// Durable means: once a write call returns, a crash or power cut leaves the file with
// either its previous content or the new one, never empty or partial. The new content goes
// into a temporary file beside the target, which is synced, renamed over the target, and
// then the folder is synced so that the rename itself survives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Whether a path holds a NUL byte: the system would take it only up to there, and so act
// on another file. Every function here refuses such a path (EINVAL).
bool has_nul(const std::filesystem::path& path);

// The whole content of the file at `path`, read with open(2)/read(2) (EINTR retried); on
// failure the errno of the failing call, for the caller to word as its contract says.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// The content of a regular file of at most `max_bytes` bytes. It is opened without
// blocking (a FIFO or device never holds the call) and checked before anything is read;
// a file that grows past the bound while it is read is refused as well.
struct ReadFailure {
  enum class Kind { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  int err = 0;  // Kind::Os
};
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file at `path` with `bytes` durably (see above). The file is created with
// `mode` (narrowed by the umask, as open(2) does) from its first byte on, so a secret is
// never readable by others even for a moment; an existing file's mode is not kept. The
// temporary file is removed on failure. Throws util::Error with the system's text.
void write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, mode_t mode);
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);
// The same, answering the errno of the failing call instead of throwing. With
// ModeRule::Exact the new file's mode is `mode` itself, not narrowed by the umask: for a
// replacement that keeps the permissions of the file it replaces.
enum class ModeRule { Umask, Exact };
std::expected<void, int> try_write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                               mode_t mode, ModeRule rule = ModeRule::Umask);

// For content already written by other means into `tmp` (same folder as `path`): syncs it,
// renames it over `path` and syncs the folder. Throws util::Error; `tmp` is left in place
// on failure for the caller to remove.
void rename_durable(const std::filesystem::path& tmp, const std::filesystem::path& path);

// fsync(2) of a file or folder by path. Throws util::Error with the system's text.
void sync_path(const std::filesystem::path& path);

// On an open descriptor, each answering 0 or the errno of the failing call (EINTR retried):
// every byte written, whatever short writes the system makes; and fsync(2).
int write_all(int fd, const std::uint8_t* p, std::size_t size);
int fsync_fd(int fd);

}  // namespace util
