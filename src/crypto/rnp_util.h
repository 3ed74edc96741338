// Thin RAII and error helpers over the librnp C API (internal to this module).
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace crypto::rnp {

struct FfiDel { void operator()(rnp_ffi_t p) const { rnp_ffi_destroy(p); } };
struct InputDel { void operator()(rnp_input_t p) const { rnp_input_destroy(p); } };
struct OutputDel { void operator()(rnp_output_t p) const { rnp_output_destroy(p); } };
struct KeyDel { void operator()(rnp_key_handle_t p) const { rnp_key_handle_destroy(p); } };
struct EncDel { void operator()(rnp_op_encrypt_t p) const { rnp_op_encrypt_destroy(p); } };
struct VerifyDel { void operator()(rnp_op_verify_t p) const { rnp_op_verify_destroy(p); } };
struct SigDel { void operator()(rnp_signature_handle_t p) const { rnp_signature_handle_destroy(p); } };

using Ffi = std::unique_ptr<std::remove_pointer_t<rnp_ffi_t>, FfiDel>;
using Input = std::unique_ptr<std::remove_pointer_t<rnp_input_t>, InputDel>;
using Output = std::unique_ptr<std::remove_pointer_t<rnp_output_t>, OutputDel>;
using Key = std::unique_ptr<std::remove_pointer_t<rnp_key_handle_t>, KeyDel>;
using EncOp = std::unique_ptr<std::remove_pointer_t<rnp_op_encrypt_t>, EncDel>;
using VerifyOp = std::unique_ptr<std::remove_pointer_t<rnp_op_verify_t>, VerifyDel>;
using Sig = std::unique_ptr<std::remove_pointer_t<rnp_signature_handle_t>, SigDel>;

// The library's text for a result code.
std::string message(rnp_result_t r);
// Throws util::Error(message(r)) unless r is success.
void check(rnp_result_t r);

// A fresh GPG-format key store with no providers.
Ffi new_ffi();
// An input over bytes that stay alive for the input's life (no copy).
Input input_over(std::span<const std::uint8_t> bytes);
inline Input input_over(std::string_view s) {
  return input_over({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
Output memory_output();
// The memory output's bytes (copied).
std::vector<std::uint8_t> output_bytes(rnp_output_t out);

// Takes ownership of a library string.
std::string take(char* s);

// Imports every key of `bytes` (public and secret) into `ffi`; throws the library's message.
void import_keys(rnp_ffi_t ffi, std::span<const std::uint8_t> bytes);
// Fingerprints of the primary keys held in `ffi`, in import order.
std::vector<std::string> primary_fingerprints(rnp_ffi_t ffi);
// Parses `bytes` as exactly one certificate into a fresh store; throws util::Error with
// the parser's reason ("expected one certificate, found N" for the count).
Ffi parse_one_cert(std::span<const std::uint8_t> bytes);
inline Ffi parse_one_cert(std::string_view s) {
  return parse_one_cert({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}
Key key_by_fpr(rnp_ffi_t ffi, const std::string& fpr);
// The primary key followed by its subkeys in certificate order.
std::vector<Key> cert_keys(rnp_ffi_t ffi, const std::string& primary_fpr);

std::string fingerprint(rnp_key_handle_t k);  // lower-case hex
std::string keyid(rnp_key_handle_t k);        // upper-case hex, as the library gives it
bool flag(rnp_result_t (*fn)(rnp_key_handle_t, bool*), rnp_key_handle_t k);

// Key-flag octet of the key's latest valid self-signature (binding signature for a
// subkey, user-id or direct-key self-signature for a primary); 0 when there is none.
std::uint8_t key_flags(rnp_key_handle_t k);
inline constexpr std::uint8_t kFlagCertify = 0x01, kFlagSign = 0x02, kFlagEncryptComms = 0x04,
                              kFlagEncryptStorage = 0x08;

}  // namespace crypto::rnp
