// Detached OpenPGP signatures, as PGP/MIME signed mail carries them.
//
// Signing canonicalises the text (CR LF -> LF, then LF -> CR LF; a lone CR stays) and
// signs those bytes with the session's signing key as a text signature (type 0x01),
// SHA-512, so that a verifier given the text with any line ends (LF, CR LF or mixed)
// hashes the same canonical bytes. The packet is made in our packet layer from the
// signing key's secret key packet (RSA, DSA, ECDSA and EdDSA keys); SM2 keys sign through
// the library, which only makes binary signatures (over the same canonical bytes).
// Verification needs no session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

class Session;

// Future creation times up to this far ahead are accepted (clocks drift).
inline constexpr std::int64_t kSignatureSkewSeconds = 1800;

// The text in canonical form: every line end CR LF.
std::string canonical_text(std::string_view text);

// The armoured detached signature ("-----BEGIN PGP SIGNATURE-----") of the canonical
// text, made with the session's signing key (a subkey signs as itself: its material, its
// issuer). Throws "no signing-capable key", the unlock failure, or the signing failure.
// The caller holds the CryptoState lock.
std::string sign_detached(const Session& s, std::string_view text);

// Whether any signature of `signature` (armoured or binary) verifies `data` with one of
// `signers` (armoured or binary certificates; unparsable ones are skipped). A key that is
// not valid, alive, unrevoked and signing-capable when it signed, a signature that is not
// alive now or made more than 30 minutes in the future, a changed text and unparsable
// signature data all answer false. Never throws.
bool verify_detached(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature,
                     const std::vector<std::string>& signers);

// Whether at least one of `signers` parses as a certificate, that is whether
// verify_detached has any key to check with. Never throws.
bool any_signer_key(const std::vector<std::string>& signers);

// PGP/MIME: `extract` gives the signed region and the decoded signature part of a raw
// multipart/signed message (false when it has none); the answer is verify_detached of
// those two.
using DetachedExtractor = bool (*)(std::span<const std::uint8_t> raw, std::vector<std::uint8_t>& signed_region,
                                   std::vector<std::uint8_t>& signature);
bool verify_detached_mime(std::span<const std::uint8_t> raw, const std::vector<std::string>& signers,
                          DetachedExtractor extract);

}  // namespace crypto
