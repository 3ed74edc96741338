// What we write must open in gpg, with the layout we promise.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/fixture.h"
#include "crypto/flagged_cert.h"
#include "crypto/rnp_util.h"
#include "crypto/session_impl.h"

using namespace crypto_test;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string gpg_decrypt(const testing_gpg::GpgHome& g, const std::string& msg, testing_gpg::Run* run = nullptr) {
  auto r = g.run({"--passphrase", kPass, "--status-fd", "2", "--decrypt"}, msg);
  if (run) *run = r;
  EXPECT_EQ(r.rc, 0) << r.err;
  return r.out;
}

}  // namespace

TEST_F(GpgTest, ArmouredFormsOpenInGpgWithTheirLayout) {
  crypto::Session s = alice();
  struct Case {
    bool binary, sign, wildcard;
    char format;
  } cases[] = {
      {false, false, false, 'u'}, {true, false, false, 'b'}, {false, true, false, 'u'},
      {true, true, false, 'b'},   {false, false, true, 'u'}, {false, true, true, 'u'},
  };
  const std::string plain = "Hello, world\r\nline two\n\xc3\xa9";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "binary=" << c.binary << " sign=" << c.sign << " wildcard=" << c.wildcard);
    std::string msg = crypto::encrypt(&s, bytes(plain), c.binary, {alice_public}, c.sign, c.wildcard);
    EXPECT_EQ(msg.rfind("-----BEGIN PGP MESSAGE-----\r\n\r\n", 0), 0u) << msg.substr(0, 60);
    testing_gpg::Run run;
    // gpg writes a "u" literal with local line ends.
    std::string want = plain;
    if (!c.binary) want.erase(want.find('\r'), 1);
    EXPECT_EQ(gpg_decrypt(gpg, msg, &run), want);
    EXPECT_THAT(run.err, HasSubstr("[GNUPG:] DECRYPTION_INFO 2 9"));  // MDC, AES-256
    if (c.sign) EXPECT_THAT(run.err, HasSubstr("[GNUPG:] GOODSIG")); else EXPECT_THAT(run.err, Not(HasSubstr("SIG")));
    std::string packets = gpg.list_packets(msg);
    EXPECT_THAT(packets, HasSubstr(std::string(":literal data packet:\n\tmode ") + c.format + " (" ));
    EXPECT_THAT(packets, HasSubstr("created 0, name=\"\",\n\traw data: 25 bytes"));
    EXPECT_THAT(packets, Not(HasSubstr("compressed packet")));
    EXPECT_THAT(packets, HasSubstr(":pubkey enc packet: version 3"));
    EXPECT_THAT(packets, HasSubstr(":encrypted data packet:"));
    EXPECT_THAT(packets, HasSubstr("mdc_method: 2"));
    if (c.sign) {
      EXPECT_THAT(packets, HasSubstr(":onepass_sig packet: keyid"));
      EXPECT_THAT(packets, HasSubstr("version 3, sigclass 0x00, digest 10"));
      EXPECT_THAT(packets, HasSubstr("sigclass 0x00"));
    }
    auto ids = gpg.pkesk_keyids(msg);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], c.wildcard ? "0000000000000000" : gpg.subkeys(alice_fpr)[0].substr(24));
  }
}

TEST(Armour, MessageArmourIsTheLibrarysOwn) {
  // Written by us in one buffer, the armour is byte for byte what the library writes around
  // the same packets: at each length around a line's 57 bytes and across many lines.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{56}, std::size_t{57},
                        std::size_t{58}, std::size_t{113}, std::size_t{114}, std::size_t{115}, std::size_t{1000},
                        std::size_t{65543}, std::size_t{3} << 20}) {
    std::vector<std::uint8_t> packets(n);
    for (std::size_t i = 0; i < n; ++i) packets[i] = static_cast<std::uint8_t>(i * 167 + n);
    auto in = crypto::rnp::input_over(std::span<const std::uint8_t>(packets));
    auto out = crypto::rnp::memory_output();
    crypto::rnp::check(rnp_enarmor(in.get(), out.get(), "message"));
    const auto theirs = crypto::rnp::output_bytes(out.get());
    std::string ours;
    crypto::append_armoured_message(ours, packets);
    EXPECT_EQ(ours, std::string(theirs.begin(), theirs.end())) << n;
    EXPECT_EQ(ours.size(), crypto::armoured_message_size(n)) << n;
  }
  // The CRC-24 check value of "123456789", and of nothing its initial value.
  const std::string digits = "123456789";
  EXPECT_EQ(crypto::crc24(bytes(digits)), 0x21CF02u);
  EXPECT_EQ(crypto::crc24({}), 0xB704CEu);
}

TEST_F(GpgTest, BinaryAndStreamedFormsOpenInGpg) {
  std::string plain(100000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  auto bin = crypto::encrypt_binary(bytes(plain), {alice_public});
  EXPECT_EQ(gpg_decrypt(gpg, str(bin)), plain);
  std::string packets = gpg.list_packets(str(bin));
  EXPECT_THAT(packets, HasSubstr("mode b (62), created 0, name=\"\""));
  EXPECT_THAT(packets, Not(HasSubstr("compressed packet")));

  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  std::string src = dir + "/in", dst = dir + "/out", dst2 = dir + "/out2";
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(dst2.c_str(), "wb"));
  EXPECT_EQ(gpg_decrypt(gpg, testing_gpg::read_file(dst2)), plain);
  EXPECT_THAT(gpg.list_packets(testing_gpg::read_file(dst2)), HasSubstr("mode b (62), created 0, name=\"\""));

  // From a file: read in 8 KiB pieces, both packets in partial lengths (literal parts of
  // 8 KiB, encrypted parts of 64 KiB), a packet shorter than one part with a definite
  // length. Sizes around both part sizes (8,186 octets fill one literal part, 65,479 one
  // encrypted part, each then ending in a last part of none) and one above 8 MiB.
  crypto::Session s = alice();
  struct Case {
    std::size_t size;
    bool literal_partial, encrypted_partial;
  } cases[] = {
      {0, false, false},     {1, false, false},     {8185, false, false}, {8186, true, false},
      {8187, true, false},   {65478, true, false},  {65479, true, true},  {65480, true, true},
      {100000, true, true},  {(8u << 20) + 12345, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string want(c.size, '\0');
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<char>(i * 7 + (i >> 13));
    testing_gpg::write_file(src, want);
    std::FILE* in = std::fopen(src.c_str(), "rb");
    std::FILE* out = std::fopen(dst.c_str(), "wb");
    std::setvbuf(in, nullptr, _IOFBF, 8192);
    std::setvbuf(out, nullptr, _IOFBF, 8192);
    crypto::encrypt_stream(in, {alice_public}, out);
    const std::string msg = testing_gpg::read_file(dst);
    EXPECT_TRUE(gpg_decrypt(gpg, msg) == want);
    const auto reads = crypto::detail::own_layer_reads();
    EXPECT_TRUE(str(crypto::decrypt_source(s, crypto::ContentSource::path(dst))) == want);
    EXPECT_EQ(crypto::detail::own_layer_reads() - reads, 1u);  // our own data layer read it
    // gpg marks a packet header with partial lengths "partial" and shows "unknown" lengths.
    const std::string packets = gpg.list_packets(msg);
    auto header_of = [&](const char* tag) {
      const auto at = packets.find(tag);
      return at == std::string::npos ? std::string() : packets.substr(at, packets.find('\n', at) - at);
    };
    EXPECT_THAT(packets, HasSubstr(":pubkey enc packet: version 3"));
    EXPECT_EQ(header_of(" tag=18 ").find(" partial") != std::string::npos, c.encrypted_partial) << packets;
    EXPECT_EQ(header_of(" tag=11 ").find(" partial") != std::string::npos, c.literal_partial) << packets;
    EXPECT_EQ(packets.find("\tlength: unknown\n\tmdc_method: 2") != std::string::npos, c.encrypted_partial);
    EXPECT_THAT(packets, HasSubstr("mode b (62), created 0, name=\"\",\n\traw data: " +
                                   (c.literal_partial ? std::string("unknown length") : std::to_string(c.size) + " bytes")));
    EXPECT_THAT(packets, Not(HasSubstr("compressed packet")));
  }
  std::filesystem::remove_all(dir);
}

TEST_F(GpgTest, EmptyPlaintextGivesAnEmptyLiteral) {
  std::string msg = crypto::encrypt(nullptr, {}, false, {alice_public}, false, false);
  EXPECT_EQ(gpg_decrypt(gpg, msg), "");
}

TEST_F(GpgTest, StreamToAFullDiskFails) {
  std::string plain(50000, 'x');
  EXPECT_EQ(error_of([&] { crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen("/dev/full", "wb")); }),
            "encrypt body");
  // Also when everything fits into the writer's buffer and only the final flush fails.
  std::FILE* f = std::fopen("/dev/full", "wb");
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  EXPECT_EQ(error_of([&] { crypto::encrypt_stream(bytes(std::string("tiny")), {alice_public}, f); }), "encrypt body");
  // The same from a file reader, with the write's own error inside.
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  const std::string src = dir + "/in";
  for (std::size_t size : {std::size_t(4), std::size_t(300000)}) {
    testing_gpg::write_file(src, std::string(size, 'y'));
    std::FILE* in = std::fopen(src.c_str(), "rb");
    std::FILE* out = std::fopen("/dev/full", "wb");
    std::setvbuf(out, nullptr, _IOFBF, size < 1000 ? 1 << 20 : 8192);
    try {
      crypto::encrypt_stream(in, {alice_public}, out);
      ADD_FAILURE() << "no error for " << size;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), "encrypt body");
      EXPECT_THAT(e.chain(), HasSubstr("No space left on device"));
    }
    // Into a writer that refuses a piece: its errno inside, the reader closed.
    in = std::fopen(src.c_str(), "rb");
    const int fd = ::fileno(in);
    std::size_t taken = 0;
    try {
      crypto::encrypt_stream_to(in, {alice_public}, [&](std::span<const std::uint8_t> p) {
        if (taken > 0) return ENOSPC;
        taken += p.size();
        return 0;
      });
      ADD_FAILURE() << "no error from the writer for " << size;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.chain(), "encrypt body: write failed: No space left on device");
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  std::filesystem::remove_all(dir);
}

namespace {

// A reader over `data` that fails once `fail_at` octets were read: with EINTR once (a
// signal), with any other error for good. Counts its closing.
struct ScriptedReader {
  std::string data;
  std::size_t fail_at;
  int err;
  std::size_t pos = 0;
  bool failed = false;
  int closed = 0;

  std::FILE* open() {
    cookie_io_functions_t io{};
    io.read = [](void* c, char* buf, size_t size) -> ssize_t {
      auto* r = static_cast<ScriptedReader*>(c);
      if (r->pos >= r->fail_at && (r->err != EINTR || !r->failed)) {
        r->failed = true;
        errno = r->err;
        return -1;
      }
      std::size_t n = std::min(size, r->data.size() - r->pos);
      if (r->pos < r->fail_at) n = std::min(n, r->fail_at - r->pos);
      std::memcpy(buf, r->data.data() + r->pos, n);
      r->pos += n;
      return static_cast<ssize_t>(n);
    };
    io.close = [](void* c) {
      ++static_cast<ScriptedReader*>(c)->closed;
      return 0;
    };
    return fopencookie(this, "rb", io);
  }
};

}  // namespace

// A reader that fails part way fails the call with "read failed" inside "encrypt body"; a
// read interrupted by a signal is retried. Both files are closed either way.
TEST_F(GpgTest, StreamFromAFailingReader) {
  std::string plain(100000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 11 + (i >> 9));
  std::string dir = testing_gpg::make_temp_dir("qv-crypto");
  const std::string dst = dir + "/out";
  struct Case {
    int err;
    const char* error;  // outer message, "" for success
  } cases[] = {{EIO, "encrypt body"}, {EINTR, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    ScriptedReader script{plain, 20000, c.err};
    std::FILE* out = std::fopen(dst.c_str(), "wb");
    const int fd = ::fileno(out);
    std::string chain;
    try {
      crypto::encrypt_stream(script.open(), {alice_public}, out);
    } catch (const util::Error& e) {
      chain = e.chain();
    }
    EXPECT_EQ(chain.substr(0, chain.find(':')), c.error);
    if (*c.error) {
      EXPECT_THAT(chain, HasSubstr("encrypt body: read failed: Input/output error"));
    }
    EXPECT_TRUE(script.failed);
    EXPECT_EQ(script.closed, 1);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the writer's file is closed too
    if (!*c.error) {
      EXPECT_TRUE(gpg_decrypt(gpg, testing_gpg::read_file(dst)) == plain);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(GpgTest, RecipientSelection) {
  crypto::Session s = alice();
  testing_gpg::GpgHome other;
  // Signing only: no encryption subkey at all.
  std::string sign_only = other.export_public(other.generate("Sig <sig@example.org>", "p"));
  // An encryption subkey that has expired (made in the past, valid for one day).
  std::string old_fpr = other.generate("Old <old@example.org>", "p", "ed25519", "sign,cert", "never", "20200101T000000");
  other.add_subkey(old_fpr, "p", "cv25519", "encr", "1d", "20200101T000100");
  std::string expired = other.export_public(old_fpr);
  // A revoked encryption subkey.
  std::string rev_fpr = other.generate("Rev <rev@example.org>", "p");
  other.add_subkey(rev_fpr, "p");
  other.run_ok({"--passphrase", "p", "--command-fd", "0", "--edit-key", rev_fpr}, "key 1\nrevkey\ny\n0\n\ny\nsave\n");
  std::string revoked = other.export_public(rev_fpr);
  // Subkeys flagged for storage encryption only, and for communications only (gpg can
  // make neither: it always sets both flags).
  std::string storage_only = cert_with_subkey_flags(0x08);
  std::string transport_fpr;
  std::string transport_only = cert_with_subkey_flags(0x04, &transport_fpr);
  other.import(transport_only);  // a well-formed certificate for gpg too
  ASSERT_EQ(other.subkeys("flagged@example.org"), std::vector<std::string>{transport_fpr});
  // Two transport-encryption subkeys: two key packets.
  std::string two_fpr = other.generate("Two <two@example.org>", "p");
  other.add_subkey(two_fpr, "p");
  other.add_subkey(two_fpr, "p");
  std::string two = other.export_public(two_fpr);

  const std::string alice_sub = gpg.subkeys(alice_fpr)[0].substr(24);
  struct Case {
    const char* name;
    const std::string* cert;
    std::string keyid;  // the key packet it contributes; empty when it is skipped
  } cases[] = {
      {"signing only", &sign_only, ""},
      {"expired subkey", &expired, ""},
      {"revoked subkey", &revoked, ""},
      {"storage-only subkey", &storage_only, ""},
      {"transport-only subkey", &transport_only, transport_fpr.substr(24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> alone{*c.cert};
    std::string want_alone = c.keyid.empty() ? "no usable recipient encryption keys" : "";
    EXPECT_EQ(error_of([&] { crypto::encrypt(nullptr, bytes("x"), false, alone, false, false); }), want_alone);
    EXPECT_EQ(error_of([&] { crypto::encrypt_binary(bytes("x"), alone); }), want_alone);
    EXPECT_EQ(error_of([&] { crypto::encrypt_stream(bytes("x"), alone, std::fopen("/dev/null", "wb")); }),
              want_alone);
    // Beside a usable certificate only the usable keys get a key packet, and Alice reads it.
    std::string msg = crypto::encrypt(nullptr, bytes("x"), false, {*c.cert, alice_public}, false, false);
    std::vector<std::string> want{alice_sub};
    if (!c.keyid.empty()) want.insert(want.begin(), c.keyid);
    EXPECT_EQ(gpg.pkesk_keyids(msg), want);
    EXPECT_EQ(str(crypto::decrypt_to_bytes(s, msg)), "x");
  }
  // Decryption still holds expired and revoked encryption subkeys: old mail stays readable.
  std::string before_expiry = other.run_ok({"--faked-system-time", "20200101T000200", "--trust-model", "always",
                                            "--armor", "-r", old_fpr, "--encrypt"}, "old mail").out;
  crypto::Session old_session = crypto::Session::unlock(other.export_secret(old_fpr, "p"), "p");
  EXPECT_EQ(old_session.decryption_key_count(), 1u);
  EXPECT_EQ(str(crypto::decrypt_to_bytes(old_session, before_expiry)), "old mail");
  EXPECT_EQ(crypto::Session::unlock(other.export_secret(rev_fpr, "p"), "p").decryption_key_count(), 1u);
  for (const auto& certs : std::vector<std::vector<std::string>>{{}, {sign_only, expired, revoked, storage_only}}) {
    EXPECT_EQ(error_of([&] { crypto::encrypt(nullptr, bytes("x"), false, certs, false, false); }),
              "no usable recipient encryption keys");
  }
  // Recipient problems come before "locked".
  EXPECT_EQ(error_of([&] { crypto::encrypt(nullptr, bytes("x"), false, {}, true, false); }),
            "no usable recipient encryption keys");
  EXPECT_EQ(error_of([&] { crypto::encrypt(nullptr, bytes("x"), false, {alice_public}, true, false); }), "locked");
  EXPECT_EQ(error_of([&] { crypto::encrypt(nullptr, bytes("x"), false, {alice_public, "junk", two}, false, false); }),
            "parse recipient key");

  std::string msg = crypto::encrypt(nullptr, bytes("x"), false, {expired, alice_public, two}, false, false);
  auto ids = gpg.pkesk_keyids(msg);
  auto two_subs = other.subkeys(two_fpr);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], gpg.subkeys(alice_fpr)[0].substr(24));
  EXPECT_EQ(ids[1], two_subs[0].substr(24));
  EXPECT_EQ(ids[2], two_subs[1].substr(24));
  // Either of the two subkeys opens it: keep only one secret subkey at a time.
  for (int keep = 0; keep < 2; ++keep) {
    testing_gpg::GpgHome one;
    one.import(other.export_secret(two_fpr, "p"));
    one.run_ok({"--delete-secret-keys", "--yes", two_subs[1 - keep] + "!"});
    auto r = one.run({"--passphrase", "p", "--decrypt"}, msg);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "x");
  }
}


