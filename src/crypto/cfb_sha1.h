// One pass of AES-256 in OpenPGP's CFB mode (zero IV) together with the SHA-1 of the same
// plaintext, on processors with the AES and SHA instructions: CFB encryption is one long
// chain of dependent AES rounds and SHA-1 another, so running both over each 64-octet
// piece lets the processor overlap them instead of paying for one after the other.
//
// Used by our encrypted data packet (crypto/seipd.cpp) when available(); elsewhere the
// same work goes through OpenSSL in two passes. Single-threaded; one object per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace crypto::seipd {

class CfbSha1 {
 public:
  // Whether the processor has the instructions and they agree with OpenSSL on a known
  // input (checked once per process).
  static bool available();

  explicit CfbSha1(const std::uint8_t key[32]);
  ~CfbSha1();
  CfbSha1(const CfbSha1&) = delete;
  CfbSha1& operator=(const CfbSha1&) = delete;

  // Hashes and encrypts `n` octets; writes whole 64-octet pieces to `out` (which has room
  // for n + 63) and answers how many it wrote. The rest waits for more input.
  std::size_t feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // Encrypts what waits, then the 20-octet SHA-1 of everything fed (which is encrypted
  // but not hashed); writes those octets (at most 83) to `out` and answers how many.
  std::size_t finish(std::uint8_t* out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace crypto::seipd
