// Plain text sent as "text/plain; format=flowed" (with or without "DelSp=yes"): the sender
// broke its paragraphs into short lines, marking each break it made by a trailing space.
#pragma once

#include <string>
#include <string_view>

namespace mime {

// The text as its sender wrote it: every line ending in a space (a soft break) joined with
// the next line of the same quote depth, the space dropped first when `del_sp`; one leading
// space of each line (after its quote marks) removed, which the sender added so that a line
// beginning with a space, ">" or "From " survives. A quoted line keeps the marks of the first
// line of its paragraph, as written. The signature separator "-- " and a line followed by
// one of another depth stay hard breaks. Line ends (LF or CR LF) are kept as they came.
std::string unflow(std::string_view text, bool del_sp);

}  // namespace mime
