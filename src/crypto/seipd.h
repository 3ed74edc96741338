// The bulk data of our messages, done here on OpenSSL instead of in the OpenPGP library:
// the symmetrically encrypted integrity-protected data packet, version 1 (AES in OpenPGP's
// CFB mode with a zero IV, the random prefix with its two repeated octets, and the
// modification detection code: SHA-1 over prefix and plaintext packets, then "D3 14").
//
// Decryption is pushed piece by piece and batched over whole runs of blocks: CFB
// decryption of a run is parallel (the keystream of a block is the encryption of the
// ciphertext block before it). With the AES and SHA instructions one pass decrypts and
// hashes (crypto/cfb_sha1.h); elsewhere OpenSSL runs an ECB pass over the previous
// ciphertext blocks and an XOR, then hashes the piece while it is in cache. Collected
// into one buffer, the plaintext is decrypted in place there (no copy of the literal
// data; it only moves down over inner packet framing).
// Inside, literal data packets are unpacked (one-pass signatures and signatures are
// skipped; checking them is the library's business). Compressed data and other inner
// packets end the work with NeedLibrary before any plaintext was handed out, so the
// caller can let the library read the message instead.
//
// The modification detection code is only known at the end: plaintext handed out before
// finish() is not yet checked; finish() throws when the code is wrong or missing, and a
// caller must release plaintext as complete only after it returned.
//
// Single-threaded; a Decryptor or StreamEncryptor serves one message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/secret_buffer.h"

namespace crypto::seipd {

// An AES session key: the OpenPGP algorithm id (7 AES-128, 8 AES-192, 9 AES-256) and its
// octets.
struct SessionKey {
  std::uint8_t alg = 0;
  util::SecretBuffer key;
};
// Octets of the key of an AES algorithm id; 0 for any other algorithm.
std::size_t aes_key_len(std::uint8_t alg);

// Thrown when the message holds something only the library reads (compressed data,
// packets we do not unpack); nothing has been handed out yet when it is thrown.
struct NeedLibrary {};

// Whether `key` opens the encrypted data whose first ciphertext octets (after the version
// octet) are `head`: the prefix's last two octets repeat its two before.
bool quick_check(const SessionKey& key, std::span<const std::uint8_t> head);

class Decryptor {
 public:
  // Receives literal data in order; answers false to stop (the decryption then fails
  // with "output refused").
  using Out = std::function<bool(std::span<const std::uint8_t>)>;

  Decryptor(const SessionKey& key, Out out);
  // Appends the literal data to `into`, decrypting straight into its storage (reserve
  // room up front when the size is known; it grows as needed). More than `limit` octets
  // of literal data stop the decryption with "output refused" and over_limit(); at most
  // limit + 1 are kept.
  Decryptor(const SessionKey& key, util::SecretBuffer& into, std::uint64_t limit);
  ~Decryptor();
  Decryptor(const Decryptor&) = delete;
  Decryptor& operator=(const Decryptor&) = delete;

  // The packet body in order, the version octet first. Throws util::Error on damage,
  // NeedLibrary as above.
  void feed(std::span<const std::uint8_t> body);
  // The end of the body: checks the modification detection code and that the inner
  // packets are complete. Throws util::Error.
  void finish();
  // Whether the literal data went over the limit given to the collecting form.
  bool over_limit() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Walks the framing of an OpenPGP packet stream given piece by piece: old and new format
// headers, definite and partial body lengths. Reports each packet's start, its body in
// pieces and its end.
class Framer {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void start(std::uint8_t tag) = 0;
    virtual void body(std::span<const std::uint8_t> piece) = 0;
    virtual void end() = 0;
  };
  explicit Framer(Events& ev) : ev_(ev) {}
  // Throws util::Error on a malformed header.
  void feed(std::span<const std::uint8_t> in);
  // Whether the stream ended on a packet boundary (an indeterminate length ends here).
  bool finish();

 private:
  enum class State { Header, Body, PartLength };
  Events& ev_;
  State state_ = State::Header;
  std::uint8_t hdr_[6] = {};
  std::size_t hdr_len_ = 0;
  std::uint64_t remaining_ = 0;
  bool partial_ = false;
  bool indeterminate_ = false;
};

// The encrypted data packet (header included, definite length) of an inner stream made of
// a literal packet's header (or nothing: `data` is then the whole inner stream) and
// `data`, under a fresh random prefix. `out` receives the packet in pieces.
void encrypt_literal(const SessionKey& key, std::span<const std::uint8_t> literal_header,
                     std::span<const std::uint8_t> data,
                     const std::function<void(std::span<const std::uint8_t>)>& out);
// The same into `dest`, which holds encrypted_size(literal_header.size() + data.size())
// octets.
void encrypt_literal_into(const SessionKey& key, std::span<const std::uint8_t> literal_header,
                          std::span<const std::uint8_t> data, std::uint8_t* dest);
// Octets of the packet encrypt_literal writes.
std::uint64_t encrypted_size(std::uint64_t inner_size);

// The encrypted data packet (header included) of one literal packet ('b' or 'u', empty
// name, date 0) whose length is not known up front, made from literal data given piece by
// piece. Both packets have partial body lengths (the literal packet in parts of 8 KiB, the
// encrypted data packet in parts of 64 KiB), then a last part of definite length; a packet
// shorter than one part gets a definite length alone. Of the plaintext only the literal
// octets that do not fill a part yet are held (six when written in 8 KiB pieces; wiped when
// dropped), of the output at most one part. After a throw (also one from `out`) the object
// is only to be dropped.
class StreamEncryptor {
 public:
  using Out = std::function<void(std::span<const std::uint8_t>)>;

  StreamEncryptor(const SessionKey& key, char format, Out out);
  ~StreamEncryptor();
  StreamEncryptor(const StreamEncryptor&) = delete;
  StreamEncryptor& operator=(const StreamEncryptor&) = delete;

  // The next literal data, any length.
  void write(std::span<const std::uint8_t> data);
  // The end of the literal data: writes what is held, the modification detection code and
  // the last part.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A literal packet's header ('b' or 'u', empty name, date 0) for `data_len` octets.
std::vector<std::uint8_t> literal_header(char format, std::uint64_t data_len);

namespace detail {
// Whether decryption may use the one-pass kernel when the processor has it (the default)
// or always OpenSSL's two passes; tests prove both.
void allow_one_pass(bool on);
}  // namespace detail

}  // namespace crypto::seipd
