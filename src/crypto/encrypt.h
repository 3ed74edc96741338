// OpenPGP encryption to public keys.
//
// Recipients are certificate texts (armoured or binary; secret parts ignored). Every key
// of every certificate that is valid now, alive, not revoked, of a supported algorithm and
// flagged for encryption of communications becomes one recipient, in list order and in
// each certificate's key order. Messages are AES-256 in an integrity-protected data packet
// (version 1, modification detection code), uncompressed, one version 3 key packet per
// recipient, literal data with an empty file name and date 0.
//
// Errors (util::Error, outer message): "parse recipient key",
// "no usable recipient encryption keys", "locked" (signing without a session),
// "no signing-capable key", "encrypt body" (reading/writing the stream), or the library's
// own message for a failed layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace crypto {

class Session;

// An armoured message ("-----BEGIN PGP MESSAGE-----", no header lines). `session` is
// needed only when `sign` is set (signature over the literal data: binary document,
// SHA-512, made with the session's signing key). `wildcard` writes the all-zero key id
// into every key packet (hidden recipients). The store key file is
// `encrypt(nullptr, key, true, {session.public_key_armored()}, false, false)`.
std::string encrypt(const Session* session, std::span<const std::uint8_t> plaintext, bool binary,
                    const std::vector<std::string>& recipients, bool sign, bool wildcard);

// The same message before its armour: the binary packets.
std::vector<std::uint8_t> encrypt_packets(const Session* session, std::span<const std::uint8_t> plaintext, bool binary,
                                          const std::vector<std::string>& recipients, bool sign, bool wildcard);
// The armour encrypt() puts around the packets, appended to `out`: the line
// "-----BEGIN PGP MESSAGE-----", an empty line, the base64 in lines of 76 characters, the
// CRC-24 line ("=" and four characters) and "-----END PGP MESSAGE-----", every line ending
// with CRLF. Its length for `packets` bytes.
void append_armoured_message(std::string& out, std::span<const std::uint8_t> packets);
std::size_t armoured_message_size(std::size_t packets);
// The CRC-24 of OpenPGP armour (RFC 4880, 6.1).
std::uint32_t crc24(std::span<const std::uint8_t> bytes);

// An unarmoured, unsigned message of bytes held in memory.
std::vector<std::uint8_t> encrypt_binary(std::span<const std::uint8_t> plaintext,
                                         const std::vector<std::string>& recipients);

// Streams an unarmoured, unsigned message from `reader` to `writer`, reading 1 MiB pieces;
// the literal and encrypted data packets have partial body lengths (the size is not
// known up front). Takes ownership of both files and closes them before returning (also
// on failure; the caller then deletes the destination). A failed read, write, final flush
// or close fails the call.
void encrypt_stream(std::FILE* reader, const std::vector<std::string>& recipients, std::FILE* writer);
// Receives the message in pieces, in order; answers 0 or the errno of a failed write,
// which fails the encryption with that error's system text ("write failed").
using MessageWriter = std::function<int(std::span<const std::uint8_t>)>;
// The same into a writer (a util::FileSink for a file); the reader is closed before
// returning. The caller flushes or closes what `write` writes into.
void encrypt_stream_to(std::FILE* reader, const std::vector<std::string>& recipients, const MessageWriter& write);
// The same from bytes in memory.
void encrypt_stream(std::span<const std::uint8_t> plaintext, const std::vector<std::string>& recipients,
                    std::FILE* writer);

}  // namespace crypto
