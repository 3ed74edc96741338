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

namespace {

const EVP_CIPHER* cfb_of(std::size_t key_len) {
  return key_len == 16 ? EVP_aes_128_cfb128() : key_len == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
}

// OpenSSL's CFB over `in` (zero IV), encrypting or decrypting.
Bytes openssl_cfb(const Bytes& key, const Bytes& in, bool encrypt) {
  Bytes out(in.size());
  static const std::uint8_t kZero[16] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_CipherInit_ex(c, cfb_of(key.size()), nullptr, key.data(), kZero, encrypt ? 1 : 0), 1);
  if (!in.empty()) EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

Bytes sha1(const std::uint8_t* p, std::size_t n) {
  Bytes d(20);
  unsigned int dl = 0;
  EXPECT_EQ(EVP_Digest(p, n, d.data(), &dl, EVP_sha1(), nullptr), 1);
  return d;
}

constexpr std::size_t kPiece = 64 * 1024;  // the decryptor's batch

TEST(CfbSha1Decrypt, MatchesOpenSslForEveryKeyLengthAcrossBoundaries) {
  if (!crypto::seipd::CfbSha1Decrypt::available()) GTEST_SKIP() << "no AES and SHA instructions here";
  static const std::size_t kSizes[] = {20, 21, 31, 63, 64, 65, 83, 84, 85, 148, kPiece - 1, kPiece, kPiece + 1,
                                       (std::size_t(3) << 20) + 5};
  static const std::size_t kFeeds[] = {1, 7, 64, 300, 5, kPiece + 3};
  for (std::size_t key_len : {16, 24, 32}) {
    const Bytes key = pattern(key_len, static_cast<unsigned>(key_len));
    for (std::size_t n : kSizes) {
      SCOPED_TRACE(std::to_string(key_len) + "/" + std::to_string(n));
      const Bytes ct = pattern(n, static_cast<unsigned>(n + key_len));
      const Bytes want = openssl_cfb(key, ct, false);
      crypto::seipd::CfbSha1Decrypt k(key.data(), key.size());
      Bytes got, out;
      std::size_t at = 0, turn = 0;
      while (at < n) {
        const std::size_t take = std::min(kFeeds[turn++ % 6], n - at);
        out.assign(take, 0);
        k.run(ct.data() + at, take, out.data());
        got.insert(got.end(), out.begin(), out.end());
        std::fill(out.begin(), out.end(), 0xEE);  // the caller may change its output at once
        at += take;
      }
      EXPECT_EQ(got, want);
      std::uint8_t digest[20];
      k.digest(digest);
      EXPECT_EQ(Bytes(digest, digest + 20), sha1(want.data(), n - 20));
    }
  }
}

crypto::seipd::SessionKey key_of(std::uint8_t alg) {
  crypto::seipd::SessionKey k;
  k.alg = alg;
  const Bytes raw = pattern(crypto::seipd::aes_key_len(alg), alg);
  k.key = util::SecretBuffer(raw.data(), raw.size());
  return k;
}

enum class Mdc { Right, Wrong, Missing };

// The encrypted data packet of a literal packet of `data`, sealed by hand so that its
// modification detection code can be wrong or missing.
Bytes seal(const crypto::seipd::SessionKey& key, const Bytes& data, Mdc mdc) {
  Bytes inner = pattern(16, 77);
  inner.push_back(inner[14]);
  inner.push_back(inner[15]);
  const Bytes head = crypto::seipd::literal_header('b', data.size());
  inner.insert(inner.end(), head.begin(), head.end());
  inner.insert(inner.end(), data.begin(), data.end());
  inner.push_back(mdc == Mdc::Missing ? 0xD2 : 0xD3);
  inner.push_back(0x14);
  Bytes code = sha1(inner.data(), inner.size());
  if (mdc == Mdc::Wrong) code[7] ^= 1;
  inner.insert(inner.end(), code.begin(), code.end());
  const Bytes raw(key.key.data(), key.key.data() + key.key.size());
  const Bytes ct = openssl_cfb(raw, inner, true);
  Bytes packet;
  crypto::packets::put_header(packet, crypto::packets::kSeipd, 1 + ct.size());
  packet.push_back(1);
  packet.insert(packet.end(), ct.begin(), ct.end());
  return packet;
}

// The literal data collected in place, the packet given in pieces of `piece` octets.
Bytes collect(const crypto::seipd::SessionKey& key, const Bytes& packet, std::size_t piece, std::uint64_t limit,
              bool* over = nullptr) {
  util::SecretBuffer into;
  crypto::seipd::Decryptor dec(key, into, limit);
  Outer outer(dec);
  crypto::seipd::Framer framer(outer);
  try {
    for (std::size_t at = 0; at < packet.size(); at += piece)
      framer.feed(std::span<const std::uint8_t>(packet).subspan(at, std::min(piece, packet.size() - at)));
    EXPECT_TRUE(framer.finish());
    dec.finish();
  } catch (...) {
    if (over) *over = dec.over_limit();
    throw;
  }
  return Bytes(into.data(), into.data() + into.size());
}

template <typename Fn>
bool refused(Fn&& fn) {
  try {
    fn();
  } catch (const util::Error&) {
    return true;
  } catch (const crypto::seipd::NeedLibrary&) {
    return true;
  }
  return false;
}

// Both kernels (the one-pass one where the processor has it, and OpenSSL's two passes),
// each key length, sizes around block and piece boundaries, the packet fed in uneven
// pieces, collected in place and handed out piece by piece; damage fails in every form.
TEST(Seipd, BothKernelsOpenEveryKeyLengthAndRefuseDamage) {
  struct Restore {
    ~Restore() { crypto::seipd::detail::allow_one_pass(true); }
  } restore;
  static const std::size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, kPiece - 27, kPiece - 1, kPiece, kPiece + 1,
                                       (std::size_t(2) << 20) + 3};
  for (bool one_pass : {true, false}) {
    crypto::seipd::detail::allow_one_pass(one_pass);
    for (std::uint8_t alg : {7, 8, 9}) {
      const auto key = key_of(alg);
      for (std::size_t n : kSizes) {
        SCOPED_TRACE(std::to_string(one_pass) + "/" + std::to_string(alg) + "/" + std::to_string(n));
        const Bytes data = pattern(n, static_cast<unsigned>(n * 3 + alg));
        const Bytes packet = seal(key, data, Mdc::Right);
        const Bytes partial = as_partial(packet);
        for (std::size_t piece : {std::size_t(1) + (n > 4096 ? 4095 : 0), std::size_t(13), kPiece + 7}) {
          EXPECT_EQ(collect(key, packet, piece, n), data);
          EXPECT_EQ(collect(key, partial, piece, n), data);
          EXPECT_EQ(open(key, packet, piece), data);
        }
        // One octet of literal data over the limit refuses the whole.
        if (n > 0) {
          bool over = false;
          EXPECT_THROW(collect(key, packet, 4096, n - 1, &over), util::Error);
          EXPECT_TRUE(over);
        }
        for (Mdc bad : {Mdc::Wrong, Mdc::Missing}) {
          EXPECT_THROW(collect(key, seal(key, data, bad), 4096, n), util::Error);
          EXPECT_THROW(open(key, seal(key, data, bad), 4096), util::Error);
        }
        for (std::size_t at : {std::size_t(40), packet.size() / 2, packet.size() - 30, packet.size() - 1}) {
          if (at < 3) continue;
          Bytes flipped = packet;
          flipped[at] ^= 0x08;
          // Fails, or (a changed inner packet tag) hands the message to the library.
          EXPECT_TRUE(refused([&] { collect(key, flipped, kPiece, n); })) << at;
          EXPECT_TRUE(refused([&] { open(key, flipped, kPiece); })) << at;
        }
      }
    }
  }
}

}  // namespace

namespace {

// One packet's body lengths from `at`: each part's length and whether it was partial.
struct Framing {
  std::uint8_t tag = 0;
  std::vector<std::pair<std::size_t, bool>> parts;
  Bytes body;
  std::size_t end = 0;  // where the next packet starts
};

Framing walk(const Bytes& b, std::size_t at) {
  Framing f;
  if (at >= b.size() || (b[at] & 0xC0) != 0xC0) {
    ADD_FAILURE() << "no new-format packet at " << at;
    return f;
  }
  f.tag = b[at++] & 0x3f;
  for (bool more = true; more && at < b.size();) {
    const std::uint8_t l0 = b[at++];
    std::size_t len = 0;
    more = false;
    if (l0 < 192) {
      len = l0;
    } else if (l0 < 224) {
      len = ((std::size_t(l0) - 192) << 8) + b.at(at++) + 192;
    } else if (l0 == 255) {
      for (int i = 0; i < 4; ++i) len = (len << 8) | b.at(at++);
    } else {
      len = std::size_t(1) << (l0 & 0x1f);
      more = true;
    }
    if (at + len > b.size()) {
      ADD_FAILURE() << "part runs past the end";
      return f;
    }
    f.parts.emplace_back(len, more);
    f.body.insert(f.body.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
  }
  f.end = at;
  return f;
}

// Every part but the last is a partial one of `part` octets, the last is definite and
// shorter; a body shorter than one part has a single definite length.
void expect_parts(const Framing& f, std::size_t part) {
  ASSERT_FALSE(f.parts.empty());
  for (std::size_t i = 0; i + 1 < f.parts.size(); ++i) EXPECT_EQ(f.parts[i], std::make_pair(part, true)) << i;
  EXPECT_FALSE(f.parts.back().second);
  EXPECT_LT(f.parts.back().first, part);
  EXPECT_EQ(f.parts.size(), f.body.size() / part + 1);
}

// The stream form: literal data written piece by piece, both packets in partial lengths
// (literal parts of 8 KiB, encrypted parts of 64 KiB). The packet is taken apart by hand
// (framing, OpenSSL's CFB, the prefix check, the code) and opened by our decryptor, with
// both encryption paths (AES-256 on the one-pass kernel where there is one, AES-128 on
// OpenSSL), for sizes around both part sizes, written in 8 KiB pieces and unevenly.
TEST(Seipd, StreamEncryptorFramesBothPacketsInParts) {
  constexpr std::size_t kLit = 8192, kOuter = 65536;
  std::vector<std::size_t> sizes = {0, 1, 185, 186, 505, 506, kLit - 7, kLit - 6, kLit - 5, 2 * kLit - 6,
                                    (std::size_t(3) << 20) + 5};
  // 65,479 octets make an encrypted body of exactly one part (then a last part of none).
  for (std::size_t n = 65479 - 3; n <= 65479 + 3; ++n) sizes.push_back(n);
  for (std::uint8_t alg : {9, 7}) {
    const auto key = key_of(alg);
    const Bytes raw(key.key.data(), key.key.data() + key.key.size());
    for (std::size_t n : sizes) {
      const Bytes data = pattern(n, static_cast<unsigned>(n + alg));
      for (bool even : {true, false}) {
        SCOPED_TRACE(std::to_string(alg) + "/" + std::to_string(n) + (even ? " in 8 KiB pieces" : " unevenly"));
        Bytes packet;
        crypto::seipd::StreamEncryptor enc(key, 'b', [&](std::span<const std::uint8_t> p) {
          packet.insert(packet.end(), p.begin(), p.end());
        });
        static const std::size_t kUneven[] = {1, 7, kLit - 1, 20000, 3};
        for (std::size_t at = 0, turn = 0; at < n;) {
          const std::size_t take = std::min(even ? kLit : kUneven[turn++ % 5], n - at);
          enc.write(std::span<const std::uint8_t>(data).subspan(at, take));
          at += take;
        }
        enc.finish();

        const Framing outer = walk(packet, 0);
        EXPECT_EQ(outer.tag, crypto::packets::kSeipd);
        EXPECT_EQ(outer.end, packet.size());
        expect_parts(outer, kOuter);
        ASSERT_GE(outer.body.size(), 1u + 18 + 22);
        EXPECT_EQ(outer.body[0], 1);
        const Bytes plain = openssl_cfb(raw, Bytes(outer.body.begin() + 1, outer.body.end()), false);
        EXPECT_EQ(plain[14], plain[16]);
        EXPECT_EQ(plain[15], plain[17]);
        const std::size_t mdc = plain.size() - 22;
        EXPECT_EQ(plain[mdc], 0xD3);
        EXPECT_EQ(plain[mdc + 1], 0x14);
        EXPECT_EQ(Bytes(plain.begin() + static_cast<std::ptrdiff_t>(mdc) + 2, plain.end()), sha1(plain.data(), mdc + 2));
        const Framing lit = walk(Bytes(plain.begin() + 18, plain.begin() + static_cast<std::ptrdiff_t>(mdc)), 0);
        EXPECT_EQ(lit.tag, crypto::packets::kLiteral);
        EXPECT_EQ(lit.end, mdc - 18);
        expect_parts(lit, kLit);
        ASSERT_EQ(lit.body.size(), 6 + n);
        EXPECT_EQ(Bytes(lit.body.begin(), lit.body.begin() + 6), (Bytes{'b', 0, 0, 0, 0, 0}));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), lit.body.begin() + 6));

        EXPECT_EQ(open(key, packet, 4099), data);
      }
    }
  }
}

}  // namespace
