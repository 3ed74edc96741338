// The media type check of multipart file parts.
#include "fuzz/fuzz.h"
#include "net/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)net::valid_media_type(fuzz::text(data, size));
  return 0;
}
