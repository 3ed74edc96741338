// Creation times of files as the service's rows give them.
#include "drive/tree.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)drive::tree::parse_created_at(fuzz::text(data, size));
  return 0;
}
