#include "mime/flowed.h"

#include <cstddef>

namespace mime {

namespace {

struct Line {
  std::string_view prefix;   // the quote marks as written, with the blanks between and after them
  std::string_view content;  // after the marks and the stuffed space
  std::string_view end;      // "\n", "\r\n" or nothing (the last line)
  int depth = 0;
};

// Quote marks are ">" characters; a single blank between two of them ("> > ", as several
// programs write them) still counts as one run of marks.
Line read_line(std::string_view line, std::string_view end) {
  Line l;
  l.end = end;
  std::size_t i = 0;
  while (i < line.size() && line[i] == '>') {
    ++l.depth;
    ++i;
    if (i + 1 < line.size() && line[i] == ' ' && line[i + 1] == '>') ++i;
  }
  if (i < line.size() && line[i] == ' ') ++i;
  // Unquoted, the space is only stuffing; after quote marks it is also what sets them apart.
  l.prefix = line.substr(0, l.depth > 0 ? i : 0);
  l.content = line.substr(i);
  return l;
}

bool is_signature_separator(std::string_view content) { return content == "-- "; }

bool is_soft(const Line& l) {
  return !l.content.empty() && l.content.back() == ' ' && !is_signature_separator(l.content);
}

}  // namespace

std::string unflow(std::string_view text, bool del_sp) {
  std::string out;
  out.reserve(text.size());
  bool open = false;  // the previous line was soft and its paragraph goes on
  int open_depth = 0;
  std::string_view open_end;  // that line's own end, written should the paragraph stop there
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view end = nl == std::string_view::npos ? std::string_view() : text.substr(nl, 1);
    if (!raw.empty() && raw.back() == '\r' && !end.empty()) {
      raw.remove_suffix(1);
      end = text.substr(nl - 1, 2);
    }
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    const Line l = read_line(raw, end);

    if (open && (l.depth != open_depth || is_signature_separator(l.content))) {
      // A soft break before a change of depth, or before the signature, is a hard one.
      out += open_end;
      open = false;
    }
    if (!open) out += l.prefix;
    std::string_view content = l.content;
    const bool soft = is_soft(l) && !end.empty();
    if (soft && del_sp) content.remove_suffix(1);
    out += content;
    if (soft) {
      open = true;
      open_depth = l.depth;
      open_end = l.end;
    } else {
      out += l.end;
      open = false;
    }
  }
  if (open) out += open_end;
  return out;
}

}  // namespace mime
