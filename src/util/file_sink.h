// A new file written from a stream of bytes at the disk's pace rather than the caller's.
//
// The bytes are gathered into large pieces (a few MiB, wiped when freed: they may be
// plaintext) and written by a thread of its own, so that the caller (a decryption, an
// encryption) goes on producing while the kernel takes the piece before. Every few MiB the
// disk's write-back of what was just written is started, and the run before it waited for,
// so that the flush at the end has little left to do instead of the whole file.
//
// At most kPieces pieces are held: memory stays the same whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

namespace util {

class FileSink {
 public:
  static constexpr std::size_t kPiece = std::size_t{2} << 20;
  static constexpr std::size_t kPieces = 4;

  struct Options {
    // finish() makes the content durable (fdatasync) before it closes the file.
    bool durable = true;
    // Whether the written part leaves the page cache once it is on the disk (for content
    // nobody reads soon after; a saved file is usually opened, a stored blob uploaded).
    bool drop_cache = false;
  };

  // Creates `path` (or truncates it), mode 0666 narrowed by the umask; the errno of a
  // failed open.
  static std::expected<std::unique_ptr<FileSink>, int> open(const std::filesystem::path& path);
  static std::expected<std::unique_ptr<FileSink>, int> open(const std::filesystem::path& path, Options options);
  // Without finish(): the writing stops and the file is closed as it is (the caller
  // removes it).
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Takes a copy of `bytes`; answers 0, or the errno of a write that failed before (then
  // nothing more is written).
  int write(std::span<const std::uint8_t> bytes);
  // Everything written, flushed to the disk when durable, and the file closed. Throws
  // util::Error with the system's text of the first failure.
  void finish();

  // Bytes the file holds so far (written by the thread).
  std::uint64_t written() const;

 private:
  struct Impl;
  explicit FileSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
