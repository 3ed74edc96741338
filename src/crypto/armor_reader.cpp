#include "crypto/armor_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/base64.h"

namespace crypto {

namespace {

constexpr std::size_t kMaxArmorLine = 65536;
constexpr int kEof = -1, kErr = -2;

// Values of the base64 symbols by byte, -1 for the rest (from the one alphabet).
const std::array<std::int8_t, 256>& symbols() {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<std::int8_t>(util::b64_symbol(static_cast<unsigned char>(c)));
    return t;
  }();
  return table;
}

}  // namespace

bool read_file(std::FILE* f, void* buf, std::size_t len, std::size_t* got) {
  for (;;) {
    std::size_t n = std::fread(buf, 1, len, f);
    if (n > 0 || !std::ferror(f)) {
      *got = n;
      return true;
    }
    if (errno != EINTR) return false;
    std::clearerr(f);
  }
}

ArmorDecoder::ArmorDecoder(std::FILE* f, long base) : f_(f), base_(base), raw_(kArmorRawPiece) { out_.reserve(kOutPiece); }

bool ArmorDecoder::restart() {
  if (base_ < 0 || std::fseek(f_, base_, SEEK_SET) != 0) return false;
  std::clearerr(f_);
  raw_pos_ = raw_len_ = 0;
  out_.clear();
  out_pos_ = 0;
  pending_.clear();
  pending_pos_ = 0;
  acc_ = 0;
  bits_ = 0;
  line_start_ = true;
  done_ = false;
  std::string l;
  do {
    if (!line(l)) return false;
  } while (l.empty());
  if (l.rfind("-----BEGIN PGP MESSAGE-----", 0) != 0) return false;
  for (;;) {
    if (!line(l)) return false;
    if (l.empty()) break;
    if (l.find(':') != std::string::npos) continue;  // "Key: value" header line
    pending_ = l + "\n";  // data without the blank line before it
    break;
  }
  return true;
}

bool ArmorDecoder::read(void* buf, std::size_t len, std::size_t* got) {
  if (out_pos_ == out_.size()) {
    if (done_) {
      *got = 0;
      return true;
    }
    if (!decode_more()) return false;
  }
  std::size_t n = std::min(len, out_.size() - out_pos_);
  std::memcpy(buf, out_.data() + out_pos_, n);
  out_pos_ += n;
  *got = n;
  return true;
}

int ArmorDecoder::next_char() {
  if (pending_pos_ < pending_.size()) return static_cast<unsigned char>(pending_[pending_pos_++]);
  if (raw_pos_ == raw_len_) {
    if (!read_file(f_, raw_.data(), raw_.size(), &raw_len_)) return kErr;
    raw_pos_ = 0;
    if (raw_len_ == 0) return kEof;
  }
  return raw_[raw_pos_++];
}

// One line without its line end and leading and trailing blanks; false at the end of the file.
bool ArmorDecoder::line(std::string& out) {
  out.clear();
  for (;;) {
    int c = next_char();
    if (c == kErr) return false;
    if (c == kEof && out.empty()) return false;
    if (c == kEof || c == '\n') break;
    if (out.size() >= kMaxArmorLine) return false;
    out.push_back(static_cast<char>(c));
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == ' ' || out.back() == '\t')) out.pop_back();
  std::size_t lead = out.find_first_not_of(" \t");
  out.erase(0, lead == std::string::npos ? out.size() : lead);
  return true;
}

// One character of the base64 body; false for a character that is not base64.
bool ArmorDecoder::step(std::uint8_t c, const std::array<std::int8_t, 256>& sym) {
  if (c == '\n') {
    line_start_ = true;
    return true;
  }
  if (c == '\r' || c == ' ' || c == '\t') return true;
  if (line_start_ && (c == '=' || c == '-')) {  // checksum or end line
    done_ = true;
    return true;
  }
  line_start_ = false;
  if (c == '=') return true;  // padding
  int v = sym[c];
  if (v < 0) return false;
  acc_ = ((acc_ << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
  bits_ += 6;
  if (bits_ >= 8) {
    bits_ -= 8;
    out_.push_back(static_cast<std::uint8_t>((acc_ >> bits_) & 0xff));
  }
  return true;
}

// Decodes up to one piece; the raw buffer is walked in place, the first data line
// (kept by restart) character by character.
bool ArmorDecoder::decode_more() {
  const auto& sym = symbols();
  out_.clear();
  out_pos_ = 0;
  while (out_.size() < kOutPiece && !done_) {
    if (pending_pos_ < pending_.size()) {
      if (!step(static_cast<std::uint8_t>(pending_[pending_pos_++]), sym)) return false;
      continue;
    }
    if (raw_pos_ == raw_len_) {
      if (!read_file(f_, raw_.data(), raw_.size(), &raw_len_)) return false;
      raw_pos_ = 0;
      if (raw_len_ == 0) {
        done_ = true;  // no end line: a cut message fails in the packet reader
        break;
      }
    }
    const std::uint8_t* p = raw_.data();
    std::size_t i = raw_pos_;
    const std::size_t end = raw_len_;
    while (i < end && out_.size() < kOutPiece && !done_) {
      int v = sym[p[i]];
      if (v < 0 || line_start_) {  // line ends, blanks, padding, the last lines
        if (!step(p[i++], sym)) return false;
        continue;
      }
      ++i;
      acc_ = ((acc_ << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
      bits_ += 6;
      if (bits_ >= 8) {
        bits_ -= 8;
        out_.push_back(static_cast<std::uint8_t>((acc_ >> bits_) & 0xff));
      }
    }
    raw_pos_ = i;
  }
  return true;
}

}  // namespace crypto
