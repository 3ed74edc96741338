#include "crypto/encrypt.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "crypto/packets.h"
#include "crypto/seipd.h"
#include "crypto/session_keys.h"
#include "crypto/recipient_keys.h"
#include "crypto/session_impl.h"
#include "crypto/state.h"
#include "util/base64.h"
#include "util/clock.h"

namespace crypto {

namespace {

std::span<const std::uint8_t> as_span(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Advises a large reserved vector's storage for transparent huge pages: faulting in tens
// of MiB page by page costs more than encrypting them. Only advice; failure changes nothing.
void advise_huge(std::vector<std::uint8_t>& v) {
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (v.capacity() < 2 * kHuge) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) / page * page;
  auto end = reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A binary-document signature over `data` made with the session's signing key: the
// packet bytes, ready to follow the literal data.
std::vector<std::uint8_t> sign_detached(const Session& s, const SigningKey& key, std::span<const std::uint8_t> data) {
  auto in = rnp::input_over(data);
  auto out = rnp::memory_output();
  rnp_op_sign_t op = nullptr;
  rnp::check(rnp_op_sign_detached_create(&op, s.impl().ffi.get(), in.get(), out.get()));
  std::unique_ptr<std::remove_pointer_t<rnp_op_sign_t>, decltype(&rnp_op_sign_destroy)> owned(op, rnp_op_sign_destroy);
  rnp::check(rnp_op_sign_set_armor(op, false));
  rnp::check(rnp_op_sign_set_hash(op, "SHA512"));
  rnp::check(rnp_op_sign_set_creation_time(op, static_cast<std::uint32_t>(util::now_unix())));
  rnp_op_sign_signature_t sig = nullptr;
  rnp::check(rnp_op_sign_add_signature(op, key.get(), &sig));
  rnp::check(rnp_op_sign_execute(op));
  return rnp::output_bytes(out.get());
}

// The recipients' key packets (the library's) and our encrypted data packet over a
// literal packet header and `data`, in one buffer sized for the whole message.
std::vector<std::uint8_t> sealed(Recipients& r, std::span<const std::uint8_t> lit_header,
                                 std::span<const std::uint8_t> data) {
  MadeKeyPackets kp = make_key_packets(r);
  std::vector<std::uint8_t> msg;
  const std::uint64_t total = kp.bytes.size() + seipd::encrypted_size(lit_header.size() + data.size());
  msg.reserve(static_cast<std::size_t>(total));
  advise_huge(msg);
  msg.resize(static_cast<std::size_t>(total));
  std::memcpy(msg.data(), kp.bytes.data(), kp.bytes.size());
  try {
    seipd::encrypt_literal_into(kp.key, lit_header, data, msg.data() + kp.bytes.size());
  } catch (util::Error& e) {
    throw std::move(e).context("encrypt body");
  }
  return msg;
}

// Wipes a plaintext copy when it goes out of scope.
struct WipedBytes {
  std::vector<std::uint8_t> v;
  ~WipedBytes() {
    if (!v.empty()) util::wipe(v.data(), v.size());
  }
};

}  // namespace

Recipients select_recipients(const std::vector<std::string>& certs) {
  Recipients r{rnp::new_ffi(), {}};
  for (const auto& text : certs) {
    rnp::Ffi one;
    try {
      one = rnp::parse_one_cert(text);
    } catch (util::Error& e) {
      throw std::move(e).context("parse recipient key");
    }
    const std::int64_t now = util::now_unix();
    std::string primary = rnp::primary_fingerprints(one.get()).front();
    for (auto& k : rnp::cert_keys(one.get(), primary))
      if (usable_recipient_key(k.get(), now)) r.fprs.push_back(rnp::fingerprint(k.get()));
    // Only the public parts go into the operation's key store.
    rnp::Key pk = rnp::key_by_fpr(one.get(), primary);
    auto pub = rnp::memory_output();
    rnp::check(rnp_key_export(pk.get(), pub.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS));
    rnp::import_keys(r.ffi.get(), as_span(rnp::output_bytes(pub.get())));
  }
  if (r.fprs.empty()) throw util::Error("no usable recipient encryption keys");
  return r;
}

std::vector<std::uint8_t> encrypt_packets(const Session* session, std::span<const std::uint8_t> plaintext, bool binary,
                                          const std::vector<std::string>& recipients, bool sign, bool wildcard) {
  Recipients r = select_recipients(recipients);

  // The signed or plain literal stream, written by us so that the literal format and the
  // one-pass signature are exactly ours; our data layer encrypts it. The plaintext is copied
  // once at most: unsigned, the literal packet's header goes in before it as it is encrypted.
  const std::vector<std::uint8_t> lit_header = seipd::literal_header(binary ? 'b' : 'u', plaintext.size());
  std::vector<std::uint8_t> msg;
  if (sign) {
    if (!session) throw util::Error(kLocked);
    SigningKey key = signing_keypair(*session);
    std::vector<std::uint8_t> sig = sign_detached(*session, key, plaintext);
    auto h = packets::parse_header(as_span(sig), 0);
    const std::size_t body = h ? h->header_len : 0;
    if (!h || h->tag != packets::kSignature || sig.size() < body + 4 || sig[body] != 4)
      throw util::Error("unexpected signature packet");
    packets::KeyId issuer = packets::key_id_from_hex(rnp::keyid(key.get()));
    WipedBytes inner;
    inner.v = packets::one_pass_sig(sig[body + 1], sig[body + 3], sig[body + 2], issuer);
    inner.v.reserve(inner.v.size() + lit_header.size() + plaintext.size() + sig.size());
    advise_huge(inner.v);
    inner.v.insert(inner.v.end(), lit_header.begin(), lit_header.end());
    inner.v.insert(inner.v.end(), plaintext.begin(), plaintext.end());
    inner.v.insert(inner.v.end(), sig.begin(), sig.end());
    msg = sealed(r, {}, as_span(inner.v));
  } else {
    msg = sealed(r, as_span(lit_header), plaintext);
  }

  if (wildcard) {
    auto kp = packets::key_packets(as_span(msg));
    if (!kp) throw util::Error("unexpected message layout");
    packets::set_key_ids(msg, *kp, packets::kWildcard);
  }
  return msg;
}

namespace {
constexpr std::string_view kArmourBegin = "-----BEGIN PGP MESSAGE-----\r\n\r\n";
constexpr std::string_view kArmourEnd = "\r\n-----END PGP MESSAGE-----\r\n";

// CRC-24 eight bytes at a time: the register is kept in the top 24 bits of 32, table k
// holding a byte's effect k bytes further on.
struct Crc24Tables {
  std::uint32_t t[8][256];
  constexpr Crc24Tables() : t{} {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x864CFB00u : r << 1;
      t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};
constexpr Crc24Tables kCrc24;
}  // namespace

std::uint32_t crc24(std::span<const std::uint8_t> bytes) {
  const auto& t = kCrc24.t;
  std::uint32_t r = 0xB704CEu << 8;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    r ^= (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    r = t[7][r >> 24] ^ t[6][(r >> 16) & 0xff] ^ t[5][(r >> 8) & 0xff] ^ t[4][r & 0xff] ^ t[3][p[4]] ^ t[2][p[5]] ^
        t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) r = (r << 8) ^ t[0][(r >> 24) ^ *p];
  return r >> 8;
}

std::size_t armoured_message_size(std::size_t packets) {
  return kArmourBegin.size() + util::b64_lines_size(packets) + 2 + 5 + kArmourEnd.size();
}

void append_armoured_message(std::string& out, std::span<const std::uint8_t> packets) {
  out += kArmourBegin;
  util::append_b64_lines(out, packets);
  const std::uint32_t crc = crc24(packets);
  const std::uint8_t octets[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                  static_cast<std::uint8_t>(crc)};
  out += "\r\n=";
  out += util::b64_encode(std::span<const std::uint8_t>(octets, 3));
  out += kArmourEnd;
}

std::string encrypt(const Session* session, std::span<const std::uint8_t> plaintext, bool binary,
                    const std::vector<std::string>& recipients, bool sign, bool wildcard) {
  const std::vector<std::uint8_t> msg = encrypt_packets(session, plaintext, binary, recipients, sign, wildcard);
  // Armoured here straight into the answer, in one buffer of its size.
  std::string out;
  out.reserve(armoured_message_size(msg.size()));
  append_armoured_message(out, as_span(msg));
  return out;
}

std::vector<std::uint8_t> encrypt_binary(std::span<const std::uint8_t> plaintext,
                                         const std::vector<std::string>& recipients) {
  Recipients r = select_recipients(recipients);
  return sealed(r, seipd::literal_header('b', plaintext.size()), plaintext);
}

namespace {

// The source is read in pieces of this size (a read from the page cache costs about the
// same per call whatever its size: fewer, larger ones).
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Fills `buf` from the reader; fewer than `len` octets only at its end. A read
// interrupted by a signal is retried.
std::size_t read_piece(std::FILE* f, std::uint8_t* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    got += std::fread(buf + got, 1, len - got, f);
    if (got == len || std::feof(f)) break;
    if (!std::ferror(f)) continue;
    const int err = errno;
    if (err != EINTR) throw util::Error(std::strerror(err)).context("read failed");
    std::clearerr(f);
  }
  return got;
}

void put(std::FILE* f, std::span<const std::uint8_t> p) {
  if (std::fwrite(p.data(), 1, p.size(), f) != p.size()) throw util::Error(std::strerror(errno)).context("write failed");
}

// Closes both files whatever happens; a failed flush or close of the writer fails.
struct StreamFiles {
  std::FILE* reader;
  std::FILE* writer;
  ~StreamFiles() {
    if (reader) std::fclose(reader);
    if (writer) std::fclose(writer);
  }
  void finish() {
    std::FILE* w = writer;
    writer = nullptr;
    bool ok = std::fflush(w) == 0;
    ok = std::fclose(w) == 0 && ok;
    if (!ok) throw util::Error(std::string("flush: ") + std::strerror(errno)).context("encrypt body");
  }
};

// The message of `reader`'s content, in pieces to `out`.
void seal_stream(std::FILE* reader, Recipients& r, const seipd::StreamEncryptor::Out& out) {
  MadeKeyPackets kp = make_key_packets(r);
  try {
    out(kp.bytes);
    seipd::StreamEncryptor enc(kp.key, 'b', out);
    util::SecretBuffer piece(kPiece);
    for (;;) {
      const std::size_t n = read_piece(reader, piece.data(), kPiece);
      enc.write({piece.data(), n});
      if (n < kPiece) break;
    }
    enc.finish();
  } catch (util::Error& e) {
    throw std::move(e).context("encrypt body");
  }
}

}  // namespace

void encrypt_stream(std::FILE* reader, const std::vector<std::string>& recipients, std::FILE* writer) {
  StreamFiles files{reader, writer};
  Recipients r = select_recipients(recipients);
  seal_stream(reader, r, [writer](std::span<const std::uint8_t> p) { put(writer, p); });
  files.finish();
}

void encrypt_stream_to(std::FILE* reader, const std::vector<std::string>& recipients, const MessageWriter& write) {
  StreamFiles files{reader, nullptr};
  Recipients r = select_recipients(recipients);
  seal_stream(reader, r, [&write](std::span<const std::uint8_t> p) {
    if (int err = write(p)) throw util::Error(std::strerror(err)).context("write failed");
  });
}

void encrypt_stream(std::span<const std::uint8_t> plaintext, const std::vector<std::string>& recipients,
                    std::FILE* writer) {
  StreamFiles files{nullptr, writer};
  Recipients r = select_recipients(recipients);
  MadeKeyPackets kp = make_key_packets(r);
  try {
    put(writer, kp.bytes);
    seipd::encrypt_literal(kp.key, seipd::literal_header('b', plaintext.size()), plaintext,
                           [writer](std::span<const std::uint8_t> p) { put(writer, p); });
  } catch (util::Error& e) {
    throw std::move(e).context("encrypt body");
  }
  files.finish();
}

}  // namespace crypto
