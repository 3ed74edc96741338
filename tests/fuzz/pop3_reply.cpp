// POP3 replies from a server: status lines, multi-line listings and retrieved messages, and
// the UIDL entries read from them. The reader gives the same answer however the bytes are
// split into reads; a retrieved message, stuffed and terminated again, reads back the same.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "mailstream/line_reader.h"
#include "pop/pop.h"

namespace {

// A source that hands out the input a few bytes at a time, the sizes taken from the input.
mailstream::LineReader trickle(std::string_view in) {
  auto off = std::make_shared<std::size_t>(0);
  return mailstream::LineReader([in, off](std::span<std::uint8_t> out) {
    if (*off >= in.size()) return std::size_t{0};
    const std::size_t want = 1 + static_cast<unsigned char>(in[*off]) % 13;
    const std::size_t n = std::min({out.size(), in.size() - *off, want});
    std::memcpy(out.data(), in.data() + *off, n);
    *off += n;
    return n;
  });
}

std::string stuffed(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t end = message.find("\r\n", i);
    const std::string_view line = message.substr(i, end - i);
    if (line.starts_with(".")) out += '.';
    out += line;
    out += "\r\n";
    i = end + 2;
  }
  return out + ".\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::text(data, size);
  {
    auto r = mailstream::LineReader::over_bytes(in);
    if (fuzz::refused_or([&] { pop::read_status(r); })) {
      std::vector<std::string> lines;
      if (fuzz::refused_or([&] { lines = pop::read_multiline(r); })) {
        for (const auto& l : lines) {
          if (auto e = pop::parse_uidl_line(l)) {
            QV_FUZZ_CHECK(!e->uid.empty());
            QV_FUZZ_CHECK(e->uid.find_first_of(" \t\r\n\f\v") == std::string::npos);
          }
        }
      }
    }
  }

  constexpr std::size_t kCap = 4096;
  std::string whole, split;
  bool whole_end = false, split_end = false;
  const bool whole_ok = fuzz::refused_or([&] {
    auto r = mailstream::LineReader::over_bytes(in);
    whole = pop::read_multiline_bytes_capped(r, kCap, &whole_end);
  });
  const bool split_ok = fuzz::refused_or([&] {
    auto r = trickle(in);
    split = pop::read_multiline_bytes_capped(r, kCap, &split_end);
  });
  QV_FUZZ_CHECK(whole_ok == split_ok);
  if (!whole_ok) return 0;
  QV_FUZZ_CHECK(whole == split && whole_end == split_end);
  QV_FUZZ_CHECK(whole.size() <= kCap);
  QV_FUZZ_CHECK(whole.empty() || whole.ends_with("\r\n"));

  // Sent again as a server would send it, the message reads back byte for byte.
  auto again = mailstream::LineReader::over_bytes(stuffed(whole));
  bool again_end = false;
  QV_FUZZ_CHECK(pop::read_multiline_bytes_capped(again, kCap, &again_end) == whole);
  QV_FUZZ_CHECK(again_end);
  return 0;
}
