// Messages as they arrive (armoured or binary, hidden recipients, signed): the armour
// decoder, the packet walk and the decryption of our own data packet. The throwaway key of
// data/fuzz_key.asc (passphrase "fuzz") opens the seed messages, so mutations reach past
// the session key.
#include <fstream>
#include <iterator>
#include <memory>

#include "crypto/decrypt.h"
#include "crypto/session.h"
#include "fuzz/fuzz.h"

namespace {

const crypto::Session& session() {
  static const auto s = [] {
    std::ifstream in(QV_FUZZ_DATA_DIR "/fuzz_key.asc");
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_unique<crypto::Session>(crypto::Session::unlock(key, "fuzz"));
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& s = session();
  auto in = fuzz::bytes(data, size);
  fuzz::refused_or([&] { (void)crypto::decrypt_to_bytes(s, in); });
  // The file path: the armour is decoded piece by piece as it is read.
  if (size > 0) {
    std::FILE* f = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (f) {
      fuzz::refused_or([&] { (void)crypto::decrypt_reader_from(s, f); });
      std::fclose(f);
    }
  }
  return 0;
}
