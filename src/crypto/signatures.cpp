#include "crypto/signatures.h"

#include "crypto/packets.h"
#include "crypto/rnp_util.h"
#include "crypto/session.h"
#include "crypto/session_impl.h"
#include "util/clock.h"
#include "util/strings.h"

namespace crypto {

std::string canonical_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF follows
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

namespace {

std::string armoured_signature(std::span<const std::uint8_t> packet) {
  auto in = rnp::input_over(packet);
  auto out = rnp::memory_output();
  rnp::check(rnp_enarmor(in.get(), out.get(), "signature"));
  auto bytes = rnp::output_bytes(out.get());
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> fingerprint_octets(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

std::string sign_detached(const Session& s, std::string_view text) {
  // Chosen without unlocking: the packet path derives the key from the secret key packet
  // once; only the library's path needs the unlocked handle.
  SigningKey key = signing_keypair(s, /*unlock=*/false);
  // A text with CRLF line ends already (a message entity built for signing) is signed as it
  // is: its canonical copy would be the same bytes again.
  std::string copy;
  if (!util::is_canonical_crlf(text)) copy = canonical_text(text);
  const std::string_view canon = copy.empty() ? text : std::string_view(copy);
  char* alg = nullptr;
  rnp::check(rnp_key_get_alg(key.get(), &alg));
  if (rnp::take(alg) != "SM2") {
    // A text signature (type 0x01), made here from the signing key's secret key packet:
    // the library only makes binary ones.
    const std::string fpr = rnp::fingerprint(key.get());
    auto body = secret_key_body(s.impl().ffi.get(), fpr, &s.impl().passphrase);
    if (!body) throw util::Error("signing key secret not readable");
    const packets::SigningSecret secret(body->span());
    auto packet = packets::signature(0x01, {reinterpret_cast<const std::uint8_t*>(canon.data()), canon.size()},
                                     secret, fingerprint_octets(fpr), static_cast<std::uint32_t>(util::now_unix()));
    return armoured_signature(packet);
  }
  // SM2 keys (only the library itself makes them) sign through the library, which makes a
  // binary signature over the canonical text: the same digest for a verifier of CR LF text.
  // The library refuses an empty memory input; an empty text is read through a callback.
  const SigningKey unlocked = signing_keypair(s);
  rnp::Input in;
  if (canon.empty()) {
    rnp_input_t i = nullptr;
    rnp::check(rnp_input_from_callback(
        &i, [](void*, void*, size_t, size_t* got) { *got = 0; return true; }, [](void*) {}, nullptr));
    in.reset(i);
  } else {
    in = rnp::input_over(canon);
  }
  auto out = rnp::memory_output();
  rnp_op_sign_t op = nullptr;
  rnp::check(rnp_op_sign_detached_create(&op, s.impl().ffi.get(), in.get(), out.get()));
  std::unique_ptr<std::remove_pointer_t<rnp_op_sign_t>, decltype(&rnp_op_sign_destroy)> guard(op, rnp_op_sign_destroy);
  rnp_op_sign_signature_t sig = nullptr;
  rnp::check(rnp_op_sign_add_signature(op, unlocked.get(), &sig));
  rnp::check(rnp_op_sign_set_hash(op, "SHA512"));
  rnp::check(rnp_op_sign_set_armor(op, true));
  rnp::check(rnp_op_sign_set_creation_time(op, static_cast<std::uint32_t>(util::now_unix())));
  rnp::check(rnp_op_sign_execute(op));
  auto bytes = rnp::output_bytes(out.get());
  for (auto b : bytes)
    if (b >= 0x80) throw util::Error("signature armour is not valid UTF-8");
  return std::string(bytes.begin(), bytes.end());
}

namespace {

// The public keys of the signer certificates that parse, imported into `ffi`; answers how
// many were taken.
std::size_t import_signers(rnp_ffi_t ffi, const std::vector<std::string>& signers) {
  std::size_t held = 0;
  for (const auto& t : signers) {
    try {
      rnp::Ffi one = rnp::parse_one_cert(t);
      std::string prim = rnp::primary_fingerprints(one.get()).front();
      rnp::Key pk = rnp::key_by_fpr(one.get(), prim);
      auto pub = rnp::memory_output();
      rnp::check(rnp_key_export(pk.get(), pub.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
      rnp::import_keys(ffi, rnp::output_bytes(pub.get()));
      ++held;
    } catch (const util::Error&) {
      // a candidate that does not parse is skipped
    }
  }
  return held;
}

}  // namespace

bool any_signer_key(const std::vector<std::string>& signers) {
  try {
    rnp::Ffi ffi = rnp::new_ffi();
    return import_signers(ffi.get(), signers) > 0;
  } catch (...) {
    return false;
  }
}

bool verify_detached(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     const std::vector<std::string>& signers) {
  try {
    rnp::Ffi ffi = rnp::new_ffi();
    const std::size_t held = import_signers(ffi.get(), signers);
    if (held == 0) return false;
    // One verification pass with `at` as the reference time; answers whether a signature
    // is good, and notes signatures made slightly after `now` (the library refuses those).
    const std::int64_t now = util::now_unix();
    bool near_future = false;
    auto pass = [&](std::int64_t at) {
      rnp::check(rnp_set_timestamp(ffi.get(), static_cast<std::uint64_t>(at)));
      rnp::Input din;
      if (data.empty()) {
        rnp_input_t i = nullptr;
        rnp::check(rnp_input_from_callback(
            &i, [](void*, void*, size_t, size_t* got) { *got = 0; return true; }, [](void*) {}, nullptr));
        din.reset(i);
      } else {
        din = rnp::input_over(data);
      }
      auto sin = rnp::input_over(signature);
      rnp_op_verify_t v = nullptr;
      if (rnp_op_verify_detached_create(&v, ffi.get(), din.get(), sin.get()) != RNP_SUCCESS) return false;
      rnp::VerifyOp op(v);
      rnp_op_verify_execute(v);  // the per-signature results decide
      std::size_t n = 0;
      if (rnp_op_verify_get_signature_count(v, &n) != RNP_SUCCESS) return false;
      for (std::size_t i = 0; i < n; ++i) {
        rnp_op_verify_signature_t sig = nullptr;
        if (rnp_op_verify_get_signature_at(v, i, &sig) != RNP_SUCCESS) continue;
        std::uint32_t created = 0, expires = 0;
        if (rnp_op_verify_signature_get_times(sig, &created, &expires) != RNP_SUCCESS) continue;
        if (static_cast<std::int64_t>(created) > now + kSignatureSkewSeconds) continue;
        if (static_cast<std::int64_t>(created) > now) near_future = true;
        if (rnp_op_verify_signature_get_status(sig) == RNP_SUCCESS) return true;
      }
      return false;
    };
    if (pass(now)) return true;
    // Within the tolerated skew: judged as at the end of the tolerance.
    if (near_future) return pass(now + kSignatureSkewSeconds);
    return false;
  } catch (...) {
    return false;
  }
}

bool verify_detached_mime(std::span<const std::uint8_t> raw, const std::vector<std::string>& signers,
                          DetachedExtractor extract) {
  std::vector<std::uint8_t> region, sig;
  if (!extract || !extract(raw, region, sig)) return false;
  return verify_detached(region, sig, signers);
}

}  // namespace crypto
