// Base64 decoders: the lenient one of the command boundary and the strict one of payloads.
// Whatever decodes re-encodes to text that the strict decoder reads back to the same bytes.
#include "fuzz/fuzz.h"
#include "util/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  fuzz::refused_or([&] {
    auto decoded = util::b64_decode(in);
    QV_FUZZ_CHECK(util::b64_decode_strict(util::b64_encode(decoded)) == decoded);
  });
  fuzz::refused_or([&] {
    auto strict = util::b64_decode_strict(in);
    QV_FUZZ_CHECK(util::b64_encode(strict) == in);  // strict means canonical
  });
  QV_FUZZ_CHECK(util::b64_decode(util::b64_encode(fuzz::bytes(data, size))) ==
                std::vector<std::uint8_t>(data, data + size));
  return 0;
}
