// The content side of an encrypted upload.
//
// `upload::Payload` is the ciphertext to send: bytes held in memory, or a blob file of the
// local store that is read by byte range and never whole. A payload never changes after it
// is made; it is shared (reference-counted) between a request's body stream and whoever
// else reads it, and may be read from any thread. A blob file is opened when the payload is
// made and read through that opening for as long as the payload lives: content saved again
// meanwhile goes into a new file renamed over the blob's name, and the upload must go on
// with the very content it began with, not the rest of another. Its size is asked again
// wherever the length is needed; nothing caches it. A file that can't be opened then is
// tried by its path at each read, which answers why.
//
// `upload::ciphertext_part` turns a payload into the "ciphertext" part of a multipart request,
// streamed in 256 KiB pieces when it is a file or progress is wanted; `bytes_progress` makes
// the progress callback that tells every window how far an upload got with the event
// "quorvelle://files-progress-bytes".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/events.h"

namespace store {
class StoreState;
}

namespace upload {

inline constexpr std::uint64_t kPieceSize = 262144;  // 256 KiB streaming piece

class Payload {
 public:
  static std::shared_ptr<const Payload> Inline(std::string bytes);
  static std::shared_ptr<const Payload> File(std::filesystem::path path);
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  bool is_file() const { return is_file_; }
  const std::string& bytes() const { return bytes_; }
  const std::filesystem::path& path() const { return path_; }

  // The byte count in memory, or the file's size now. Throws the operating system's
  // description when the size can't be read.
  std::uint64_t length() const;
  // The same where the length is only a figure: 0 when the size can't be read.
  std::uint64_t length_or_zero() const;

  // Bytes [start, end). The file must hold the whole range; a failure is the operating
  // system's description, without added words.
  std::string read_range(std::uint64_t start, std::uint64_t end) const;

 private:
  Payload() = default;
  bool is_file_ = false;
  std::string bytes_;
  std::filesystem::path path_;
  int fd_ = -1;  // the file as opened when the payload was made; -1: none
};

using PayloadPtr = std::shared_ptr<const Payload>;

// Called with the count of content bytes handed on so far; safe from any thread.
using Progress = std::function<void(std::uint64_t)>;

// The content as one part of a multipart body: its declared length and the pieces that make
// it, handed out one at a time by `next` (an empty text after the last). In-memory content
// without progress is one piece; otherwise pieces of 256 KiB, and after each piece (also
// one whose read failed) the progress callback gets the piece's end offset.
struct CiphertextPart {
  std::string name = "ciphertext";
  std::string filename = "ciphertext.pgp";
  std::string content_type = "application/octet-stream";
  std::uint64_t length = 0;
  std::function<std::string()> next;
};

// Throws when a blob file's size can't be read (no request may go out with a part shorter
// than the stored content).
CiphertextPart ciphertext_part(PayloadPtr content, Progress progress);

// "{length}:{16 hex digits}": the content's length, and SipHash-1-3 under the all-zero key
// of the head (the first 64 KiB) prefixed by the head's length as a little-endian u64.
// Detects that a file's content changed between attempts; not a security check.
std::string fingerprint(const Payload& content);


struct StoredContent {
  upload::PayloadPtr content;
  std::optional<std::string> name;  // the cached display name
};

// The stored ciphertext of `file_id` and its cached name, read under the store lock:
// "store not open", "file content not synced" or the store's own message. The blob file
// itself is neither opened nor measured here.
StoredContent payload_from_store(store::StoreState& store, const std::string& file_id);

// A progress callback that emits "quorvelle://files-progress-bytes" with
// {id, name, sentBytes, totalBytes} to every window on each call (no throttling).
upload::Progress bytes_progress(util::Events* events, std::string id, std::optional<std::string> name,
                             std::uint64_t total);

}  // namespace upload
