// The JSON entry points over nlohmann::ordered_json (command arguments, service answers, stored
// records): any text is either a value or a util::Error, and a value's dump reads back.
#include "fuzz/fuzz.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  fuzz::refused_or([&] {
    auto v = util::json::parse(in);
    auto again = util::json::parse(util::json::dump(v));
    (void)util::json::describe(again);
    (void)util::json::read<std::vector<util::json::Json>>(v);
  });
  fuzz::refused_or([&] { (void)util::json::parse_unique(in); });
  std::vector<util::json::Repeat> repeats;
  fuzz::refused_or([&] { (void)util::json::parse_noting_repeats(in, repeats); });
  QV_FUZZ_CHECK(util::json::lossy_utf8(util::json::lossy_utf8(in)) == util::json::lossy_utf8(in));
  return 0;
}
