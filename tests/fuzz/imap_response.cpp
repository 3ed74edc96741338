// IMAP responses from a server: the framer, fed the whole buffer or growing prefixes of it
// (as bytes arrive), finds the same end; whatever it frames parses or is refused.
#include <optional>

#include "fuzz/fuzz.h"
#include "imapsync/response.h"

namespace {

void check_value(const imapsync::Value& v, int depth) {
  // Values enter at depth 1, so a hundred levels may nest below them; the abort at 102 also bounds
  // this recursion.
  QV_FUZZ_CHECK(depth <= 101);
  if (v.kind != imapsync::Value::Kind::List) QV_FUZZ_CHECK(v.items.empty());
  if (v.kind == imapsync::Value::Kind::Nil) QV_FUZZ_CHECK(v.text.empty());
  for (const auto& i : v.items) check_value(i, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::bytes(data, size);
  std::optional<std::size_t> whole;
  const bool whole_ok = fuzz::refused_or([&] { whole = imapsync::frame(in); });

  std::optional<std::size_t> grown;
  const bool grown_ok = fuzz::refused_or([&] {
    imapsync::Framer f;
    // One Framer sees every prefix in turn, each starting again at byte 0, and the loop stops at
    // the first end found. Empty input skips the loop, so frame must then neither refuse nor find
    // an end.
    for (std::size_t n = 1; n <= size && !grown; ++n) grown = f.next(in.first(n));
  });
  QV_FUZZ_CHECK(whole_ok == grown_ok);
  // Two empty optionals also match: both ways agree that no end was found.
  if (whole_ok) QV_FUZZ_CHECK(whole == grown);

  if (whole) {
    // The > 0 test comes first because *whole - 1 would wrap at zero.
    QV_FUZZ_CHECK(*whole > 0 && *whole <= size && in[*whole - 1] == '\n');
    fuzz::refused_or([&] {
      const auto r = imapsync::parse_response(in.first(*whole));
      using K = imapsync::Response::Kind;
      if (r.kind == K::Tagged) {
        QV_FUZZ_CHECK(!r.tag.empty());
        QV_FUZZ_CHECK(r.status == "OK" || r.status == "NO" || r.status == "BAD");
      }
      if (r.kind != K::Untagged || r.is_status()) QV_FUZZ_CHECK(r.data.empty());
      for (const auto& v : r.code) check_value(v, 1);
      for (const auto& v : r.data) check_value(v, 1);
      for (const auto& v : r.data) (void)v.number();
    });
  }
  // The parser also gets the unframed input, which may lack an end or run past it.
  fuzz::refused_or([&] { (void)imapsync::parse_response(in); });
  return 0;
}
