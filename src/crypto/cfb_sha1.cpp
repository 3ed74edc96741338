#include "crypto/cfb_sha1.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace crypto::seipd {

#define QV_TARGET __attribute__((target("aes,sha,sse4.1,ssse3")))


namespace {

// ---- SHA-1 on the SHA instructions -------------------------------------------------------

// One 64-octet block (four message words already loaded) into abcd/e.
QV_TARGET inline void sha1_block(__m128i& abcd, __m128i& e0, __m128i m0, __m128i m1, __m128i m2, __m128i m3) {
  const __m128i kSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i w[4] = {_mm_shuffle_epi8(m0, kSwap), _mm_shuffle_epi8(m1, kSwap), _mm_shuffle_epi8(m2, kSwap),
                  _mm_shuffle_epi8(m3, kSwap)};
  const __m128i abcd_save = abcd, e_save = e0;
  __m128i prev = abcd, e;
#pragma GCC unroll 20
  for (int g = 0; g < 20; ++g) {
    if (g >= 4) {
      // W[4g..4g+3] from the four groups before it.
      w[g & 3] = _mm_sha1msg2_epu32(
          _mm_xor_si128(_mm_sha1msg1_epu32(w[g & 3], w[(g + 1) & 3]), w[(g + 2) & 3]), w[(g + 3) & 3]);
    }
    e = g == 0 ? _mm_add_epi32(e0, w[0]) : _mm_sha1nexte_epu32(prev, w[g & 3]);
    prev = abcd;
    switch (g / 5) {
      case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
      case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
      case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
      default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
    }
  }
  e0 = _mm_sha1nexte_epu32(prev, e_save);
  abcd = _mm_add_epi32(abcd, abcd_save);
}

// ---- AES on the AES instructions -------------------------------------------------------

// SubWord of the word in the low 32 bits (the instruction substitutes its second word).
QV_TARGET inline std::uint32_t sub_word(std::uint32_t w) {
  const __m128i x = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(w)), 0x00);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0)));
}

// The encryption round keys of a 16, 24 or 32 octet key (the key schedule word by word,
// the words read little-endian so RotWord is a rotation right by 8); answers the rounds.
QV_TARGET int expand_key(const std::uint8_t* key, std::size_t key_len, __m128i rk[15]) {
  const std::size_t nk = key_len / 4;
  const int rounds = static_cast<int>(nk) + 6;
  const std::size_t words = 4 * static_cast<std::size_t>(rounds + 1);
  std::uint32_t w[60];
  std::memcpy(w, key, key_len);
  std::uint32_t rcon = 1;
  for (std::size_t i = nk; i < words; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word((t >> 8) | (t << 24)) ^ rcon;
      rcon = (rcon << 1) ^ ((rcon & 0x80) ? 0x11b : 0);
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (int r = 0; r <= rounds; ++r) rk[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r));
  OPENSSL_cleanse(w, sizeof w);
  return rounds;
}

template <int R>
QV_TARGET inline __m128i aes(__m128i x, const __m128i* rk) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 13
  for (int i = 1; i < R; ++i) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[R]);
}

QV_TARGET inline __m128i aes_any(__m128i x, const __m128i* rk, int rounds) {
  switch (rounds) {
    case 10: return aes<10>(x, rk);
    case 12: return aes<12>(x, rk);
    default: return aes<14>(x, rk);
  }
}

// Four independent blocks through the rounds side by side.
template <int R>
QV_TARGET inline void aes4(__m128i& a, __m128i& b, __m128i& c, __m128i& d, const __m128i* rk) {
  a = _mm_xor_si128(a, rk[0]);
  b = _mm_xor_si128(b, rk[0]);
  c = _mm_xor_si128(c, rk[0]);
  d = _mm_xor_si128(d, rk[0]);
#pragma GCC unroll 13
  for (int i = 1; i < R; ++i) {
    a = _mm_aesenc_si128(a, rk[i]);
    b = _mm_aesenc_si128(b, rk[i]);
    c = _mm_aesenc_si128(c, rk[i]);
    d = _mm_aesenc_si128(d, rk[i]);
  }
  a = _mm_aesenclast_si128(a, rk[R]);
  b = _mm_aesenclast_si128(b, rk[R]);
  c = _mm_aesenclast_si128(c, rk[R]);
  d = _mm_aesenclast_si128(d, rk[R]);
}

QV_TARGET inline void sha1_block_at(__m128i& abcd, __m128i& e0, const std::uint8_t* p) {
  sha1_block(abcd, e0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
             _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
}

// SHA-1's initial value, in the word order the instructions use.
QV_TARGET inline void sha1_init(__m128i& abcd, __m128i& e0) {
  abcd = _mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89), static_cast<int>(0x98BADCFE), 0x10325476);
  e0 = _mm_set_epi32(static_cast<int>(0xC3D2E1F0), 0, 0, 0);
}

// The digest of a state that has hashed `total - n` octets, followed by the last `n`
// (fewer than 64) at `rest`; the state itself is left as it was.
QV_TARGET void sha1_final(__m128i a, __m128i e, const std::uint8_t* rest, std::size_t n, std::uint64_t total,
                          std::uint8_t out[20]) {
  std::uint8_t pad[128] = {};
  std::memcpy(pad, rest, n);
  pad[n] = 0x80;
  const std::size_t blocks = n + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) pad[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t b = 0; b < blocks; ++b) sha1_block_at(a, e, pad + 64 * b);
  OPENSSL_cleanse(pad, sizeof pad);
  a = _mm_shuffle_epi32(a, 0x1B);
  alignas(16) std::uint32_t w[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(w), a);
  const std::uint32_t h[5] = {w[0], w[1], w[2], w[3], static_cast<std::uint32_t>(_mm_extract_epi32(e, 3))};
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * k));
}

bool cpu_has_instructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool aes = c & bit_AES, sse41 = c & bit_SSE4_1, ssse3 = c & bit_SSSE3;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = b & bit_SHA;
  return aes && sse41 && ssse3 && sha;
}

}  // namespace

struct CfbSha1::State {
  __m128i rk[15];
  __m128i iv;
  __m128i abcd, e0;
  std::uint8_t pend[64];
  std::size_t pend_n = 0;
  std::uint64_t total = 0;

  QV_TARGET void init(const std::uint8_t key[32]) {
    expand_key(key, 32, rk);
    iv = _mm_setzero_si128();
    sha1_init(abcd, e0);
  }

  QV_TARGET void block(const std::uint8_t* p, std::uint8_t* out) {
    const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i m3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    const __m128i c0 = _mm_xor_si128(m0, aes<14>(iv, rk));
    const __m128i c1 = _mm_xor_si128(m1, aes<14>(c0, rk));
    sha1_block(abcd, e0, m0, m1, m2, m3);
    const __m128i c2 = _mm_xor_si128(m2, aes<14>(c1, rk));
    const __m128i c3 = _mm_xor_si128(m3, aes<14>(c2, rk));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), c1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), c3);
    iv = c3;
  }

  // CFB over n octets (the last block may be short); the IV is not needed after it.
  QV_TARGET void encrypt_tail(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t at = 0; at < n; at += 16) {
      alignas(16) std::uint8_t ks[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(ks), aes<14>(iv, rk));
      const std::size_t take = n - at < 16 ? n - at : 16;
      alignas(16) std::uint8_t c[16] = {};
      for (std::size_t i = 0; i < take; ++i) c[i] = in[at + i] ^ ks[i];
      std::memcpy(out + at, c, take);
      iv = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
      OPENSSL_cleanse(ks, sizeof ks);
    }
  }

  QV_TARGET void digest(std::uint8_t out[20]) const { sha1_final(abcd, e0, pend, pend_n, total, out); }
};

CfbSha1::CfbSha1(const std::uint8_t key[32]) : s_(std::make_unique<State>()) { s_->init(key); }

CfbSha1::~CfbSha1() { OPENSSL_cleanse(s_.get(), sizeof(State)); }

std::size_t CfbSha1::feed(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  State& s = *s_;
  s.total += n;
  std::size_t wrote = 0;
  if (s.pend_n > 0) {
    const std::size_t take = n < 64 - s.pend_n ? n : 64 - s.pend_n;
    std::memcpy(s.pend + s.pend_n, in, take);
    s.pend_n += take;
    in += take;
    n -= take;
    if (s.pend_n < 64) return 0;
    s.block(s.pend, out);
    s.pend_n = 0;
    wrote = 64;
  }
  for (; n >= 64; in += 64, n -= 64, wrote += 64) s.block(in, out + wrote);
  std::memcpy(s.pend, in, n);
  s.pend_n = n;
  return wrote;
}

std::size_t CfbSha1::finish(std::uint8_t* out) {
  State& s = *s_;
  std::uint8_t rest[64 + 20];
  std::memcpy(rest, s.pend, s.pend_n);
  s.digest(rest + s.pend_n);
  const std::size_t n = s.pend_n + 20;
  s.encrypt_tail(rest, n, out);
  OPENSSL_cleanse(rest, sizeof rest);
  s.pend_n = 0;
  return n;
}

bool CfbSha1::available() {
  static const bool ok = [] {
    if (!cpu_has_instructions()) return false;
    // The same 200 octets through OpenSSL (CFB, then SHA-1) and through us.
    std::uint8_t key[32], msg[200], ours[200 + 83], theirs[200 + 20];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (int i = 0; i < 200; ++i) msg[i] = static_cast<std::uint8_t>(i * 13 + 5);
    std::uint8_t stream[220];
    std::memcpy(stream, msg, 200);
    unsigned int dl = 0;
    if (EVP_Digest(msg, 200, stream + 200, &dl, EVP_sha1(), nullptr) != 1 || dl != 20) return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    static const std::uint8_t kZero[16] = {};
    int len = 0;
    const bool enc = c && EVP_EncryptInit_ex(c, EVP_aes_256_cfb128(), nullptr, key, kZero) == 1 &&
                     EVP_EncryptUpdate(c, theirs, &len, stream, 220) == 1 && len == 220;
    EVP_CIPHER_CTX_free(c);
    if (!enc) return false;
    CfbSha1 mine(key);
    std::size_t n = mine.feed(msg, 7, ours);  // uneven pieces on purpose
    n += mine.feed(msg + 7, 193, ours + n);
    n += mine.finish(ours + n);
    return n == 220 && std::memcmp(ours, theirs, 220) == 0;
  }();
  return ok;
}

// ---- decryption ------------------------------------------------------------------------

// How far ahead of the decryption loop its input and output are asked for: the hash is
// one long chain, and the processor alone would not reach far enough ahead to hide the
// memory's latency.
constexpr std::size_t kAhead = 1024;

struct CfbSha1Decrypt::State {
  // Octets hashed only once this many more follow them (a possible trailing code).
  static constexpr std::size_t kLag = 20;

  __m128i rk[15];
  int rounds = 14;
  __m128i iv;                        // the last whole ciphertext block (the zero IV first)
  alignas(16) std::uint8_t part[16];  // ciphertext of the block being filled
  alignas(16) std::uint8_t ks[16];    // its keystream
  std::size_t pos = 16;              // octets of that block done (16: none begun)
  __m128i abcd, e0;
  std::uint64_t total = 0;   // octets decrypted
  std::uint64_t hashed = 0;  // octets hashed, a multiple of 64; total - hashed < 64 + kLag between runs
  std::uint8_t pend[64 + kLag];  // the octets [hashed, total) between runs

  QV_TARGET void init(const std::uint8_t* key, std::size_t key_len) {
    rounds = expand_key(key, key_len, rk);
    iv = _mm_setzero_si128();
    sha1_init(abcd, e0);
  }

  // Hashes the 64 octets at stream offset `hashed`: in `out` (stream offset `base`) or,
  // for a block begun in an earlier run, partly in `pend` (stream offset `pend_at`).
  QV_TARGET __attribute__((noinline)) void hash_next(const std::uint8_t* out, std::uint64_t base, std::uint64_t pend_at) {
    if (hashed >= base) {
      sha1_block_at(abcd, e0, out + (hashed - base));
    } else if (hashed + 64 <= base) {
      sha1_block_at(abcd, e0, pend + (hashed - pend_at));
    } else {
      std::uint8_t joined[64];
      const std::size_t old = static_cast<std::size_t>(base - hashed);
      std::memcpy(joined, pend + (hashed - pend_at), old);
      std::memcpy(joined + old, out, 64 - old);
      sha1_block_at(abcd, e0, joined);
      OPENSSL_cleanse(joined, sizeof joined);
    }
    hashed += 64;
  }

  // Whole 64-octet pieces: each iteration decrypts one (four blocks through the rounds
  // side by side) and hashes one that is ready, so the two chains overlap.
  template <int R>
  QV_TARGET void bulk(const std::uint8_t* in, std::size_t pieces, std::uint8_t* out, std::uint64_t base,
                      std::uint64_t pend_at) {
    __m128i prev = iv;
    std::uint64_t done = total;
    Chain c = chain();
    for (std::size_t k = 0; k < pieces; ++k, in += 64, out += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(in) + kAhead, _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(out) + kAhead, _MM_HINT_T0);
      const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
      const __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
      const __m128i c3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
      __m128i k0 = prev, k1 = c0, k2 = c1, k3 = c2;
      aes4<R>(k0, k1, k2, k3, rk);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(k0, c0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_xor_si128(k1, c1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_xor_si128(k2, c2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_xor_si128(k3, c3));
      prev = c3;
      done += 64;
      if (c.hashed + 64 + kLag <= done) {
        if (c.hashed >= base) {
          sha1_block_at(c.abcd, c.e0, out + 64 - (done - c.hashed));
          c.hashed += 64;
        } else {
          keep(c);
          hash_next(out + 64 - (done - base), base, pend_at);
          c = chain();
        }
      }
    }
    keep(c);
    iv = prev;
    total = done;
  }

  // The hash's running state, copied out of the object for the loop above: there it stays
  // in registers. Left in the object, each block would take its chaining values through
  // memory twice, on the hash's critical path (the output's stores may alias the object,
  // so the compiler keeps it there).
  struct Chain {
    __m128i abcd, e0;
    std::uint64_t hashed;
  };
  QV_TARGET Chain chain() const { return {abcd, e0, hashed}; }
  QV_TARGET void keep(const Chain& c) {
    abcd = c.abcd;
    e0 = c.e0;
    hashed = c.hashed;
  }

  QV_TARGET void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const std::uint64_t base = total, pend_at = hashed;  // stream offsets of out[0] and pend[0]
    std::size_t i = 0;
    if (pos < 16) {  // the rest of a block begun in an earlier run
      while (pos < 16 && i < n) {
        out[i] = in[i] ^ ks[pos];
        part[pos++] = in[i++];
      }
      total += i;
      if (pos == 16) iv = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
    }
    const std::size_t pieces = (n - i) / 64;
    if (pieces > 0) {
      switch (rounds) {
        case 10: bulk<10>(in + i, pieces, out + i, base, pend_at); break;
        case 12: bulk<12>(in + i, pieces, out + i, base, pend_at); break;
        default: bulk<14>(in + i, pieces, out + i, base, pend_at); break;
      }
      i += pieces * 64;
    }
    for (; n - i >= 16; i += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(c, aes_any(iv, rk, rounds)));
      iv = c;
    }
    if (i < n) {
      _mm_store_si128(reinterpret_cast<__m128i*>(ks), aes_any(iv, rk, rounds));
      pos = 0;
      while (i < n) {
        out[i] = in[i] ^ ks[pos];
        part[pos++] = in[i++];
      }
    }
    total = base + n;
    while (hashed + 64 + kLag <= total) hash_next(out, base, pend_at);
    // Keep what is not hashed yet: the caller may change `out` from now on.
    const std::size_t keep = static_cast<std::size_t>(total - hashed);
    if (hashed >= base) {
      std::memcpy(pend, out + (hashed - base), keep);
    } else {
      const std::size_t old = static_cast<std::size_t>(base - hashed);
      std::memmove(pend, pend + (hashed - pend_at), old);
      std::memcpy(pend + old, out, n);
    }
  }

  QV_TARGET void digest(std::uint8_t out[20]) const {
    sha1_final(abcd, e0, pend, static_cast<std::size_t>(total - kLag - hashed), total - kLag, out);
  }
};

CfbSha1Decrypt::CfbSha1Decrypt(const std::uint8_t* key, std::size_t key_len) : s_(std::make_unique<State>()) {
  if (key_len != 16 && key_len != 24 && key_len != 32) throw std::invalid_argument("AES key length");
  s_->init(key, key_len);
}

CfbSha1Decrypt::~CfbSha1Decrypt() { OPENSSL_cleanse(s_.get(), sizeof(State)); }

void CfbSha1Decrypt::run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  if (n) s_->run(in, n, out);
}

void CfbSha1Decrypt::digest(std::uint8_t out[20]) const {
  if (s_->total < State::kLag) throw std::logic_error("CfbSha1Decrypt::digest before 20 octets");
  s_->digest(out);
}

bool CfbSha1Decrypt::available() {
  static const bool ok = [] {
    if (!CfbSha1::available()) return false;
    // 300 octets of ciphertext through OpenSSL (CFB decryption, then SHA-1 of all but the
    // last 20 plaintext octets) and through us in uneven pieces, for each key length.
    std::uint8_t key[32], ct[300], theirs[300], ours[300], want[20], got[20];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + 3);
    for (int i = 0; i < 300; ++i) ct[i] = static_cast<std::uint8_t>(i * 29 + 7);
    static const EVP_CIPHER* const kCfb[] = {EVP_aes_128_cfb128(), EVP_aes_192_cfb128(), EVP_aes_256_cfb128()};
    static const std::uint8_t kZero[16] = {};
    for (int k = 0; k < 3; ++k) {
      EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
      int len = 0;
      const bool dec = c && EVP_DecryptInit_ex(c, kCfb[k], nullptr, key, kZero) == 1 &&
                       EVP_DecryptUpdate(c, theirs, &len, ct, 300) == 1 && len == 300;
      EVP_CIPHER_CTX_free(c);
      unsigned int dl = 0;
      if (!dec || EVP_Digest(theirs, 280, want, &dl, EVP_sha1(), nullptr) != 1 || dl != 20) return false;
      CfbSha1Decrypt mine(key, 16 + 8 * static_cast<std::size_t>(k));
      mine.run(ct, 5, ours);
      mine.run(ct + 5, 200, ours + 5);
      mine.run(ct + 205, 95, ours + 205);
      mine.digest(got);
      const bool same = std::memcmp(ours, theirs, 300) == 0 && std::memcmp(got, want, 20) == 0;
      OPENSSL_cleanse(theirs, sizeof theirs);
      OPENSSL_cleanse(ours, sizeof ours);
      if (!same) return false;
    }
    return true;
  }();
  return ok;
}

}  // namespace crypto::seipd
