// Reading files of OpenPGP data: a read with EINTR retried, and the ASCII armour of a
// message file decoded to its binary packets as it is read (blob files may hold armour).
// Single-threaded; the decoder reads the FILE it is given and never closes it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace crypto {

// The piece the armour decoder reads at once; also the stdio buffer of a blob file that
// it reads.
inline constexpr std::size_t kArmorRawPiece = std::size_t{64} << 10;

// Reads an open file with EINTR retried; false on a read error (*got = 0 at its end).
bool read_file(std::FILE* f, void* buf, std::size_t len, std::size_t* got);

// The binary message inside an ASCII-armoured file, decoded as it is read: the
// "-----BEGIN PGP MESSAGE-----" line, armour header lines up to the blank line, then
// base64 up to the checksum line or the end line. The checksum is not checked: the
// message's own integrity protection covers the data.
class ArmorDecoder {
 public:
  // `base`: the file offset where the armour starts.
  ArmorDecoder(std::FILE* f, long base);

  // Goes back to the start of the armour and reads it up to its first data line; false
  // when the file holds no armoured message.
  bool restart();

  // Decoded bytes (*got = 0 at the end); false on a read error or a character that is
  // not base64.
  bool read(void* buf, std::size_t len, std::size_t* got);

 private:
  static constexpr std::size_t kOutPiece = 32768;

  int next_char();
  bool line(std::string& out);
  bool step(std::uint8_t c, const std::array<std::int8_t, 256>& sym);
  bool decode_more();

  std::FILE* f_;
  long base_;
  std::vector<std::uint8_t> raw_;
  std::size_t raw_pos_ = 0, raw_len_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t out_pos_ = 0;
  std::string pending_;
  std::size_t pending_pos_ = 0;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  bool line_start_ = true;
  bool done_ = false;
};

}  // namespace crypto
