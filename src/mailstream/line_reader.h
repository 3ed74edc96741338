// A buffered line reader over a byte source: the mail-server stream, or a plain byte
// buffer (tests, fuzzers). Used by the POP3 and SMTP clients, whose replies are lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mailstream/stream.h"

namespace mailstream {

class LineReader {
 public:
  using Source = std::function<std::size_t(std::span<std::uint8_t>)>;
  explicit LineReader(Source source) : source_(std::move(source)) {}
  static LineReader over(mailstream::Stream& s);
  static LineReader over_bytes(std::string_view bytes);

  static constexpr std::size_t kMaxLine = 1 << 20;
  // One line with its line feed; an empty text at the end of the stream. Lines are capped at
  // `max_line` bytes, 1 MiB unless the caller allows more or less (a retrieved message may
  // hold longer lines than a reply); a longer line fails with `too_long`.
  std::string read_line(std::size_t max_line = kMaxLine, std::string_view too_long = "server line too long");

 private:
  Source source_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no line feed
};

}  // namespace mailstream
