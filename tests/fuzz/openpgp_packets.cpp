// The packet walker over the leading key packets of a message, and the key-id rewrite.
#include "crypto/packets.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::bytes(data, size);
  if (auto kp = crypto::packets::key_packets(in)) {
    QV_FUZZ_CHECK(kp->end <= size);
    for (std::size_t off : kp->keyid_offsets) QV_FUZZ_CHECK(off + 8 <= kp->end);
    std::vector<std::uint8_t> copy(data, data + kp->end);
    crypto::packets::set_key_ids(copy, *kp, crypto::packets::KeyId{});
  }
  for (std::size_t at = 0; at < size;) {
    auto h = crypto::packets::parse_header(in, at);
    if (!h) break;
    QV_FUZZ_CHECK(h->header_len > 0);
    if (h->body_len > size - at - h->header_len) break;  // the body runs past the end
    at += h->header_len + h->body_len;
  }
  return 0;
}
