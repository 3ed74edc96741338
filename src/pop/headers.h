// The list columns of a downloaded message, read from its raw bytes with the MIME parser:
// the first From address, the To and Cc addresses (members of groups included), the decoded
// Subject and the Date as RFC 3339 text. Display names and the Subject are decoded by the
// encoded-word reader, as IMAP's are. Pure functions; any input gives a record (unreadable
// parts stay empty).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/address.h"

namespace pop {

struct HeaderRecord {
  std::optional<std::string> from_name;  // display name of the first From address
  std::string from_email;                // its address; empty without one
  std::vector<mime::Addr> to, cc;
  std::string subject;                   // RFC 2047 words decoded; empty when absent
  std::string date;                      // "2024-05-01T09:30:00+02:00", "…Z"; empty when unreadable
};

HeaderRecord parse_headers(std::string_view raw);

}  // namespace pop
