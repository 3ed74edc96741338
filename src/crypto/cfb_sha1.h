// One pass of AES-256 in OpenPGP's CFB mode (zero IV) together with the SHA-1 of the same
// plaintext, on processors with the AES and SHA instructions: CFB encryption is one long
// chain of dependent AES rounds and SHA-1 another, so running both over each 64-octet
// piece lets the processor overlap them instead of paying for one after the other.
//
// CfbSha1Decrypt is the reverse, for AES-128, -192 and -256: CFB decryption is parallel
// (the keystream of a block is the encryption of the ciphertext block before it), so the
// four blocks of a 64-octet piece go through the AES rounds side by side while SHA-1
// hashes the plaintext of a piece decrypted just before, in the same loop.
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

class CfbSha1Decrypt {
 public:
  // CfbSha1::available(), and decryption agrees with OpenSSL for every key length.
  static bool available();

  // `key_len` is 16, 24 or 32.
  CfbSha1Decrypt(const std::uint8_t* key, std::size_t key_len);
  ~CfbSha1Decrypt();
  CfbSha1Decrypt(const CfbSha1Decrypt&) = delete;
  CfbSha1Decrypt& operator=(const CfbSha1Decrypt&) = delete;

  // Decrypts `n` octets (any length, continuing the stream) into `out`, which must not
  // overlap `in`. The hash runs behind: octets are hashed once 20 more follow them, and
  // those not hashed yet are kept here, so `out` may be changed once run() returned.
  void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out);
  // The SHA-1 of everything decrypted except its last 20 octets (where a modification
  // detection code sits); at least 20 octets must have been decrypted.
  void digest(std::uint8_t out[20]) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace crypto::seipd
