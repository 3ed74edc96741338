#include "crypto/decrypt.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "crypto/armor_reader.h"
#include "crypto/packets.h"
#include "crypto/seipd.h"
#include "crypto/session_keys.h"
#include "crypto/session_impl.h"
#include "util/memory.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace crypto {

namespace {

constexpr std::size_t kHeadMax = 65536;  // leading key packets are read from this much

// Where the message bytes come from; can be read again from the start for each key.
class Source {
 public:
  explicit Source(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit Source(std::FILE* f) : file_(f), base_(std::ftell(f)) {}
  // A file mapped whole: the pages read through are let go as the reading moves on.
  struct Mapped {};
  Source(std::span<const std::uint8_t> bytes, Mapped) : bytes_(bytes), mapped_(true) {}

  // The bytes before `offset` of a mapped file are read: its pages leave this process
  // (they stay in the page cache, and come back if read again), so that the resident
  // size stays at one piece of the file, not the whole of it.
  // Pages from `again` on that were let go before and brought in since (by a helper
  // reading ahead that fell behind) go again as well.
  void done_before(std::size_t offset, std::size_t again = SIZE_MAX) {
    if (!mapped_) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes_.data());  // page aligned
    const std::uintptr_t upto = (begin + offset) & ~(page - 1);
    const std::uintptr_t from = (begin + std::min(released_, again)) & ~(page - 1);
    if (upto > from) {
      (void)::madvise(reinterpret_cast<void*>(from), upto - from, MADV_DONTNEED);
      released_ = std::max(released_, upto - begin);
    }
  }

  // From now on reads an armoured file through the armour decoder; false (nothing
  // changed) for memory or when the file's armour can't be read.
  bool dearmor() {
    if (!file_) return false;
    auto dec = std::make_unique<ArmorDecoder>(file_, base_);
    if (!dec->restart()) return false;
    armor_ = std::move(dec);
    return true;
  }

  // The message's size when known (the plaintext of an uncompressed message is a little
  // smaller), used to size the plaintext buffer once instead of growing it.
  std::uint64_t size_hint() const {
    if (!file_) return bytes_.size();
    struct stat st {};
    if (::fstat(::fileno(file_), &st) != 0 || st.st_size < base_) return 0;
    auto n = static_cast<std::uint64_t>(st.st_size - base_);
    return armor_ ? n / 4 * 3 : n;
  }

  // The first bytes of the message (up to `max`).
  std::vector<std::uint8_t> head(std::size_t max) {
    if (!file_) {
      auto n = std::min(max, bytes_.size());
      return {bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    std::vector<std::uint8_t> out(max);
    seek(0);
    std::size_t have = 0;
    while (have < max) {
      std::size_t n = 0;
      if (!read(out.data() + have, max - have, &n) || n == 0) break;
      have += n;
    }
    out.resize(have);
    return out;
  }
  void seek(std::size_t off) {
    if (armor_) {
      if (!armor_->restart()) throw util::Error("seek failed");
      std::uint8_t scratch[4096];
      while (off > 0) {
        std::size_t n = 0;
        if (!armor_->read(scratch, std::min(off, sizeof scratch), &n) || n == 0) throw util::Error("seek failed");
        off -= n;
      }
    } else if (file_) {
      if (base_ < 0 || std::fseek(file_, base_ + static_cast<long>(off), SEEK_SET) != 0)
        throw util::Error("seek failed");
    } else {
      pos_ = off;
    }
  }
  // The message itself when it lies in memory (binary), else empty.
  std::span<const std::uint8_t> in_memory() const { return file_ ? std::span<const std::uint8_t>{} : bytes_; }
  bool read(void* buf, std::size_t len, std::size_t* got) {
    if (armor_) return armor_->read(buf, len, got);
    if (!file_) {
      std::size_t n = std::min(len, bytes_.size() - pos_);
      std::memcpy(buf, bytes_.data() + pos_, n);
      pos_ += n;
      *got = n;
      return true;
    }
    return read_file(file_, buf, len, got);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  bool mapped_ = false;
  std::size_t released_ = 0;
  std::size_t pos_ = 0;
  std::FILE* file_ = nullptr;
  long base_ = 0;
  std::unique_ptr<ArmorDecoder> armor_;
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

// Where the plaintext goes: collected in memory (at most cap + 1 bytes), or handed to a
// writer as it comes (at most cap bytes).
struct Output {
  std::uint64_t cap = kDecryptCap;
  const PlainWriter* writer = nullptr;
};

// Plaintext collected in memory: one buffer sized from the message up front; what does
// not fit (compressed data) goes on in fixed pieces rather than a doubling buffer, so a
// message inflating towards the cap holds about the cap, not twice it.
constexpr std::size_t kSpillPiece = std::size_t(16) << 20;

struct Sink {
  Output to;
  util::SecretBuffer out;
  std::vector<util::SecretBuffer> spill;
  std::uint64_t produced = 0;
  bool over = false;
  int write_error = 0;  // errno of a failed writer

  void keep(const std::uint8_t* p, std::size_t n) {
    if (spill.empty() && out.size() + n > out.capacity() && out.capacity() < kSpillPiece)  // small: grow as usual
      out.reserve(std::max<std::size_t>(out.size() + n, std::min(out.capacity() * 2, kSpillPiece)));
    while (n > 0) {
      util::SecretBuffer* into = &out;
      if (!spill.empty() || out.size() == out.capacity()) {
        if (spill.empty() || spill.back().size() == spill.back().capacity()) {
          spill.emplace_back();
          spill.back().reserve(kSpillPiece);
        }
        into = &spill.back();
      }
      const std::size_t fit = std::min(n, into->capacity() - into->size());
      into->append(p, fit);
      p += fit;
      n -= fit;
    }
  }

  // The whole plaintext in one buffer; each piece is freed as soon as it is copied.
  util::SecretBuffer take() {
    if (spill.empty()) return std::move(out);
    std::size_t total = out.size();
    for (const auto& b : spill) total += b.size();
    util::SecretBuffer all;
    all.reserve(total);
    all.append(out.data(), out.size());
    out.clear();
    for (auto& b : spill) {
      all.append(b.data(), b.size());
      b.clear();
    }
    spill.clear();
    return all;
  }
};

bool sink_write(void* ctx, const void* buf, size_t len) {
  auto* s = static_cast<Sink*>(ctx);
  if (s->to.writer) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, s->to.cap - s->produced));
    if (take > 0) {
      int err = (*s->to.writer)({static_cast<const std::uint8_t*>(buf), take});
      if (err != 0) {
        s->write_error = err;
        return false;
      }
      s->produced += take;
    }
    if (take < len) {
      s->over = true;
      return false;
    }
    return true;
  }
  std::uint64_t room = s->to.cap + 1 - s->produced;
  std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, room));
  s->keep(static_cast<const std::uint8_t*>(buf), take);
  s->produced += take;
  if (s->produced > s->to.cap) {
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

  // Whether this attempt got far enough that no other key may be tried after it.
  bool final() const { return key_opened || sink.produced > 0 || sink.over || sink.write_error != 0; }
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

// One run of the library's reader over the message with the keys of `ffi`.
Attempt attempt(rnp_ffi_t ffi, Source& src, std::vector<std::uint8_t> head, std::size_t skip,
                const std::vector<std::string>& signer_fprs, const Output& to) {
  Attempt a;
  a.sink.to = to;
  if (!to.writer)
    a.sink.out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(src.size_hint(), to.cap + 1)));
  src.seek(skip);
  Feed feed{&src, std::move(head)};
  rnp_input_t i = nullptr;
  rnp::check(rnp_input_from_callback(&i, feed_read, [](void*) {}, &feed));
  rnp::Input in(i);
  rnp_output_t o = nullptr;
  rnp::check(rnp_output_to_callback(&o, sink_write, [](void*, bool) {}, &a.sink));
  rnp::Output out(o);
  rnp_op_verify_t v = nullptr;
  rnp::check(rnp_op_verify_create(&v, ffi, in.get(), out.get()));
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

// Signer certificates imported into one key store for one call, removed again.
class SignerScope {
 public:
  SignerScope(rnp_ffi_t ffi, const std::vector<std::string>& texts) : ffi_(ffi) {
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
  SignerScope(const SignerScope&) = delete;
  SignerScope& operator=(const SignerScope&) = delete;
  rnp_ffi_t ffi() const { return ffi_; }
  std::vector<std::string> fprs;

 private:
  rnp_ffi_t ffi_;
  std::vector<std::string> added_;
};

// The signer certificates of one call, imported into each key store that opens the
// message (the account's or a share key's) the first time it is used.
class Signers {
 public:
  explicit Signers(const std::vector<std::string>& texts) : texts_(texts) {}
  const std::vector<std::string>& fprs_in(rnp_ffi_t ffi) {
    static const std::vector<std::string> none;
    if (texts_.empty()) return none;
    for (const auto& sc : scopes_)
      if (sc->ffi() == ffi) return sc->fprs;
    scopes_.push_back(std::make_unique<SignerScope>(ffi, texts_));
    return scopes_.back()->fprs;
  }

 private:
  const std::vector<std::string>& texts_;
  std::vector<std::unique_ptr<SignerScope>> scopes_;
};

[[noreturn]] void fail_for(const Attempt& a) {
  if (a.sink.write_error != 0) throw util::Error(std::strerror(a.sink.write_error));
  if (a.sink.over) throw util::Error(util::ErrorKind::TooLarge, "plaintext over the limit").context(cap_message());
  util::Error e(rnp::message(a.result));
  if (a.sink.produced <= kLookAhead) throw std::move(e).context("start decryptor");
  throw std::move(e).context("decrypt body");
}

bool key_usable(rnp_key_handle_t k) {
  // Account keys were unlocked at unlock; share-key secrets are not protected at all.
  return k && !(rnp::flag(rnp_key_is_locked, k) && rnp::flag(rnp_key_is_protected, k));
}

// Tests: the helper bringing in ciphertext pages waits until the decryption has passed
// each piece, as a helper starved of processor time would.
std::atomic<bool> pages_ahead_lag{false};

// Brings in the pages the decryption is about to touch, on threads of their own, so that
// it does not wait in each page fault: the mapped ciphertext's (from the page cache) and
// those of the plaintext buffer (fresh pages, which the kernel must zero first: most of a
// large file's faults, and in a virtual machine often slower than the decryption itself).
// The ciphertext is brought in at most kAhead bytes ahead of the decryption, so the
// mapped file's resident part stays bounded. The plaintext buffer is filled whole in the
// end anyway: its pages are brought in from its start as fast as they come
// (util::FreshPagesAhead), so they are ready before the decryption reaches them. A page a
// thread did not bring in (or a thread the system refused) simply comes in when the
// decryption reaches it.
class PagesAhead {
 public:
  static constexpr std::size_t kStep = std::size_t{8} << 20;
  static constexpr std::size_t kAhead = std::size_t{16} << 20;
  // Worth the threads from this size of ciphertext on.
  static constexpr std::size_t kFrom = std::size_t{32} << 20;

  // `out` (may be null) holds `out_len` bytes of plaintext room, filled in step with `in`.
  PagesAhead(std::span<const std::uint8_t> in, std::uint8_t* out, std::size_t out_len)
      : in_(in), out_ahead_(out, out_len), in_thread_([this] { bring_in(); }) {}
  ~PagesAhead() {
    stop_.store(true);
    reached(in_.size());
    in_thread_.join();
  }
  PagesAhead(const PagesAhead&) = delete;
  PagesAhead& operator=(const PagesAhead&) = delete;

  // The decryption has read `in` up to `at`.
  void reached(std::size_t at) {
    reached_.store(at);
    reached_.notify_one();
  }
  // The lowest offset of `in` brought in since the last call (SIZE_MAX: none), for the
  // decryption to let go again what it had let go before.
  std::size_t take_low() { return low_.exchange(SIZE_MAX); }

 private:
  static void populate(const void* from, std::size_t n, int advice) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(from) + n;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);  // only a head start
  }
  void note_low(std::size_t at) {
    for (std::size_t low = low_.load(); at < low && !low_.compare_exchange_weak(low, at);) {
    }
  }
  // Never what the decryption has read already: it let those pages go, and brought in
  // again they would stay (a helper that falls behind on a busy machine would otherwise
  // bring the whole file in). A piece the decryption passes while it is being brought in
  // is noted again after it, so that the decryption lets it go once more.
  void bring_in() {
    const bool lag = pages_ahead_lag.load(std::memory_order_relaxed);
    for (std::size_t at = 0; at < in_.size() && !stop_.load(); at += kStep) {
      const std::size_t end = std::min(at + kStep, in_.size());
      std::size_t seen = reached_.load();
      for (; (lag ? seen < end : at > seen + kAhead) && !stop_.load(); seen = reached_.load()) reached_.wait(seen);
      if (stop_.load()) return;
      if (seen >= end) continue;
      const std::size_t from = std::max(at, seen);
      note_low(from);
      populate(in_.data() + from, end - from, MADV_POPULATE_READ);
      touch(from, end);
      note_low(from);
    }
  }
  // Reads one octet of each page of `in` in [from, end), in runs, until the decryption
  // passes the run. In a virtual machine whose hypervisor keeps a shadow of the process's
  // page tables, a page's first access from the process takes a trip to the hypervisor
  // even once the kernel has mapped it (as the populating above does), for each 4 KiB
  // page of a file the page cache holds in small pieces: as long as the decryption itself
  // (a 256 MiB blob: 170 ms more). Taken here, that cost leaves the decryption's path.
  void touch(std::size_t from, std::size_t end) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kRun = std::size_t{1} << 20;
    for (std::size_t run = from; run < end && !stop_.load(std::memory_order_relaxed); run += kRun) {
      const std::size_t run_end = std::min(run + kRun, end);
      for (std::size_t at = std::max(run, reached_.load(std::memory_order_relaxed)); at < run_end;
           at = (at / page + 1) * page)
        (void)*static_cast<const volatile std::uint8_t*>(in_.data() + at);
    }
  }
  std::span<const std::uint8_t> in_;
  util::FreshPagesAhead out_ahead_;
  std::atomic<std::size_t> reached_{0};
  std::atomic<std::size_t> low_{SIZE_MAX};
  std::atomic<bool> stop_{false};
  std::thread in_thread_;
};

// Our own data layer (crypto/seipd.h) for a message of key packets and one encrypted
// data packet, when our key-packet code opens it with a candidate key: nullopt when the
// library must read the message instead (nothing has been handed out then).
std::atomic<std::uint64_t> own_reads{0};
std::atomic<bool> pages_ahead_allowed{true};

class OuterEvents : public seipd::Framer::Events {
 public:
  explicit OuterEvents(seipd::Decryptor& d) : d_(d) {}
  bool ended = false;
  void start(std::uint8_t tag) override {
    if (seen_ || tag != packets::kSeipd) throw util::Error("unexpected packet after encrypted data");
    seen_ = true;
  }
  void body(std::span<const std::uint8_t> piece) override { d_.feed(piece); }
  void end() override { ended = true; }

 private:
  seipd::Decryptor& d_;
  bool seen_ = false;
};

std::optional<Decrypted> run_own(Source& src, std::span<const std::uint8_t> head, const packets::KeyPackets& kp,
                                 const std::vector<CandidateKey>& keys, const Output& to) {
  std::vector<std::span<const std::uint8_t>> pkesks;
  for (std::size_t at = 0; at < kp.end;) {
    auto h = packets::parse_header(head, at);
    if (!h) return std::nullopt;
    if (h->tag == packets::kPkesk) pkesks.push_back(head.subspan(at + h->header_len, h->body_len));
    at += h->header_len + h->body_len;
  }
  auto h = packets::parse_header(head, kp.end);
  if (pkesks.empty() || !h || h->tag != packets::kSeipd) return std::nullopt;
  const std::size_t body = kp.end + h->header_len;
  if (h->body_len < 1 + 18 || head.size() < body + 1 + 18 || head[body] != 1) return std::nullopt;
  seipd::SessionKey key;
  if (find_session_key(keys, pkesks, head.subspan(body + 1), key) != Search::Found) return std::nullopt;

  Sink sink;
  sink.to = to;
  std::optional<seipd::Decryptor> dec;
  std::size_t room = 0;  // the plaintext room reserved, when collected
  if (to.writer) {
    dec.emplace(key, [&sink](std::span<const std::uint8_t> piece) {
      return sink_write(&sink, piece.data(), piece.size());
    });
  } else {
    // Decrypted in place into one buffer sized from the packet (its plaintext, with the
    // prefix and framing, is a little smaller), never beyond the message itself.
    const std::uint64_t whole = src.size_hint();
    const std::uint64_t hint = h->partial ? whole : whole ? std::min<std::uint64_t>(h->body_len, whole) : h->body_len;
    room = static_cast<std::size_t>(std::min<std::uint64_t>(hint, to.cap + 64));
    sink.out.reserve(room);
    dec.emplace(key, sink.out, to.cap);
  }
  OuterEvents outer(*dec);
  seipd::Framer framer(outer);
  try {
    if (auto mem = src.in_memory(); !mem.empty()) {
      // In pieces, so that a mapped file's pages can go as soon as they are read.
      constexpr std::size_t kPiece = std::size_t{8} << 20;
      const auto rest = mem.subspan(kp.end);
      // Collected in memory, the pages are brought in by helpers. A writer's message is
      // never a mapped file (decrypt_content reads it in pieces), and a helper competing
      // for the processor on a busy machine cost it more than it saved. The room's last,
      // partial huge page is left to the decryption, which reaches it at the end, when the
      // ciphertext's pages have gone: brought in first, it only added to the peak.
      std::optional<PagesAhead> ahead;
      if (!to.writer && rest.size() >= PagesAhead::kFrom && pages_ahead_allowed.load(std::memory_order_relaxed))
        ahead.emplace(rest, sink.out.data(), room & ~(util::kHugePage - 1));
      for (std::size_t at = kp.end; at < mem.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, mem.size() - at);
        framer.feed(mem.subspan(at, n));
        const std::size_t low = ahead ? ahead->take_low() : SIZE_MAX;
        src.done_before(at + n, low == SIZE_MAX ? SIZE_MAX : kp.end + low);
        if (ahead) ahead->reached(at + n - kp.end);
      }
    } else {
      src.seek(kp.end);
      std::vector<std::uint8_t> buf(256 * 1024);
      for (;;) {
        std::size_t n = 0;
        if (!src.read(buf.data(), buf.size(), &n)) throw util::Error("read failed");
        if (n == 0) break;
        framer.feed({buf.data(), n});
      }
    }
    if (!framer.finish() || !outer.ended) throw util::Error("truncated message");
    dec->finish();
  } catch (const seipd::NeedLibrary&) {
    return std::nullopt;
  } catch (util::Error& e) {
    own_reads.fetch_add(1, std::memory_order_relaxed);
    if (!to.writer) {
      sink.produced = sink.out.size();
      sink.over = dec->over_limit();
    }
    if (sink.write_error != 0) throw util::Error(std::strerror(sink.write_error));
    if (sink.over) throw util::Error(util::ErrorKind::TooLarge, "plaintext over the limit").context(cap_message());
    if (sink.produced <= kLookAhead) throw std::move(e).context("start decryptor");
    throw std::move(e).context("decrypt body");
  }
  own_reads.fetch_add(1, std::memory_order_relaxed);
  Decrypted d;
  d.plaintext = sink.take();
  return d;
}

// The session-key search: every candidate key, in candidate order, against every key
// packet (their ids all rewritten to that key's id, so hidden recipients open too).
Decrypted run(const Session& s, Source& src, const std::vector<std::string>& signer_texts, const Output& to) {
  std::vector<std::uint8_t> head = src.head(kHeadMax);
  if (looks_armored(head) && src.dearmor()) head = src.head(kHeadMax);
  std::optional<packets::KeyPackets> kp;
  if (!looks_armored(head)) kp = packets::key_packets(head);
  auto finish = [](Attempt& a) {
    Decrypted d;
    d.plaintext = a.sink.take();
    d.sig = a.sig;
    return d;
  };
  Signers signers(signer_texts);
  const std::vector<CandidateKey> keys = all_decryption_keys(s);
  if (kp && signer_texts.empty() && !keys.empty())
    if (auto d = run_own(src, head, *kp, keys, to)) return std::move(*d);
  std::optional<Attempt> last;
  if (!kp || kp->keyid_offsets.empty() || keys.empty()) {
    // Key packets we can't rewrite: the library looks the keys up by the packets' own
    // ids, in the account's key store and then in each loaded share key's.
    std::vector<rnp_ffi_t> stores{s.impl().ffi.get()};
    for (const auto& k : s.loaded_share_keys) stores.push_back(k.impl().ffi.get());
    for (rnp_ffi_t ffi : stores) {
      Attempt a = attempt(ffi, src, {}, 0, signers.fprs_in(ffi), to);
      if (decrypted_ok(a.result) && !a.sink.over) return finish(a);
      if (a.final()) fail_for(a);
      last.emplace(std::move(a));
    }
    fail_for(*last);
  }
  head.resize(kp->end);
  for (const auto& c : keys) {
    rnp::Key k = rnp::key_by_fpr(c.ffi, *c.fpr);
    if (!key_usable(k.get())) continue;
    std::vector<std::uint8_t> h = head;
    packets::set_key_ids(h, *kp, packets::key_id_from_hex(rnp::keyid(k.get())));
    Attempt a = attempt(c.ffi, src, std::move(h), kp->end, signers.fprs_in(c.ffi), to);
    if (decrypted_ok(a.result) && !a.sink.over) return finish(a);
    if (a.final()) fail_for(a);
    last.emplace(std::move(a));
  }
  if (last) fail_for(*last);
  throw util::Error("no usable decryption key").context("start decryptor");
}

std::span<const std::uint8_t> as_span(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Armoured text in memory is turned into binary first so that its key packets can be
// rewritten; text the armour reader refuses (cleartext signatures) goes as it is.
Decrypted decrypt_memory(const Session& s, std::span<const std::uint8_t> message,
                         const std::vector<std::string>& signer_texts, const Output& to) {
  if (looks_armored(message)) {
    // Decoded into one buffer sized for it up front: a growing buffer and a copy out of
    // it cost more than the decoding itself. It holds ciphertext only, which needs no
    // wiping pass when it is freed.
    std::vector<std::uint8_t> bin;
    bin.reserve(message.size() / 4 * 3 + 64);
    util::prefer_huge_pages(bin.data(), bin.capacity());
    auto in = rnp::input_over(message);
    rnp_output_t o = nullptr;
    rnp::check(rnp_output_to_callback(
        &o,
        [](void* ctx, const void* buf, size_t len) {
          auto* b = static_cast<const std::uint8_t*>(buf);
          static_cast<std::vector<std::uint8_t>*>(ctx)->insert(static_cast<std::vector<std::uint8_t>*>(ctx)->end(), b, b + len);
          return true;
        },
        [](void*, bool) {}, &bin));
    rnp::Output out(o);
    rnp_result_t r = rnp_dearmor(in.get(), out.get());
    out.reset();
    if (r == RNP_SUCCESS) {
      Source src{std::span<const std::uint8_t>(bin)};
      return run(s, src, signer_texts, to);
    }
  }
  Source src{message};
  return run(s, src, signer_texts, to);
}

// A blob file of stored content, opened for one decryption and closed after it.
struct BlobFile {
  // Ciphertext only: a plain buffer. glibc ignores the size given with a null buffer and
  // takes the file's block size (4 KiB), so the buffer is our own.
  std::unique_ptr<char[]> buffer{new char[kArmorRawPiece]};
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f{nullptr, std::fclose};
  explicit BlobFile(const std::string& path) {
    f.reset(std::fopen(path.c_str(), "rb"));
    if (!f) throw util::Error("open " + path + ": " + std::strerror(errno));
    std::setvbuf(f.get(), buffer.get(), _IOFBF, kArmorRawPiece);
  }
};

// The whole of an open blob file mapped for reading, so that the ciphertext is read where
// the page cache holds it instead of being copied through buffers. Blob files are never
// changed in place (a new content is a new file renamed over the old one), so the mapped
// pages stay those of this file while the mapping lives. Empty when the file can't be
// mapped (empty, not a regular file); it is then read as before.
struct BlobMap {
  std::span<const std::uint8_t> bytes;
  explicit BlobMap(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
    const auto n = static_cast<std::size_t>(st.st_size);
    // Not populated: the pages come in as the decryption reaches them (read ahead) and
    // leave again behind it.
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    (void)::madvise(p, n, MADV_SEQUENTIAL);  // only advice
    bytes = {static_cast<const std::uint8_t*>(p), n};
  }
  ~BlobMap() {
    if (!bytes.empty()) ::munmap(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
  }
  BlobMap(const BlobMap&) = delete;
  BlobMap& operator=(const BlobMap&) = delete;
};

Decrypted decrypt_content(const Session& s, ContentSource source, const Output& to) {
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source.where)) return decrypt_memory(s, as_span(*bytes), {}, to);
  BlobFile blob(std::get<std::string>(source.where));
  // Handed to a writer, the file is read in pieces into one buffer that stays in the
  // cache: each page of a mapping costs a first touch (in a virtual machine that shadows
  // the page tables, a trip to the hypervisor), which the kernel's copy out of the page
  // cache does not (a 256 MiB blob to a file: 575 ms mapped, 430 ms read).
  if (to.writer) {
    Source src{blob.f.get()};
    return run(s, src, {}, to);
  }
  // Collected, a binary message is read from the mapping, its pages brought in by helpers;
  // an armoured one through the file's armour decoder as it comes.
  if (BlobMap map(::fileno(blob.f.get())); !map.bytes.empty() && !looks_armored(map.bytes.first(std::min<std::size_t>(map.bytes.size(), 4096)))) {
    Source src{map.bytes, Source::Mapped{}};
    return run(s, src, {}, to);
  }
  Source src{blob.f.get()};
  return run(s, src, {}, to);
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

std::uint64_t detail::own_layer_reads() { return own_reads.load(); }

void detail::allow_pages_ahead(bool on) { pages_ahead_allowed.store(on, std::memory_order_relaxed); }

void detail::lag_pages_ahead(bool on) { pages_ahead_lag.store(on, std::memory_order_relaxed); }

util::SecretBuffer detail::decrypt_capped(const Session& s, std::span<const std::uint8_t> message, std::uint64_t cap) {
  return decrypt_memory(s, message, {}, Output{cap, nullptr}).plaintext;
}

util::SecretBuffer detail::decrypt_file_capped(const Session& s, std::FILE* reader, std::uint64_t cap) {
  Source src{reader};
  return run(s, src, {}, Output{cap, nullptr}).plaintext;
}

std::uint64_t detail::decrypt_source_to_capped(const Session& s, ContentSource source, const PlainWriter& write,
                                               std::uint64_t cap) {
  std::uint64_t written = 0;
  PlainWriter counting = [&](std::span<const std::uint8_t> piece) {
    int err = write(piece);
    if (err == 0) written += piece.size();
    return err;
  };
  decrypt_content(s, std::move(source), Output{cap, &counting});
  return written;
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
  Decrypted d = decrypt_memory(s, message, signers, Output{});
  d.plaintext = to_normalised_text(std::move(d.plaintext));
  return d;
}

// One pass over the plaintext where it lies: each byte is checked as UTF-8 and moved down
// over the CRs taken out (the text only shrinks), eight bytes at a time through runs of
// ASCII without a CR. No second buffer of the whole plaintext is filled and wiped.
util::SecretBuffer to_normalised_text(util::SecretBuffer bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t r = 0, w = 0;  // read and write positions, w <= r
  while (r < n) {
    while (r + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + r, 8);
      const std::uint64_t cr = v ^ (kOnes * '\r');  // a zero byte where v has a CR
      if ((v & kHigh) || ((cr - kOnes) & ~cr & kHigh)) break;
      if (w != r) std::memcpy(p + w, &v, 8);
      r += 8;
      w += 8;
    }
    if (r >= n) break;
    const std::uint8_t c = p[r];
    if (c < 0x80) {
      if (!(c == '\r' && r + 1 < n && p[r + 1] == '\n')) p[w++] = c;  // the LF of CR LF stays
      ++r;
      continue;
    }
    char32_t cp;
    const std::size_t len = util::decode_utf8_at(std::string_view(reinterpret_cast<const char*>(p), n), r, cp);
    if (len == 0) throw util::Error("invalid utf-8").context("decrypt utf-8");
    if (w != r) std::memmove(p + w, p + r, len);
    r += len;
    w += len;
  }
  bytes.set_size(w);
  return bytes;
}

util::SecretBuffer decrypt_source(const Session& s, ContentSource source) {
  return decrypt_content(s, std::move(source), Output{}).plaintext;
}

std::uint64_t decrypt_source_to(const Session& s, ContentSource source, const PlainWriter& write) {
  return detail::decrypt_source_to_capped(s, std::move(source), write, kDecryptCap);
}

}  // namespace crypto
