// What we write must open in gpg, with the layout we promise.
#include <sys/stat.h>

#include <cstdio>

#include "crypto/fixture.h"
#include "crypto/flagged_cert.h"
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
  testing_gpg::write_file(src, plain);
  crypto::encrypt_stream(std::fopen(src.c_str(), "rb"), {alice_public}, std::fopen(dst.c_str(), "wb"));
  EXPECT_EQ(gpg_decrypt(gpg, testing_gpg::read_file(dst)), plain);
  crypto::encrypt_stream(bytes(plain), {alice_public}, std::fopen(dst2.c_str(), "wb"));
  EXPECT_EQ(gpg_decrypt(gpg, testing_gpg::read_file(dst2)), plain);
  EXPECT_THAT(gpg.list_packets(testing_gpg::read_file(dst2)), HasSubstr("mode b (62), created 0, name=\"\""));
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


