#include "crypto/seipd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/cfb_sha1.h"
#include "crypto/packets.h"
#include "util/error.h"

namespace crypto::seipd {

namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kPrefix = kBlock + 2;
constexpr std::size_t kMdc = 22;  // "D3 14" and the SHA-1
constexpr std::size_t kBatch = 64 * 1024;  // a run of blocks that stays in cache

const EVP_CIPHER* ecb_of(std::uint8_t alg) {
  switch (alg) {
    case 7: return EVP_aes_128_ecb();
    case 8: return EVP_aes_192_ecb();
    case 9: return EVP_aes_256_ecb();
  }
  throw util::Error("unsupported session key algorithm");
}

const EVP_CIPHER* cfb_of(std::uint8_t alg) {
  switch (alg) {
    case 7: return EVP_aes_128_cfb128();
    case 8: return EVP_aes_192_cfb128();
    case 9: return EVP_aes_256_cfb128();
  }
  throw util::Error("unsupported session key algorithm");
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (!p) throw util::Error("cipher context");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

struct Sha1 {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  Sha1() {
    if (!p || EVP_DigestInit_ex(p, EVP_sha1(), nullptr) != 1) throw util::Error("hash context");
  }
  ~Sha1() { EVP_MD_CTX_free(p); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const std::uint8_t* b, std::size_t n) {
    if (n && EVP_DigestUpdate(p, b, n) != 1) throw util::Error("hash failed");
  }
  void final(std::uint8_t out[20]) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(p, out, &len) != 1 || len != 20) throw util::Error("hash failed");
  }
};

void ecb_init(CipherCtx& c, const SessionKey& key) {
  if (key.key.size() != aes_key_len(key.alg)) throw util::Error("bad session key");
  if (EVP_EncryptInit_ex(c.p, ecb_of(key.alg), nullptr, key.key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.p, 0) != 1)
    throw util::Error("cipher setup failed");
}

void ecb(CipherCtx& c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  while (n > 0) {
    const std::size_t take = std::min<std::size_t>(n, std::size_t(1) << 30);
    int len = 0;
    if (EVP_EncryptUpdate(c.p, out, &len, in, static_cast<int>(take)) != 1 || static_cast<std::size_t>(len) != take)
      throw util::Error("cipher failed");
    in += take;
    out += take;
    n -= take;
  }
}

void xor_into(std::uint8_t* __restrict out, const std::uint8_t* __restrict in, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, out + i, 8);
    std::memcpy(&b, in + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < n; ++i) out[i] ^= in[i];
}

// OpenPGP CFB decryption (zero IV, no resynchronisation) over pieces of any length.
class CfbDecrypt {
 public:
  explicit CfbDecrypt(const SessionKey& key) { ecb_init(ctx_, key); }

  // Decrypts n octets of `in` into `out` (which must not overlap `in`).
  void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::size_t i = 0;
    while (pos_ < kBlock && i < n) {  // the rest of a block begun in an earlier piece
      out[i] = in[i] ^ ks_[pos_];
      prev_[pos_++] = in[i++];
    }
    const std::size_t blocks = (n - i) / kBlock;
    if (blocks > 0) {
      // The keystream of block j is the encryption of ciphertext block j - 1.
      ecb(ctx_, prev_, kBlock, out + i);
      ecb(ctx_, in + i, (blocks - 1) * kBlock, out + i + kBlock);
      xor_into(out + i, in + i, blocks * kBlock);
      std::memcpy(prev_, in + i + (blocks - 1) * kBlock, kBlock);
      i += blocks * kBlock;
    }
    if (i < n) {
      ecb(ctx_, prev_, kBlock, ks_);
      pos_ = 0;
      while (i < n) {
        out[i] = in[i] ^ ks_[pos_];
        prev_[pos_++] = in[i++];
      }
    }
  }

 private:
  CipherCtx ctx_;
  std::uint8_t prev_[kBlock] = {};  // the last whole ciphertext block (the zero IV first)
  std::uint8_t ks_[kBlock] = {};    // keystream of the block being filled
  std::size_t pos_ = kBlock;        // octets of that block done
};

// The decryption of the stream together with the SHA-1 of its plaintext, the hash running
// 20 octets behind (the modification detection code is not hashed).
class Kernel {
 public:
  virtual ~Kernel() = default;
  // Decrypts n octets into `out` (not overlapping `in`); `out` may change after it returned.
  virtual void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) = 0;
  // The SHA-1 of all but the last 20 octets; at least 20 were decrypted.
  virtual void digest(std::uint8_t out[20]) = 0;
};

// One pass on the AES and SHA instructions.
class OnePass final : public Kernel {
 public:
  explicit OnePass(const SessionKey& key) : k_(key.key.data(), key.key.size()) {}
  void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) override { k_.run(in, n, out); }
  void digest(std::uint8_t out[20]) override { k_.digest(out); }

 private:
  CfbSha1Decrypt k_;
};

// OpenSSL's cipher over the piece, then its hash.
class TwoPass final : public Kernel {
 public:
  explicit TwoPass(const SessionKey& key) : cfb_(key) {}
  ~TwoPass() override { OPENSSL_cleanse(held_, sizeof held_); }
  void run(const std::uint8_t* in, std::size_t n, std::uint8_t* out) override {
    cfb_.run(in, n, out);
    if (n >= kLag) {
      sha_.update(held_, held_n_);
      sha_.update(out, n - kLag);
      std::memcpy(held_, out + n - kLag, kLag);
      held_n_ = kLag;
      return;
    }
    std::uint8_t joined[2 * kLag];
    std::memcpy(joined, held_, held_n_);
    std::memcpy(joined + held_n_, out, n);
    const std::size_t all = held_n_ + n, keep = std::min(all, kLag);
    sha_.update(joined, all - keep);
    std::memcpy(held_, joined + all - keep, keep);
    held_n_ = keep;
    OPENSSL_cleanse(joined, sizeof joined);
  }
  void digest(std::uint8_t out[20]) override { sha_.final(out); }

 private:
  static constexpr std::size_t kLag = 20;
  CfbDecrypt cfb_;
  Sha1 sha_;
  std::uint8_t held_[kLag] = {};
  std::size_t held_n_ = 0;
};

std::atomic<bool> one_pass_allowed{true};

std::unique_ptr<Kernel> kernel_for(const SessionKey& key) {
  if (key.key.size() != aes_key_len(key.alg)) throw util::Error("bad session key");
  if (one_pass_allowed.load(std::memory_order_relaxed) && CfbSha1Decrypt::available())
    return std::make_unique<OnePass>(key);
  return std::make_unique<TwoPass>(key);
}

// The plaintext packets inside the encrypted data: literal data goes out, signatures and
// their one-pass packets are skipped. Collecting into a buffer, the literal data already
// lies in it (decrypted in place after what was collected) and only moves down over the
// packet framing before it.
class Inner : public Framer::Events {
 public:
  Inner(const Decryptor::Out& out, util::SecretBuffer* into, std::uint64_t limit)
      : out_(out), into_(into), limit_(limit) {}
  std::uint64_t handed_out = 0;
  bool over = false;

  void start(std::uint8_t tag) override {
    tag_ = tag;
    lit_head_ = 0;
    lit_need_ = 6;
    switch (tag) {
      case packets::kLiteral:
      case packets::kOnePassSig:
      case packets::kSignature:
      case packets::kMarker: return;
    }
    if (handed_out == 0 && !refused_) throw NeedLibrary{};
    throw util::Error("unexpected packet in encrypted data");
  }
  void body(std::span<const std::uint8_t> piece) override {
    if (tag_ != packets::kLiteral) return;
    std::size_t at = 0;
    while (lit_head_ < lit_need_ && at < piece.size()) {  // format, name, date
      if (lit_head_ == 1) lit_need_ = 6 + piece[at];
      ++lit_head_;
      ++at;
    }
    if (at == piece.size()) return;
    auto data = piece.subspan(at);
    if (into_) {
      // At most one octet over the limit is kept, then the decryption is refused.
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), limit_ + 1 - into_->size()));
      std::uint8_t* to = into_->data() + into_->size();
      if (to != data.data()) std::memmove(to, data.data(), take);
      into_->set_size(into_->size() + take);
      handed_out += take;
      if (into_->size() > limit_) {
        over = refused_ = true;
        throw util::Error("output refused");
      }
      return;
    }
    if (!out_(data)) {
      refused_ = true;
      throw util::Error("output refused");
    }
    handed_out += data.size();
  }
  void end() override {
    if (tag_ == packets::kLiteral && lit_head_ < lit_need_) throw util::Error("short literal packet");
  }

 private:
  const Decryptor::Out& out_;
  util::SecretBuffer* into_;
  std::uint64_t limit_;
  std::uint8_t tag_ = 0;
  std::size_t lit_head_ = 0, lit_need_ = 6;
  bool refused_ = false;
};

}  // namespace

std::size_t aes_key_len(std::uint8_t alg) {
  switch (alg) {
    case 7: return 16;
    case 8: return 24;
    case 9: return 32;
  }
  return 0;
}

bool quick_check(const SessionKey& key, std::span<const std::uint8_t> head) {
  if (aes_key_len(key.alg) == 0 || key.key.size() != aes_key_len(key.alg) || head.size() < kPrefix) return false;
  CfbDecrypt cfb(key);
  std::uint8_t p[kPrefix];
  cfb.run(head.data(), kPrefix, p);
  const bool ok = p[kBlock - 2] == p[kBlock] && p[kBlock - 1] == p[kBlock + 1];
  OPENSSL_cleanse(p, sizeof p);
  return ok;
}

// ---- Framer ------------------------------------------------------------------------------

void Framer::feed(std::span<const std::uint8_t> in) {
  std::size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::Header: {
        hdr_[hdr_len_++] = in[at++];
        const std::uint8_t first = hdr_[0];
        if (!(first & 0x80)) throw util::Error("bad packet header");
        std::size_t need;
        if (first & 0x40) {
          if (hdr_len_ < 2) continue;
          const std::uint8_t l0 = hdr_[1];
          need = l0 < 192 ? 2 : l0 < 224 ? 3 : l0 == 255 ? 6 : 2;
        } else {
          static constexpr std::size_t kOld[4] = {2, 3, 5, 1};
          need = kOld[first & 3];
        }
        if (hdr_len_ < need) continue;
        auto h = packets::parse_header({hdr_, hdr_len_}, 0);
        if (!h) throw util::Error("bad packet header");
        hdr_len_ = 0;
        indeterminate_ = !(first & 0x40) && (first & 3) == 3;
        partial_ = h->partial && !indeterminate_;
        remaining_ = indeterminate_ ? UINT64_MAX : h->body_len;
        ev_.start(h->tag);
        state_ = State::Body;
        if (remaining_ == 0 && !partial_) {
          ev_.end();
          state_ = State::Header;
        }
        break;
      }
      case State::Body: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - at));
        ev_.body(in.subspan(at, take));
        at += take;
        if (!indeterminate_) remaining_ -= take;
        if (remaining_ == 0) {
          if (partial_) {
            state_ = State::PartLength;
          } else {
            ev_.end();
            state_ = State::Header;
          }
        }
        break;
      }
      case State::PartLength: {
        hdr_[hdr_len_++] = in[at++];
        const std::uint8_t l0 = hdr_[0];
        const std::size_t need = l0 < 192 ? 1 : l0 < 224 ? 2 : l0 == 255 ? 5 : 1;
        if (hdr_len_ < need) continue;
        hdr_len_ = 0;
        partial_ = false;
        if (l0 < 192) {
          remaining_ = l0;
        } else if (l0 < 224) {
          remaining_ = ((std::uint64_t(l0) - 192) << 8) + hdr_[1] + 192;
        } else if (l0 == 255) {
          remaining_ = (std::uint64_t(hdr_[1]) << 24) | (std::uint64_t(hdr_[2]) << 16) |
                       (std::uint64_t(hdr_[3]) << 8) | hdr_[4];
        } else {
          remaining_ = std::uint64_t(1) << (l0 & 0x1f);
          partial_ = true;
        }
        state_ = State::Body;
        if (remaining_ == 0 && !partial_) {
          ev_.end();
          state_ = State::Header;
        }
        break;
      }
    }
  }
}

bool Framer::finish() {
  if (state_ == State::Body && indeterminate_) {
    ev_.end();
    state_ = State::Header;
    indeterminate_ = false;
  }
  return state_ == State::Header && hdr_len_ == 0;
}

// ---- Decryptor ---------------------------------------------------------------------------

struct Decryptor::Impl {
  Impl(const SessionKey& key, Out o, util::SecretBuffer* into, std::uint64_t limit)
      : out(std::move(o)), into(into), limit(limit), kernel(kernel_for(key)), inner(out, into, limit), framer(inner) {
    if (!into) scratch.reserve(kBatch + kMdc);
  }
  Out out;
  util::SecretBuffer* into;  // collecting in place, or null (pieces go to `out`)
  std::uint64_t limit;
  std::unique_ptr<Kernel> kernel;
  Inner inner;
  Framer framer;
  bool version_seen = false;
  std::size_t prefix_have = 0;
  std::uint8_t prefix[kPrefix] = {};
  std::uint8_t tail[kMdc] = {};  // the last plaintext octets, held back: they may be the MDC
  std::size_t tail_len = 0;
  util::SecretBuffer scratch;

  // Plaintext octets in order, the held-back tail not included.
  void release(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (prefix_have < kPrefix) {
      const std::size_t take = std::min(n, kPrefix - prefix_have);
      std::memcpy(prefix + prefix_have, p, take);
      prefix_have += take;
      p += take;
      n -= take;
      if (prefix_have == kPrefix && (prefix[kBlock - 2] != prefix[kBlock] || prefix[kBlock - 1] != prefix[kBlock + 1]))
        throw util::Error("wrong session key");
      if (n == 0) return;
    }
    framer.feed({p, n});
  }

  // Where the next `n` octets of plaintext go, after the held-back tail placed before
  // them: right after the literal data collected so far, or the scratch piece.
  std::uint8_t* room_for(std::size_t n) {
    if (!into) return scratch.data();
    const std::size_t need = into->size() + tail_len + n;
    if (need > into->capacity()) {
      const std::size_t cap = into->capacity();
      into->reserve(cap >= (std::size_t(2) << 20) ? need + (std::size_t(8) << 20) : std::max(need, 2 * cap));
    }
    return into->data() + into->size();
  }

  void piece(const std::uint8_t* in, std::size_t n) {
    std::uint8_t* at = room_for(n);
    std::memcpy(at, tail, tail_len);
    kernel->run(in, n, at + tail_len);
    const std::size_t len = tail_len + n;
    if (len <= kMdc) {
      std::memcpy(tail, at, len);
      tail_len = len;
      return;
    }
    std::memcpy(tail, at + len - kMdc, kMdc);
    tail_len = kMdc;
    release(at, len - kMdc);
  }
};

Decryptor::Decryptor(const SessionKey& key, Out out)
    : impl_(std::make_unique<Impl>(key, std::move(out), nullptr, 0)) {}

Decryptor::Decryptor(const SessionKey& key, util::SecretBuffer& into, std::uint64_t limit)
    : impl_(std::make_unique<Impl>(key, Out{}, &into, limit)) {}

Decryptor::~Decryptor() {
  if (impl_) {
    OPENSSL_cleanse(impl_->prefix, sizeof impl_->prefix);
    OPENSSL_cleanse(impl_->tail, sizeof impl_->tail);
  }
}

bool Decryptor::over_limit() const { return impl_->inner.over; }

void Decryptor::feed(std::span<const std::uint8_t> body) {
  Impl& d = *impl_;
  if (body.empty()) return;
  if (!d.version_seen) {
    if (body[0] != 1) throw util::Error("unsupported encrypted data version");
    d.version_seen = true;
    body = body.subspan(1);
  }
  while (!body.empty()) {
    std::size_t n = std::min(body.size(), kBatch);
    if (d.into) {
      // Near the limit in smaller pieces: never more than one octet of literal data over
      // it (and the framing) is written.
      const std::uint64_t used = d.into->size() + d.tail_len;
      const std::uint64_t room = d.limit + 1 + kMdc > used ? d.limit + 1 + kMdc - used : 1;
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    }
    d.piece(body.data(), n);
    body = body.subspan(n);
  }
}

void Decryptor::finish() {
  Impl& d = *impl_;
  if (d.prefix_have < kPrefix || d.tail_len < kMdc) throw util::Error("truncated encrypted data");
  if (d.tail[0] != 0xD3 || d.tail[1] != 0x14) throw util::Error("modification detection code missing");
  std::uint8_t digest[20];
  d.kernel->digest(digest);
  if (CRYPTO_memcmp(digest, d.tail + 2, 20) != 0) throw util::Error("modification detection code mismatch");
  if (!d.framer.finish()) throw util::Error("truncated plaintext packets");
}

namespace detail {
void allow_one_pass(bool on) { one_pass_allowed.store(on, std::memory_order_relaxed); }
}  // namespace detail

// ---- Encryption --------------------------------------------------------------------------

std::vector<std::uint8_t> literal_header(char format, std::uint64_t data_len) {
  std::vector<std::uint8_t> h;
  const std::uint64_t body = 6 + data_len;
  if (body > 0xffffffffULL) throw util::Error("literal data too large");
  packets::put_header(h, packets::kLiteral, static_cast<std::size_t>(body));
  h.push_back(static_cast<std::uint8_t>(format));
  h.push_back(0);
  h.insert(h.end(), 4, 0);
  return h;
}

std::uint64_t encrypted_size(std::uint64_t inner_size) {
  const std::uint64_t body = 1 + kPrefix + inner_size + kMdc;
  const std::uint64_t header = body < 192 ? 2 : body < 8384 ? 3 : 6;
  return header + body;
}

namespace {

// The octets before the literal data: the packet header and version (in the clear), then
// the random prefix with its repeated two octets (encrypted).
std::vector<std::uint8_t> packet_head(std::uint64_t inner) {
  const std::uint64_t body = 1 + kPrefix + inner + kMdc;
  if (body > 0xffffffffULL) throw util::Error("message too large");
  std::vector<std::uint8_t> head;
  packets::put_header(head, packets::kSeipd, static_cast<std::size_t>(body));
  head.push_back(1);
  return head;
}

// Room for one piece of output: a batch, a held 64-octet block, the last octets and code.
constexpr std::size_t kWork = kBatch + 64 + 83;

void random_prefix(std::uint8_t prefix[kPrefix]) {
  if (RAND_bytes(prefix, kBlock) != 1) throw util::Error("no random bytes");
  prefix[kBlock] = prefix[kBlock - 2];
  prefix[kBlock + 1] = prefix[kBlock - 1];
}

// The encryption of an encrypted data packet's plaintext stream: the random prefix with
// its two repeated octets (begin()), whatever is fed, then "D3 14" and the SHA-1 of all
// that (finish()). Output goes to a sink in pieces of at most kWork octets, each written
// at `out.at()` and then handed on with `out.done(n)`.
class Sealer {
 public:
  explicit Sealer(const SessionKey& key) {
    if (key.key.size() != aes_key_len(key.alg)) throw util::Error("bad session key");
    if (key.alg == 9 && CfbSha1::available()) {
      one_.emplace(key.key.data());
      return;
    }
    ctx_.emplace();
    static const std::uint8_t kZeroIv[kBlock] = {};
    if (EVP_EncryptInit_ex(ctx_->p, cfb_of(key.alg), nullptr, key.key.data(), kZeroIv) != 1)
      throw util::Error("cipher setup failed");
    sha_.emplace();
  }

  template <typename Out>
  void begin(Out& out) {
    struct Prefix {
      std::uint8_t b[kPrefix];
      ~Prefix() { OPENSSL_cleanse(b, sizeof b); }
    } prefix;
    random_prefix(prefix.b);
    feed(prefix.b, kPrefix, out);
  }

  template <typename Out>
  void feed(const std::uint8_t* p, std::size_t n, Out& out) {
    for (std::size_t at = 0; at < n; at += kBatch) {
      const std::size_t take = std::min(kBatch, n - at);
      if (one_) {
        // One pass: hash and encrypt each piece while it is in registers.
        out.done(one_->feed(p + at, take, out.at()));
      } else {
        sha_->update(p + at, take);
        encrypt(p + at, take, out);
      }
    }
  }

  template <typename Out>
  void finish(Out& out) {
    static const std::uint8_t kMdcHead[2] = {0xD3, 0x14};
    if (one_) {
      feed(kMdcHead, 2, out);
      out.done(one_->finish(out.at()));
      return;
    }
    std::uint8_t mdc[kMdc] = {0xD3, 0x14};
    sha_->update(mdc, 2);
    sha_->final(mdc + 2);
    encrypt(mdc, kMdc, out);  // the code itself is not hashed
  }

 private:
  template <typename Out>
  void encrypt(const std::uint8_t* p, std::size_t n, Out& out) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx_->p, out.at(), &len, p, static_cast<int>(n)) != 1 || static_cast<std::size_t>(len) != n)
      throw util::Error("cipher failed");
    out.done(n);
  }

  std::optional<CfbSha1> one_;    // AES-256 on the AES and SHA instructions
  std::optional<CipherCtx> ctx_;  // elsewhere OpenSSL's CFB, then its SHA-1
  std::optional<Sha1> sha_;
};

// The whole plaintext stream (prefix, literal header, `data`, code) through a Sealer.
template <typename Out>
void seal_stream(const SessionKey& key, std::span<const std::uint8_t> lit_header, std::span<const std::uint8_t> data,
                 Out& out) {
  Sealer s(key);
  s.begin(out);
  s.feed(lit_header.data(), lit_header.size(), out);
  s.feed(data.data(), data.size(), out);
  s.finish(out);
}

// The length octets of a new-format header with a definite length (the tag octet left out).
void put_length(std::vector<std::uint8_t>& out, std::size_t len) {
  std::vector<std::uint8_t> h;
  packets::put_header(h, 0, len);
  out.insert(out.end(), h.begin() + 1, h.end());
}

}  // namespace

void encrypt_literal(const SessionKey& key, std::span<const std::uint8_t> lit_header,
                     std::span<const std::uint8_t> data,
                     const std::function<void(std::span<const std::uint8_t>)>& out) {
  out(packet_head(lit_header.size() + data.size()));
  struct Pieces {
    const std::function<void(std::span<const std::uint8_t>)>& out;
    std::vector<std::uint8_t> work = std::vector<std::uint8_t>(kWork);
    std::uint8_t* at() { return work.data(); }
    void done(std::size_t n) {
      if (n) out({work.data(), n});
    }
  } pieces{out};
  seal_stream(key, lit_header, data, pieces);
}

void encrypt_literal_into(const SessionKey& key, std::span<const std::uint8_t> lit_header,
                          std::span<const std::uint8_t> data, std::uint8_t* dest) {
  const auto head = packet_head(lit_header.size() + data.size());
  std::memcpy(dest, head.data(), head.size());
  // Straight into the message: each piece lands where it belongs.
  struct Place {
    std::uint8_t* p;
    std::uint8_t* at() { return p; }
    void done(std::size_t n) { p += n; }
  } place{dest + head.size()};
  seal_stream(key, lit_header, data, place);
}

// ---- Encryption of a stream --------------------------------------------------------------

namespace {

// Partial body parts: 8 KiB of literal data (so that little plaintext waits for its part
// when it comes in 8 KiB pieces), 64 KiB of ciphertext (fewer, larger writes).
constexpr std::size_t kLitPart = std::size_t(1) << 13;
constexpr std::uint8_t kLitPartial = 0xE0 | 13;  // its length octet
constexpr std::size_t kPart = std::size_t(1) << 16;
constexpr std::uint8_t kPartial = 0xE0 | 16;

}  // namespace

struct StreamEncryptor::Impl {
  // The encrypted data packet's body (the version octet first) as the sealer writes it;
  // each whole part goes out behind its partial length octet, the rest at the end behind
  // a definite length.
  struct Parts {
    const Out& out;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kPart + kWork);
    std::size_t filled = 1;
    bool started = false;  // the packet's tag octet is out

    std::uint8_t* at() { return buf.data() + filled; }
    void done(std::size_t n) {
      filled += n;
      std::size_t off = 0;
      for (; filled - off >= kPart; off += kPart) {
        const std::uint8_t head[2] = {0xC0 | packets::kSeipd, kPartial};
        out(started ? std::span(head + 1, 1) : std::span(head, 2));
        started = true;
        out({buf.data() + off, kPart});
      }
      if (off == 0) return;
      std::memmove(buf.data(), buf.data() + off, filled - off);
      filled -= off;
    }
    void finish() {
      std::vector<std::uint8_t> head;
      if (!started) head.push_back(0xC0 | packets::kSeipd);
      put_length(head, filled);
      out(head);
      out({buf.data(), filled});
    }
  };

  Impl(const SessionKey& key, char format, Out o) : out(std::move(o)), sealer(key), parts{out} {
    parts.buf[0] = 1;  // version
    carry.reserve(kLitPart);
    const std::uint8_t lit_head[6] = {static_cast<std::uint8_t>(format), 0, 0, 0, 0, 0};  // empty name, date 0
    carry.append(lit_head, sizeof lit_head);
    sealer.begin(parts);
  }

  // Literal body octets go into the plaintext stream only in whole parts (a partial length
  // promises its octets); what does not fill one waits in `carry`.
  void write(std::span<const std::uint8_t> data) {
    while (carry.size() + data.size() >= kLitPart) {
      const std::uint8_t head[2] = {0xC0 | packets::kLiteral, kLitPartial};
      sealer.feed(lit_started ? head + 1 : head, lit_started ? 1 : 2, parts);
      lit_started = true;
      const std::size_t take = kLitPart - carry.size();
      sealer.feed(carry.data(), carry.size(), parts);
      carry.set_size(0);
      sealer.feed(data.data(), take, parts);
      data = data.subspan(take);
    }
    carry.append(data.data(), data.size());
  }

  void finish() {
    std::vector<std::uint8_t> head;
    if (!lit_started) head.push_back(0xC0 | packets::kLiteral);
    put_length(head, carry.size());
    sealer.feed(head.data(), head.size(), parts);
    sealer.feed(carry.data(), carry.size(), parts);
    carry.set_size(0);
    sealer.finish(parts);
    parts.finish();
  }

  Out out;
  Sealer sealer;
  Parts parts;
  util::SecretBuffer carry;  // literal body octets not yet in a part, fewer than kLitPart
  bool lit_started = false;  // the literal packet's tag octet is in the stream
};

StreamEncryptor::StreamEncryptor(const SessionKey& key, char format, Out out)
    : impl_(std::make_unique<Impl>(key, format, std::move(out))) {}

StreamEncryptor::~StreamEncryptor() = default;

void StreamEncryptor::write(std::span<const std::uint8_t> data) { impl_->write(data); }

void StreamEncryptor::finish() { impl_->finish(); }

}  // namespace crypto::seipd
