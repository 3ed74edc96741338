// SMTP replies from a server: a run of replies read one after another until one is refused
// or the input ends; each has one three-digit code and at most 1000 lines.
#include <string>

#include "fuzz/fuzz.h"
#include "mailstream/line_reader.h"
#include "smtp/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = mailstream::LineReader::over_bytes(fuzz::text(data, size));
  for (int i = 0; i < 10000; ++i) {
    smtp::Reply reply;
    if (!fuzz::refused_or([&] { reply = smtp::read_reply(r); })) break;
    QV_FUZZ_CHECK(reply.code >= 0 && reply.code <= 999);
    QV_FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= 1000);
    QV_FUZZ_CHECK(reply.text().starts_with(std::to_string(reply.code)));
  }
  return 0;
}
