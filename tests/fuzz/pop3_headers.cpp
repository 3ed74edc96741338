// The list columns of a downloaded message, read from its raw bytes: every input gives a
// record; every address has a non-empty address; a date is RFC 3339 text or empty.
#include <cctype>
#include <string>

#include "fuzz/fuzz.h"
#include "pop/headers.h"

namespace {

bool rfc3339(const std::string& d) {
  // 2024-05-01T09:30:05Z or 2024-05-01T09:30:05+02:00
  const std::string shape = d.size() == 20 ? "dddd-dd-ddTdd:dd:ddZ" : "dddd-dd-ddTdd:dd:dd+dd:dd";
  if (d.size() != shape.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(d[i])) != 0
                                    : (shape[i] == '+' ? d[i] == '+' || d[i] == '-' : d[i] == shape[i]);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto h = pop::parse_headers(fuzz::text(data, size));
  QV_FUZZ_CHECK(h.date.empty() || rfc3339(h.date));
  QV_FUZZ_CHECK(!h.from_name || !h.from_name->empty());
  for (const auto* list : {&h.to, &h.cc})
    for (const auto& a : *list) QV_FUZZ_CHECK(!a.email.empty() && (!a.name || !a.name->empty()));
  return 0;
}
