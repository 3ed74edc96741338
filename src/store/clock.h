// The store's two clocks, both read through util::clock() so that tests can set the time.
#pragma once

#include <chrono>
#include <string>

namespace store {

// Whole seconds since 1970-01-01T00:00:00Z as decimal text without sign or leading zeros;
// the empty text when the clock reads earlier than 1970. Local bookkeeping times use it
// (deletion log, outbox, document edits, external accounts' created_at).
std::string now_epoch();

// The current UTC time in RFC 3339 form: 2025-03-01T10:00:00, then a fraction only when
// it is not zero in 3, 6 or 9 digits (the fewest that show every non-zero digit), then
// "+00:00" (never "Z"). Server-purge marks and the sync pull's marks use it.
std::string now_iso();

// The same two forms for a given instant (what the clocks above format).
std::string epoch_text(std::chrono::system_clock::time_point t);
std::string iso_text(std::chrono::system_clock::time_point t);

}  // namespace store
