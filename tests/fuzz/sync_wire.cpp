// The change feed's documents and the queued payloads, read by the strict record reader.
#include "fuzz/fuzz.h"
#include "syncing/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  namespace qs = syncing;
  fuzz::refused_or([&] { (void)qs::read_delta_response(in); });
  fuzz::refused_or([&] { (void)qs::read_headers(in); });
  fuzz::refused_or([&] { (void)qs::read_id_payload(in); });
  fuzz::refused_or([&] { (void)qs::read_move_payload(in); });
  fuzz::refused_or([&] { (void)qs::read_rename_payload(in); });
  fuzz::refused_or([&] { (void)qs::read_flag_payload(in); });
  return 0;
}
