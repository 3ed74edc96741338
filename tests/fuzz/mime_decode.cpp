// Received messages as a server delivers them: MIME parsing, content and attachment
// extraction, the armoured-block search, and the delimiting of multipart/signed parts.
// The decryption step hands the block back as its own plaintext, so the MIME path of
// decrypted mail is reached too.
#include "fuzz/fuzz.h"
#include "mime/decode.h"
#include "util/json.h"

namespace {

bool valid_utf8(const std::string& s) { return util::json::lossy_utf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto raw = fuzz::bytes(data, size);
  const std::vector<std::string> no_signers;
  const auto d = mime::decode_body(
      raw,
      [](std::string_view block) {
        crypto::Decrypted out;
        out.plaintext = util::SecretBuffer::from_string(block);
        return out;
      },
      mime::signature_step(no_signers));
  QV_FUZZ_CHECK(valid_utf8(d.text));
  QV_FUZZ_CHECK(!d.html || valid_utf8(*d.html));
  QV_FUZZ_CHECK(d.sig != crypto::SigStatus::Good);
  for (const auto& a : d.attachments) QV_FUZZ_CHECK(!a.bytes.empty());

  if (auto detached = mime::extract_detached(raw)) {
    // The signed bytes are a piece of the input itself.
    const std::string_view whole = fuzz::text(data, size);
    const std::string_view signed_part(reinterpret_cast<const char*>(detached->signed_bytes.data()),
                                       detached->signed_bytes.size());
    QV_FUZZ_CHECK(whole.find(signed_part) != std::string_view::npos);
  }
  if (auto r = mime::signed_region(raw, "b")) QV_FUZZ_CHECK(r->begin <= r->end && r->end <= size);
  return 0;
}
