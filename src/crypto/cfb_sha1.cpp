#include "crypto/cfb_sha1.h"

#include <cpuid.h>
#include <immintrin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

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

// ---- AES-256 on the AES instructions -----------------------------------------------------

QV_TARGET inline __m128i assist1(__m128i t1, __m128i t2) {
  t2 = _mm_shuffle_epi32(t2, 0xff);
  __m128i t4 = _mm_slli_si128(t1, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  t4 = _mm_slli_si128(t4, 4);
  t1 = _mm_xor_si128(t1, t4);
  return _mm_xor_si128(t1, t2);
}

QV_TARGET inline __m128i assist2(__m128i t1, __m128i t3) {
  __m128i t4 = _mm_aeskeygenassist_si128(t1, 0x00);
  const __m128i t2 = _mm_shuffle_epi32(t4, 0xaa);
  t4 = _mm_slli_si128(t3, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  t4 = _mm_slli_si128(t4, 4);
  t3 = _mm_xor_si128(t3, t4);
  return _mm_xor_si128(t3, t2);
}

QV_TARGET void expand_key(const std::uint8_t key[32], __m128i rk[15]) {
  __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  __m128i t3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[0] = t1;
  rk[1] = t3;
#define QV_ROUND(i, rcon)                                 \
  t1 = assist1(t1, _mm_aeskeygenassist_si128(t3, rcon)); \
  rk[i] = t1;                                             \
  if ((i) + 1 < 15) {                                     \
    t3 = assist2(t1, t3);                                 \
    rk[(i) + 1] = t3;                                     \
  }
  QV_ROUND(2, 0x01)
  QV_ROUND(4, 0x02)
  QV_ROUND(6, 0x04)
  QV_ROUND(8, 0x08)
  QV_ROUND(10, 0x10)
  QV_ROUND(12, 0x20)
  QV_ROUND(14, 0x40)
#undef QV_ROUND
}

QV_TARGET inline __m128i aes256(__m128i x, const __m128i rk[15]) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 13
  for (int i = 1; i < 14; ++i) x = _mm_aesenc_si128(x, rk[i]);
  return _mm_aesenclast_si128(x, rk[14]);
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
    expand_key(key, rk);
    iv = _mm_setzero_si128();
    // SHA-1's initial value, in the word order the instructions use.
    abcd = _mm_set_epi32(0x67452301, static_cast<int>(0xEFCDAB89), static_cast<int>(0x98BADCFE), 0x10325476);
    e0 = _mm_set_epi32(static_cast<int>(0xC3D2E1F0), 0, 0, 0);
  }

  QV_TARGET void block(const std::uint8_t* p, std::uint8_t* out) {
    const __m128i m0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i m2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    const __m128i m3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    const __m128i c0 = _mm_xor_si128(m0, aes256(iv, rk));
    const __m128i c1 = _mm_xor_si128(m1, aes256(c0, rk));
    sha1_block(abcd, e0, m0, m1, m2, m3);
    const __m128i c2 = _mm_xor_si128(m2, aes256(c1, rk));
    const __m128i c3 = _mm_xor_si128(m3, aes256(c2, rk));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), c1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), c2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), c3);
    iv = c3;
  }

  QV_TARGET void hash_only(const std::uint8_t* p) {
    sha1_block(abcd, e0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
               _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
  }

  // CFB over n octets (the last block may be short); the IV is not needed after it.
  QV_TARGET void encrypt_tail(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    for (std::size_t at = 0; at < n; at += 16) {
      alignas(16) std::uint8_t ks[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(ks), aes256(iv, rk));
      const std::size_t take = n - at < 16 ? n - at : 16;
      alignas(16) std::uint8_t c[16] = {};
      for (std::size_t i = 0; i < take; ++i) c[i] = in[at + i] ^ ks[i];
      std::memcpy(out + at, c, take);
      iv = _mm_load_si128(reinterpret_cast<const __m128i*>(c));
      OPENSSL_cleanse(ks, sizeof ks);
    }
  }

  QV_TARGET void digest(std::uint8_t out[20]) const {
    // Runs the padding on a copy, so the state stays as it was.
    __m128i a = abcd, e = e0;
    std::uint8_t pad[128] = {};
    std::memcpy(pad, pend, pend_n);
    pad[pend_n] = 0x80;
    const std::size_t blocks = pend_n + 1 + 8 <= 64 ? 1 : 2;
    const std::uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i) pad[blocks * 64 - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint8_t* p = pad + 64 * b;
      sha1_block(a, e, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    }
    OPENSSL_cleanse(pad, sizeof pad);
    a = _mm_shuffle_epi32(a, 0x1B);
    alignas(16) std::uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), a);
    const std::uint32_t h[5] = {w[0], w[1], w[2], w[3], static_cast<std::uint32_t>(_mm_extract_epi32(e, 3))};
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * k));
  }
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

}  // namespace crypto::seipd
