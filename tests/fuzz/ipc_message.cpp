// One message of the page's IPC as the page sends it.
#include "fuzz/fuzz.h"
#include "ipc/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ipc::read_message(fuzz::text(data, size));
  if (m) QV_FUZZ_CHECK(m->args && m->args->is_object());
  return 0;
}
