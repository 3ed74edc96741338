/*
 * Cuts a byte source into lines. The two factories wrap a stream or a fixed text as the source;
 * read_line pulls blocks from it into buf_ and hands out one line per call. pos_ marks where the
 * unread bytes begin, so bytes past a returned line wait there for the next call.
 */
#include "mailstream/line_reader.h"

#include <cstring>
#include <memory>

#include "util/error.h"

namespace mailstream {

// Holds the stream by reference, so the stream must outlive the reader.
LineReader LineReader::over(mailstream::Stream& s) {
  return LineReader([&s](std::span<std::uint8_t> out) { return s.read_some(out); });
}

LineReader LineReader::over_bytes(std::string_view bytes) {
  auto data = std::make_shared<std::string>(bytes);
  // Shared, so that copies of the function object read on from one position.
  auto off = std::make_shared<std::size_t>(0);
  return LineReader([data, off](std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), data->size() - *off);
    std::memcpy(out.data(), data->data() + *off, n);
    *off += n;
    return n;
  });
}

std::string LineReader::read_line(std::size_t max_line, std::string_view too_long) {
  for (;;) {
    // Only bytes not searched before are searched, so a long line costs linear time.
    const std::size_t from = pos_ + scanned_;
    if (from < buf_.size()) {
      const void* nl = std::memchr(buf_.data() + from, '\n', buf_.size() - from);
      if (nl) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - buf_.data()) + 1;
        if (end - pos_ > max_line) throw util::Error(std::string(too_long));
        std::string line(reinterpret_cast<const char*>(buf_.data()) + pos_, end - pos_);
        pos_ = end;
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size() - pos_;
    }
    // With max_line 10, ten buffered bytes without a line feed still pass; eleven throw before
    // more is read.
    if (buf_.size() - pos_ > max_line) throw util::Error(std::string(too_long));
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const std::size_t have = buf_.size();
    buf_.resize(have + 8192);
    const std::size_t n = source_(std::span<std::uint8_t>(buf_.data() + have, 8192));
    buf_.resize(have + n);
    if (n == 0) {
      std::string rest(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      buf_.clear();
      scanned_ = 0;
      return rest;
    }
  }
}

}  // namespace mailstream
