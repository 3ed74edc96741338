// A new file written from a stream of bytes (a decryption's plaintext, an encryption's
// message) so that its flush to the disk at the end has little left to do.
//
// Pieces are written as they come (small ones gathered first into one write of up to
// kHeld bytes, wiped when freed: they may be plaintext), with no copy of the large ones;
// or, when asked, in runs of a fixed size at multiples of it (see Options::runs).
// Every few MiB the disk's write-back of what was just written is started, so the disk
// works while the caller goes on producing instead of taking the whole file at the final
// flush.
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
  static constexpr std::size_t kHeld = std::size_t{256} << 10;
  // The write-back is started for each run of this many bytes written.
  static constexpr std::uint64_t kSyncStep = std::uint64_t{4} << 20;

  // The run size for a file that is read back through a mapping (a ciphertext blob):
  // written in whole runs of 2 MiB at multiples of 2 MiB, the page cache holds it in
  // pieces of that size, which a mapping takes in one fault each (in pieces of 1 MiB or
  // less it holds 4 KiB pages, each its own fault: in a virtual machine about half of a
  // large blob's decryption time).
  static constexpr std::size_t kHugeRun = std::size_t{2} << 20;

  struct Options {
    // finish() makes the content durable (fsync) before it closes the file.
    bool durable = true;
    // 0: pieces are written as they come (above). Else the file is written in runs of
    // exactly this many bytes, each at a multiple of it (only the last one shorter),
    // whatever the sizes of the pieces: they are gathered (wiped when freed, as above)
    // and split to fit.
    std::size_t runs = 0;
    // The file must be a new one: a name already taken (a file, a link) fails with EEXIST
    // and what is there is left untouched.
    bool exclusive = false;
  };

  // Creates `path` (or truncates it, unless `exclusive`), mode 0666 narrowed by the umask;
  // the errno of a failed open. A symbolic link at `path` is not followed (ELOOP).
  static std::expected<std::unique_ptr<FileSink>, int> open(const std::filesystem::path& path);
  static std::expected<std::unique_ptr<FileSink>, int> open(const std::filesystem::path& path, Options options);
  // Without finish(): the file is closed as it is (the caller removes it).
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Writes `bytes` (or holds them for the next write); answers 0, or the errno of a write
  // that failed (now or before: nothing more is written then).
  int write(std::span<const std::uint8_t> bytes);
  // Everything written, on the disk when durable, and the file closed. Throws util::Error
  // with the system's text of the first failure.
  void finish();

  // Bytes the file holds so far.
  std::uint64_t written() const;

 private:
  struct Impl;
  explicit FileSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
