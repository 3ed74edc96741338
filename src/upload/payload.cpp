/*
 * Supplies an upload's content bytes from memory or from a blob file, and describes them for the
 * resume record and the progress event. payload_from_store chooses the kind of Payload,
 * ciphertext_part wraps it in a pull function, and fingerprint reads just the head. A Payload
 * keeps no read position of its own; that lives in state shared by the copies of the pull
 * function.
 */
#include "upload/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "files/content.h"
#include "files/rows.h"
#include "store/state.h"
#include "upload/siphash.h"

namespace upload {
namespace {

constexpr std::uint64_t kFingerprintHead = 65536;

[[noreturn]] void os_error(int err) { throw util::Error(std::system_category().message(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

PayloadPtr Payload::Inline(std::string bytes) {
  auto p = std::shared_ptr<Payload>(new Payload());
  p->bytes_ = std::move(bytes);
  return p;
}

PayloadPtr Payload::File(std::filesystem::path path) {
  auto p = std::shared_ptr<Payload>(new Payload());
  p->is_file_ = true;
  p->path_ = std::move(path);
  // A failed open is not reported here: fd_ stays -1, and length and read_range then go by the
  // path and throw if that fails too.
  p->fd_ = ::open(p->path_.c_str(), O_RDONLY | O_CLOEXEC);
  return p;
}

Payload::~Payload() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Payload::length() const {
  if (!is_file_) return bytes_.size();
  if (fd_ >= 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) os_error(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::error_code ec;
  auto n = std::filesystem::file_size(path_, ec);
  if (ec) throw util::Error(ec.message());
  return n;
}

std::uint64_t Payload::length_or_zero() const {
  try {
    return length();
  } catch (const util::Error&) {
    return 0;
  }
}

std::string Payload::read_range(std::uint64_t start, std::uint64_t end) const {
  if (!is_file_) return bytes_.substr(start, end - start);
  // Opens by path only when the payload has no descriptor of its own. The wrapper closes this
  // temporary one on every exit, also when a read throws.
  Fd opened(fd_ >= 0 ? -1 : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = fd_ >= 0 ? fd_ : opened.get();
  if (fd < 0) os_error(errno);
  std::string out(end - start, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // pread takes its position as an argument and leaves the descriptor's offset alone, so threads
    // can read one payload at the same time. It may return fewer bytes than asked, hence the loop.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error(errno);
    }
    // The file is shorter than the range asked for, for example because it shrank after it was
    // measured.
    if (n == 0) throw util::Error("unexpected end of file");
    got += std::size_t(n);
  }
  return out;
}

CiphertextPart ciphertext_part(PayloadPtr content, Progress progress) {
  CiphertextPart part;
  part.length = content->length();
  if (!content->is_file() && !progress) {
    auto given = std::make_shared<bool>(false);
    part.next = [content, given]() -> std::string {
      if (*given) return {};
      *given = true;
      return content->bytes();
    };
    return part;
  }
  auto offset = std::make_shared<std::uint64_t>(0);
  std::uint64_t length = part.length;
  part.next = [content, progress = std::move(progress), offset, length]() -> std::string {
    if (*offset >= length) return {};
    // The last piece is cut to the length measured at the start: 600000 bytes go out as 262144,
    // 262144 and 75712. Bytes added to the file later are not sent.
    std::uint64_t end = std::min(*offset + kPieceSize, length);
    std::string piece;
    try {
      piece = content->read_range(*offset, end);
    } catch (...) {
      if (progress) progress(end);
      throw;
    }
    if (progress) progress(end);
    *offset = end;
    return piece;
  };
  return part;
}

std::string fingerprint(const Payload& content) {
  std::uint64_t length = content.length_or_zero();
  std::string head = content.read_range(0, std::min(length, kFingerprintHead));
  std::string input(8, '\0');
  // Writes the head's size lowest byte first: a full head of 65536 (0x10000) gives the bytes 00 00
  // 01 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) input[std::size_t(i)] = char((std::uint64_t(head.size()) >> (8 * i)) & 0xFF);
  input += head;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(upload::siphash13(0, 0, input)));
  return std::to_string(length) + ":" + hex;
}


StoredContent payload_from_store(store::StoreState& state, const std::string& file_id) {
  return state.with_db([&](store::Db& db) {
    std::optional<store::ContentSource> src = files::file_content_source(db, file_id);
    if (!src) throw util::Error(files::kNotSynced);
    StoredContent out;
    if (src->is_inline()) {
      const auto& b = src->bytes();
      out.content = upload::Payload::Inline(std::string(b.begin(), b.end()));
    } else {
      out.content = upload::Payload::File(src->path());
    }
    try {
      out.name = files::file_display_name(db, file_id);
    } catch (const util::Error&) {
      // The name is only for display, so failing to read it leaves it empty and the content is
      // still returned.
      out.name.reset();
    }
    return out;
  });
}

// The callback keeps the bare events pointer, so that object must outlive it; a null pointer makes
// each call do nothing. A missing name is sent as an empty text.
upload::Progress bytes_progress(util::Events* events, std::string id, std::optional<std::string> name,
                             std::uint64_t total) {
  return [events, id = std::move(id), name = name.value_or(std::string()), total](std::uint64_t sent) {
    if (!events) return;
    try {
      events->emit_all("quorvelle://files-progress-bytes",
                       nlohmann::ordered_json{{"id", id}, {"name", name}, {"sentBytes", sent}, {"totalBytes", total}});
    } catch (...) {
      // A window that can't take the event doesn't stop the upload.
    }
  };
}

}  // namespace upload
