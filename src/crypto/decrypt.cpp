#include "crypto/decrypt.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "crypto/packets.h"
#include "crypto/session_impl.h"
#include "util/strings.h"

namespace crypto {

namespace {

constexpr std::size_t kHeadMax = 65536;  // leading key packets are read from this much

// Where the message bytes come from; can be read again from the start for each key.
class Source {
 public:
  explicit Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit Source(std::FILE* f) : file_(f), base_(std::ftell(f)) {}

  // The message's size when known (the plaintext of an uncompressed message is a little
  // smaller), used to size the plaintext buffer once instead of growing it.
  std::uint64_t size_hint() const {
    if (!file_) return bytes_.size();
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0 || st.st_size < base_) return 0;
    return static_cast<std::uint64_t>(st.st_size - base_);
  }

  // The first bytes of the message (up to `max`).
  std::vector<std::uint8_t> head(std::size_t max) {
    if (!file_) {
      auto n = std::min(max, bytes_.size());
      return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    std::vector<std::uint8_t> out(max);
    seek(0);
    std::size_t n = std::fread(out.data(), 1, max, file_);
    out.resize(n);
    return out;
  }
  void seek(std::size_t off) {
    if (file_) {
      if (base_ < 0 || std::fseek(file_, base_ + static_cast<long>(off), SEEK_SET) != 0)
        throw util::Error("seek failed");
    } else {
      pos_ = off;
    }
  }
  bool read(void* buf, std::size_t len, std::size_t* got) {
    if (!file_) {
      std::size_t n = std::min(len, bytes_.size() - pos_);
      std::memcpy(buf, bytes_.data() + pos_, n);
      pos_ += n;
      *got = n;
      return true;
    }
    for (;;) {
      std::size_t n = std::fread(buf, 1, std::min<std::size_t>(len, 8192), file_);
      if (n > 0 || !std::ferror(file_)) {
        *got = n;
        return true;
      }
      if (errno != EINTR) return false;
      std::clearerr(file_);
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::FILE* file_ = nullptr;
  long base_ = 0;
};

// One pass over the message: a rewritten head of key packets, then the rest as it is.
struct Feed {
  Source* src;
  std::vector<std::uint8_t> head;
  std::size_t head_pos = 0;
};

bool feed_read(void* ctx, void* buf, size_t len, size_t* got) {
  auto* f = static_cast<Feed*>(ctx);
  if (f->head_pos < f->head.size()) {
    std::size_t n = std::min(len, f->head.size() - f->head_pos);
    std::memcpy(buf, f->head.data() + f->head_pos, n);
    f->head_pos += n;
    *got = n;
    return true;
  }
  return f->src->read(buf, len, got);
}

// The plaintext sink: collects at most cap + 1 bytes.
struct Sink {
  util::SecretBuffer out;
  std::uint64_t cap;
  std::uint64_t produced = 0;
  bool over = false;
};

bool sink_write(void* ctx, const void* buf, size_t len) {
  auto* s = static_cast<Sink*>(ctx);
  std::uint64_t room = s->cap + 1 - s->out.size();
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
  if (s->out.size() + take > s->out.capacity()) {
    std::uint64_t want = std::max<std::uint64_t>(s->out.size() + take, std::uint64_t(s->out.capacity()) * 2);
    s->out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(want, s->cap + 1)));
  }
  s->out.append(buf, take);
  s->produced += take;
  if (s->out.size() > s->cap) {
    s->over = true;
    return false;
  }
  return true;
}

struct Attempt {
  rnp_result_t result = RNP_SUCCESS;
  bool key_opened = false;  // some key packet was opened (so other keys are not tried)
  Sink sink;
  SigStatus sig = SigStatus::None;
};

bool decrypted_ok(rnp_result_t r) {
  // Signature results never make decryption fail: the data was read to its end.
  return r == RNP_SUCCESS || r == RNP_ERROR_SIGNATURE_INVALID || r == RNP_ERROR_SIGNATURE_EXPIRED ||
         r == RNP_ERROR_KEY_NOT_FOUND;
}

std::string primary_of(rnp_key_handle_t k) {
  if (rnp::flag(rnp_key_is_primary, k)) return rnp::fingerprint(k);
  char* p = nullptr;
  if (rnp_key_get_primary_fprint(k, &p) != RNP_SUCCESS) return {};
  std::string f = rnp::take(p);
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return f;
}

SigStatus verdict(rnp_op_verify_t op, const std::vector<std::string>& signer_fprs) {
  if (signer_fprs.empty()) return SigStatus::None;
  size_t n = 0;
  if (rnp_op_verify_get_signature_count(op, &n) != RNP_SUCCESS || n == 0) return SigStatus::None;
  for (size_t i = 0; i < n; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
    if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) continue;
    rnp_key_handle_t k = nullptr;
    if (rnp_op_verify_signature_get_key(sig, &k) != RNP_SUCCESS || !k) continue;
    rnp::Key key(k);
    std::string prim = primary_of(k);
    if (std::find(signer_fprs.begin(), signer_fprs.end(), prim) != signer_fprs.end()) return SigStatus::Good;
  }
  return SigStatus::Failed;
}

Attempt attempt(const Session& s, Source& src, std::vector<std::uint8_t> head, std::size_t skip,
                const std::vector<std::string>& signer_fprs, std::uint64_t cap) {
  Attempt a;
  a.sink.cap = cap;
  a.sink.out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(src.size_hint(), cap + 1)));
  src.seek(skip);
  Feed feed{&src, std::move(head)};
  rnp_input_t i = nullptr;
  rnp::check(rnp_input_from_callback(&i, feed_read, [](void*) {}, &feed));
  rnp::Input in(i);
  rnp_output_t o = nullptr;
  rnp::check(rnp_output_to_callback(&o, sink_write, [](void*, bool) {}, &a.sink));
  rnp::Output out(o);
  rnp_op_verify_t v = nullptr;
  rnp::check(rnp_op_verify_create(&v, s.impl().ffi.get(), in.get(), out.get()));
  rnp::VerifyOp op(v);
  a.result = rnp_op_verify_execute(v);
  rnp_recipient_handle_t used = nullptr;
  a.key_opened = rnp_op_verify_get_used_recipient(v, &used) == RNP_SUCCESS && used != nullptr;
  if (decrypted_ok(a.result)) a.sig = verdict(v, signer_fprs);
  return a;
}

bool looks_armored(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\r' || b[i] == '\n')) ++i;
  static const char kBegin[] = "-----BEGIN PGP";
  return b.size() - i >= sizeof(kBegin) - 1 && std::memcmp(b.data() + i, kBegin, sizeof(kBegin) - 1) == 0;
}

// Signer certificates imported into the session's key store for one call, removed again.
class SignerScope {
 public:
  SignerScope(const Session& s, const std::vector<std::string>& texts) : ffi_(s.impl().ffi.get()) {
    if (texts.empty()) return;
    auto before = rnp::primary_fingerprints(ffi_);
    for (const auto& t : texts) {
      try {
        auto one = rnp::parse_one_cert(t);
        std::string prim = rnp::primary_fingerprints(one.get()).front();
        rnp::Key pk = rnp::key_by_fpr(one.get(), prim);
        auto pub = rnp::memory_output();
        rnp::check(rnp_key_export(pk.get(), pub.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
        auto bytes = rnp::output_bytes(pub.get());
        rnp::import_keys(ffi_, bytes);
        fprs.push_back(prim);
      } catch (const util::Error&) {
        // a signer text that does not parse is skipped
      }
    }
    for (const auto& f : rnp::primary_fingerprints(ffi_))
      if (std::find(before.begin(), before.end(), f) == before.end()) added_.push_back(f);
  }
  ~SignerScope() {
    for (const auto& f : added_) {
      rnp::Key k = rnp::key_by_fpr(ffi_, f);
      if (k) rnp_key_remove(k.get(), RNP_KEY_REMOVE_PUBLIC | RNP_KEY_REMOVE_SUBKEYS);
    }
  }
  std::vector<std::string> fprs;

 private:
  rnp_ffi_t ffi_;
  std::vector<std::string> added_;
};

[[noreturn]] void fail_for(const Attempt& a) {
  if (a.sink.over) throw util::Error("plaintext over the limit").context(cap_message());
  util::Error e(rnp::message(a.result));
  if (a.sink.produced <= kLookAhead) throw std::move(e).context("start decryptor");
  throw std::move(e).context("decrypt body");
}

// The session-key search: every candidate key, in session order, against every key packet
// (their ids all rewritten to that key's id, so hidden recipients open too).
Decrypted run(const Session& s, Source& src, const std::vector<std::string>& signer_fprs, std::uint64_t cap,
              bool rewrite_allowed) {
  std::vector<std::uint8_t> head;
  std::optional<packets::KeyPackets> kp;
  if (rewrite_allowed) {
    head = src.head(kHeadMax);
    if (!looks_armored(head)) kp = packets::key_packets(head);
  }
  auto finish = [](Attempt& a) {
    Decrypted d;
    d.plaintext = std::move(a.sink.out);
    d.sig = a.sig;
    return d;
  };
  const auto& keys = s.impl().decryption_keys;
  if (!kp || kp->keyid_offsets.empty() || keys.empty()) {
    Attempt a = attempt(s, src, {}, 0, signer_fprs, cap);
    if (!decrypted_ok(a.result) || a.sink.over) fail_for(a);
    return finish(a);
  }
  head.resize(kp->end);
  std::optional<Attempt> last;
  for (const auto& fpr : keys) {
    rnp::Key k = rnp::key_by_fpr(s.impl().ffi.get(), fpr);
    if (!k || rnp::flag(rnp_key_is_locked, k.get())) continue;
    std::vector<std::uint8_t> h = head;
    packets::set_key_ids(h, *kp, packets::key_id_from_hex(rnp::keyid(k.get())));
    Attempt a = attempt(s, src, std::move(h), kp->end, signer_fprs, cap);
    if (decrypted_ok(a.result) && !a.sink.over) return finish(a);
    if (a.key_opened || a.sink.produced > 0 || a.sink.over) fail_for(a);
    last.emplace(std::move(a));
  }
  if (last) fail_for(*last);
  throw util::Error("no usable decryption key").context("start decryptor");
}

std::span<const std::uint8_t> as_span(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Armoured text in memory is turned into binary first so that its key packets can be
// rewritten; text the armour reader refuses (cleartext signatures) goes as it is.
Decrypted decrypt_memory(const Session& s, std::span<const std::uint8_t> message,
                         const std::vector<std::string>& signer_fprs, std::uint64_t cap) {
  if (looks_armored(message)) {
    auto in = rnp::input_over(message);
    auto out = rnp::memory_output();
    if (rnp_dearmor(in.get(), out.get()) == RNP_SUCCESS) {
      std::vector<std::uint8_t> bin = rnp::output_bytes(out.get());
      Source src{as_span(bin)};
      return run(s, src, signer_fprs, cap, true);
    }
  }
  Source src{message};
  return run(s, src, signer_fprs, cap, true);
}

}  // namespace

std::string cap_message() {
  return "decrypted output exceeds " + std::to_string(kDecryptCap / 1048576) +
         " MiB and was refused (possible decompression bomb)";
}

const char* sig_status_word(SigStatus s) {
  switch (s) {
    case SigStatus::Good: return "good";
    case SigStatus::Failed: return "failed";
    case SigStatus::None: break;
  }
  return "none";
}

util::SecretBuffer detail::decrypt_capped(const Session& s, std::span<const std::uint8_t> message, std::uint64_t cap) {
  return decrypt_memory(s, message, {}, cap).plaintext;
}

util::SecretBuffer detail::decrypt_file_capped(const Session& s, std::FILE* reader, std::uint64_t cap) {
  Source src{reader};
  return run(s, src, {}, cap, true).plaintext;
}

util::SecretBuffer decrypt_to_bytes(const Session& s, std::span<const std::uint8_t> message) {
  return detail::decrypt_capped(s, message, kDecryptCap);
}

util::SecretBuffer decrypt_bytes_from(const Session& s, std::span<const std::uint8_t> message) {
  return detail::decrypt_capped(s, message, kDecryptCap);
}

util::SecretBuffer decrypt_reader_from(const Session& s, std::FILE* reader) {
  return detail::decrypt_file_capped(s, reader, kDecryptCap);
}

Decrypted decrypt_to_text_verified(const Session& s, std::span<const std::uint8_t> message,
                                   const std::vector<std::string>& signers) {
  SignerScope scope(s, signers);
  Decrypted d = decrypt_memory(s, message, scope.fprs, kDecryptCap);
  d.plaintext = to_normalised_text(std::move(d.plaintext));
  return d;
}

namespace {
bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}
}  // namespace

util::SecretBuffer to_normalised_text(util::SecretBuffer bytes) {
  if (!valid_utf8(bytes.span())) throw util::Error("invalid utf-8").context("decrypt utf-8");
  util::SecretBuffer out;
  out.reserve(bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size(), start = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (p[i] == '\r' && p[i + 1] == '\n') {
      out.append(p + start, i - start);
      start = i + 1;  // the LF stays
    }
  }
  out.append(p + start, n - start);
  return out;
}

util::SecretBuffer decrypt_source(const Session& s, ContentSource source) {
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source.where))
    return decrypt_bytes_from(s, as_span(*bytes));
  const std::string& path = std::get<std::string>(source.where);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw util::Error("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<std::FILE, decltype(&std::fclose)> closer(f, std::fclose);
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  return decrypt_reader_from(s, f);
}

}  // namespace crypto
