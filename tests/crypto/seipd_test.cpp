// Our encrypted data packet on its own: the one-pass cipher and hash against OpenSSL, and
// encryption, framing and decryption round trips in uneven pieces.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "crypto/cfb_sha1.h"
#include "crypto/packets.h"
#include "crypto/seipd.h"
#include "util/error.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 r(seed);
  for (auto& c : b) c = static_cast<std::uint8_t>(r());
  return b;
}

crypto::seipd::SessionKey aes256_key() {
  crypto::seipd::SessionKey k;
  k.alg = 9;
  Bytes raw = pattern(32, 1);
  k.key = util::SecretBuffer(raw.data(), raw.size());
  return k;
}

TEST(CfbSha1, MatchesOpenSslOverEveryPaddingCase) {
  if (!crypto::seipd::CfbSha1::available()) GTEST_SKIP() << "no AES and SHA instructions here";
  const Bytes key = pattern(32, 2);
  for (std::size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 100003}) {
    SCOPED_TRACE(n);
    const Bytes msg = pattern(n, static_cast<unsigned>(n));
    // OpenSSL: CFB over the message followed by its SHA-1.
    Bytes stream = msg;
    stream.resize(n + 20);
    unsigned int dl = 0;
    ASSERT_EQ(EVP_Digest(msg.data(), n, stream.data() + n, &dl, EVP_sha1(), nullptr), 1);
    Bytes want(n + 20);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    static const std::uint8_t kZero[16] = {};
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_cfb128(), nullptr, key.data(), kZero), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, want.data(), &len, stream.data(), static_cast<int>(stream.size())), 1);
    EVP_CIPHER_CTX_free(c);
    // Ours, in pieces of 1, 7, 64 and 300 octets in turn.
    crypto::seipd::CfbSha1 cs(key.data());
    Bytes got(n + 20 + 200);
    std::size_t in = 0, out = 0, turn = 0;
    static const std::size_t kPieces[] = {1, 7, 64, 300};
    while (in < n) {
      std::size_t take = std::min(kPieces[turn++ % 4], n - in);
      out += cs.feed(msg.data() + in, take, got.data() + out);
      in += take;
    }
    out += cs.finish(got.data() + out);
    got.resize(out);
    EXPECT_EQ(got, want);
  }
}

// The packet of `data` with its definite length turned into partial lengths of 512 octets.
Bytes as_partial(const Bytes& packet) {
  auto h = crypto::packets::parse_header(packet, 0);
  EXPECT_TRUE(h && !h->partial);
  Bytes body(packet.begin() + static_cast<std::ptrdiff_t>(h->header_len), packet.end());
  Bytes out{static_cast<std::uint8_t>(0xC0 | h->tag)};
  std::size_t at = 0;
  while (body.size() - at > 512) {
    out.push_back(0xE9);  // 2^9
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + 512));
    at += 512;
  }
  Bytes last;
  crypto::packets::put_header(last, 0, body.size() - at);
  out.insert(out.end(), last.begin() + 1, last.end());  // the length alone
  out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.end());
  return out;
}

struct Outer : crypto::seipd::Framer::Events {
  crypto::seipd::Decryptor& d;
  explicit Outer(crypto::seipd::Decryptor& dec) : d(dec) {}
  void start(std::uint8_t tag) override { EXPECT_EQ(tag, crypto::packets::kSeipd); }
  void body(std::span<const std::uint8_t> p) override { d.feed(p); }
  void end() override {}
};

Bytes open(const crypto::seipd::SessionKey& key, const Bytes& packet, std::size_t piece) {
  Bytes plain;
  crypto::seipd::Decryptor dec(key, [&](std::span<const std::uint8_t> p) {
    plain.insert(plain.end(), p.begin(), p.end());
    return true;
  });
  Outer outer(dec);
  crypto::seipd::Framer framer(outer);
  for (std::size_t at = 0; at < packet.size(); at += piece)
    framer.feed(std::span<const std::uint8_t>(packet).subspan(at, std::min(piece, packet.size() - at)));
  EXPECT_TRUE(framer.finish());
  dec.finish();
  return plain;
}

TEST(Seipd, RoundTripsInPiecesWithDefiniteAndPartialLengths) {
  const auto key = aes256_key();
  for (std::size_t n : {0, 1, 17, 4096, 70001}) {
    const Bytes data = pattern(n, 9);
    const Bytes head = crypto::seipd::literal_header('b', n);
    Bytes packet(crypto::seipd::encrypted_size(head.size() + n));
    crypto::seipd::encrypt_literal_into(key, head, data, packet.data());
    Bytes pieces;
    crypto::seipd::encrypt_literal(key, head, data, [&](std::span<const std::uint8_t> p) {
      pieces.insert(pieces.end(), p.begin(), p.end());
    });
    EXPECT_EQ(pieces.size(), packet.size());
    for (std::size_t piece : {std::size_t(1), std::size_t(13), std::size_t(1) << 20}) {
      SCOPED_TRACE(std::to_string(n) + "/" + std::to_string(piece));
      EXPECT_EQ(open(key, packet, piece), data);
      EXPECT_EQ(open(key, pieces, piece), data);
      EXPECT_EQ(open(key, as_partial(packet), piece), data);
    }
    // Any changed octet after the version fails the modification detection code (or,
    // in the prefix, the session key check).
    for (std::size_t back : {std::size_t(1), std::size_t(21), std::size_t(23), packet.size() - 8}) {
      Bytes bad = packet;
      bad[bad.size() - back] ^= 0x40;
      EXPECT_THROW(open(key, bad, 4096), util::Error) << n << " " << back;
    }
  }
}

}  // namespace
