#include "crypto/packets.h"

#include <stdexcept>

#include "util/error.h"

namespace crypto::packets {

std::optional<Header> parse_header(std::span<const std::uint8_t> b, std::size_t at) {
  if (at >= b.size()) return std::nullopt;
  std::uint8_t first = b[at];
  if (!(first & 0x80)) return std::nullopt;
  Header h;
  if (first & 0x40) {  // new format
    h.tag = first & 0x3f;
    if (at + 1 >= b.size()) return std::nullopt;
    std::uint8_t l0 = b[at + 1];
    if (l0 < 192) {
      h.body_len = l0;
      h.header_len = 2;
    } else if (l0 < 224) {
      if (at + 2 >= b.size()) return std::nullopt;
      h.body_len = ((std::size_t(l0) - 192) << 8) + b[at + 2] + 192;
      h.header_len = 3;
    } else if (l0 == 255) {
      if (at + 5 >= b.size()) return std::nullopt;
      h.body_len = (std::size_t(b[at + 2]) << 24) | (std::size_t(b[at + 3]) << 16) | (std::size_t(b[at + 4]) << 8) |
                   b[at + 5];
      h.header_len = 6;
    } else {
      h.body_len = std::size_t(1) << (l0 & 0x1f);
      h.header_len = 2;
      h.partial = true;
    }
  } else {  // old format
    h.tag = (first >> 2) & 0x0f;
    switch (first & 0x03) {
      case 0:
        if (at + 1 >= b.size()) return std::nullopt;
        h.body_len = b[at + 1];
        h.header_len = 2;
        break;
      case 1:
        if (at + 2 >= b.size()) return std::nullopt;
        h.body_len = (std::size_t(b[at + 1]) << 8) | b[at + 2];
        h.header_len = 3;
        break;
      case 2:
        if (at + 4 >= b.size()) return std::nullopt;
        h.body_len = (std::size_t(b[at + 1]) << 24) | (std::size_t(b[at + 2]) << 16) |
                     (std::size_t(b[at + 3]) << 8) | b[at + 4];
        h.header_len = 5;
        break;
      default:
        h.header_len = 1;
        h.partial = true;
        break;
    }
  }
  return h;
}

void put_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t len) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
  if (len < 192) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 8384) {
    std::size_t v = len - 192;
    out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  } else {
    if (len > 0xffffffffULL) throw util::Error("packet too large");
    out.push_back(0xff);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((len >> s) & 0xff));
  }
}

std::vector<std::uint8_t> literal(char format, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  const std::size_t body = 1 + 1 + 4 + data.size();  // format, name length 0, date
  out.reserve(body + 6);
  put_header(out, kLiteral, body);
  out.push_back(static_cast<std::uint8_t>(format));
  out.push_back(0);
  out.insert(out.end(), 4, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> one_pass_sig(std::uint8_t sig_type, std::uint8_t hash_alg, std::uint8_t pk_alg,
                                       const KeyId& issuer) {
  std::vector<std::uint8_t> out;
  put_header(out, kOnePassSig, 13);
  out.push_back(3);
  out.push_back(sig_type);
  out.push_back(hash_alg);
  out.push_back(pk_alg);
  out.insert(out.end(), issuer.begin(), issuer.end());
  out.push_back(1);
  return out;
}

std::optional<KeyPackets> key_packets(std::span<const std::uint8_t> b) {
  KeyPackets kp;
  std::size_t at = 0;
  while (at < b.size()) {
    auto h = parse_header(b, at);
    if (!h) return std::nullopt;
    if (h->tag != kPkesk && h->tag != kSkesk && h->tag != kMarker) break;
    if (h->partial) return std::nullopt;
    std::size_t body = at + h->header_len;
    if (body + h->body_len > b.size()) return std::nullopt;
    if (h->tag == kPkesk && h->body_len >= 10 && b[body] == 3) kp.keyid_offsets.push_back(body + 1);
    at = body + h->body_len;
  }
  kp.end = at;
  return kp;
}

void set_key_ids(std::span<std::uint8_t> prefix, const KeyPackets& kp, const KeyId& id) {
  for (std::size_t off : kp.keyid_offsets) {
    if (off + id.size() > prefix.size()) throw util::Error("key packet out of range");
    std::copy(id.begin(), id.end(), prefix.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

KeyId key_id_from_hex(const std::string& hex) {
  KeyId id{};
  if (hex.size() != 16) throw util::Error("bad key id");
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw util::Error("bad key id");
  };
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return id;
}

}  // namespace crypto::packets
