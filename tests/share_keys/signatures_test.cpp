// Detached signatures: ours verified by GnuPG, GnuPG's verified by us.
#include <gtest/gtest.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <ctime>
#include <sstream>

#include "crypto/session.h"
#include "crypto/signatures.h"
#include "share_keys/gpg.h"

namespace {

using share_test::Gpg;
constexpr const char* kPass = "correct horse battery";

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CanonicalText, LineEnds) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"a\rb", "a\rb"}, {"a\n", "a\r\n"},
      {"", ""},          {"\r\r\n\n", "\r\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::canonical_text(c.in), c.out);
}

class Detached : public ::testing::Test {
 protected:
  void SetUp() override {
    dave_fpr = gpg.make_key("Dave <dave@example.org>", kPass);
    dave_pub = gpg.public_key(dave_fpr);
    erin_pub = gpg.public_key(gpg.make_key("Erin <erin@example.org>", kPass));
  }
  // gpg's detached signature of `data` by Dave (binary unless `armor`).
  std::string gpg_sign(const std::string& data, const std::string& faked = "", bool armor = true) {
    std::vector<std::string> a;
    if (!faked.empty()) a = {"--faked-system-time", faked};
    a.insert(a.end(), {"--passphrase", kPass, "-u", dave_fpr, "--detach-sign"});
    if (armor) a.push_back("--armor");
    return gpg.ok(a, data).out;
  }
  bool gpg_verifies(const std::string& sig, const std::string& data) {
    share_test::spit(gpg.path("sig.asc"), sig);
    share_test::spit(gpg.path("data"), data);
    return gpg.run({"--verify", gpg.path("sig.asc"), gpg.path("data")}).rc == 0;
  }
  bool verify(const std::string& data, const std::string& sig, const std::vector<std::string>& signers) {
    return crypto::verify_detached(bytes(data), bytes(sig), signers);
  }

  Gpg gpg;
  std::string dave_fpr, dave_pub, erin_pub;
};

TEST_F(Detached, OurSignaturesVerifyInGnupg) {
  crypto::Session dave = crypto::Session::unlock(gpg.secret_key(dave_fpr, kPass), kPass);
  // Text signatures: gpg verifies them over the text as given, whatever its line ends.
  for (std::string text : {"a\nb", "a\r\nb", "mixed\r\nline\nends\n", "line\n", "", "a\rb"}) {
    std::string sig = crypto::sign_detached(dave, text);
    EXPECT_EQ(sig.rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u) << sig;
    EXPECT_EQ(sig.find("Version:"), std::string::npos) << sig;
    std::string canon = crypto::canonical_text(text);
    EXPECT_TRUE(gpg_verifies(sig, text)) << text;
    EXPECT_TRUE(gpg_verifies(sig, canon)) << text;
    EXPECT_FALSE(gpg_verifies(sig, text + "x")) << text;
    EXPECT_TRUE(verify(canon, sig, {dave_pub}));
  }
  // A text signature (class 0x01), SHA-512 (hash algorithm 10).
  std::string sig = crypto::sign_detached(dave, "x");
  share_test::spit(gpg.path("s.asc"), sig);
  auto packets = gpg.run({"--list-packets", gpg.path("s.asc")});
  EXPECT_NE(packets.out.find("sigclass 0x01"), std::string::npos) << packets.out;
  EXPECT_NE(packets.out.find("digest algo 10"), std::string::npos) << packets.out;
}

TEST_F(Detached, GnupgTextSignaturesVerifyInOurs) {
  for (std::string text : {"a\nb\n", "a\r\nb\r\n", "mixed\r\nline\nends"}) {
    std::vector<std::string> a = {"--passphrase", kPass, "-u", dave_fpr, "--textmode", "--armor", "--detach-sign"};
    std::string sig = gpg.ok(a, text).out;
    EXPECT_TRUE(verify(text, sig, {dave_pub})) << text;
    EXPECT_TRUE(verify(crypto::canonical_text(text), sig, {dave_pub})) << text;
    EXPECT_FALSE(verify(text + "x", sig, {dave_pub})) << text;
  }
}

TEST_F(Detached, GnupgSignaturesGetTheirVerdicts) {
  const std::string text = "Hello,\r\nsigned mail.\r\n";
  std::string good = gpg_sign(text);
  EXPECT_TRUE(verify(text, good, {dave_pub}));
  EXPECT_TRUE(verify(text, good, {"junk", dave_pub}));
  EXPECT_FALSE(verify(text, good, {erin_pub}));
  EXPECT_TRUE(verify(text, good, {erin_pub, dave_pub}));
  EXPECT_FALSE(verify(text, good, {}));
  EXPECT_FALSE(verify(text, good, {"junk"}));
  std::string tampered = text;
  tampered[0] = 'J';
  EXPECT_FALSE(verify(tampered, good, {dave_pub}));
  EXPECT_FALSE(verify(text, "not a signature", {dave_pub}));

  // Two signatures, one over other data: the good one counts.
  std::string both = gpg_sign("other", "", false) + gpg_sign(text, "", false);
  EXPECT_TRUE(verify(text, both, {dave_pub}));

  // Clock skew: 10 minutes ahead is fine, an hour ahead is not.
  const std::time_t now = std::time(nullptr);
  EXPECT_TRUE(verify(text, gpg_sign(text, std::to_string(now + 600)), {dave_pub}));
  EXPECT_FALSE(verify(text, gpg_sign(text, std::to_string(now + 3600)), {dave_pub}));
}

TEST_F(Detached, KeyExpiredWhenItSigned) {
  // Frank's key is made ten days ago; a signature is made now; then the key's expiry is
  // set (by a self-signature dated nine days ago) to one day: it had expired when it signed.
  const std::time_t now = std::time(nullptr);
  std::string frank = gpg.make_key("Frank <frank@example.org>", kPass, "never", std::to_string(now - 10 * 86400));
  const std::string text = "late\r\n";
  std::string sig = gpg.ok({"--passphrase", kPass, "-u", frank, "--armor", "--detach-sign"}, text).out;
  std::string before = gpg.public_key(frank);
  EXPECT_TRUE(verify(text, sig, {before}));
  gpg.ok({"--faked-system-time", std::to_string(now - 9 * 86400), "--passphrase", kPass, "--quick-set-expire", frank,
          "1d"});
  gpg.ok({"--faked-system-time", std::to_string(now - 9 * 86400), "--passphrase", kPass, "--quick-set-expire", frank,
          "1d", "*"});
  std::string after = gpg.public_key(frank);
  EXPECT_FALSE(verify(text, sig, {after}));
  // A signature from while it was valid still verifies.
  std::string old = gpg.ok({"--faked-system-time", std::to_string(now - 9 * 86400 + 3600), "--passphrase", kPass, "-u",
                            frank, "--armor", "--detach-sign"},
                           text)
                        .out;
  EXPECT_TRUE(verify(text, old, {after}));
}

// Every kind of signing key a user can bring (the own keys of external accounts, imported
// keys) makes the same text signature as the account's EdDSA keys. Each kind makes its
// gpg key once (one test per kind) and signs every line-end form with it.
struct SigningKind {
  const char* name;
  const char* primary;  // gpg's algorithm name
  const char* usage;    // the primary key's
  const char* subkey;   // a signing subkey's algorithm, or ""
  int pk_algo;          // the signature's public-key algorithm id
  bool clear_subkey = false;  // the signing subkey's secret is not passphrase-protected
};

// `secret` (armoured) with the secret of subkey `sub` no longer protected, the primary
// key's still protected by `pass`.
std::string with_clear_subkey(const std::string& secret, const std::string& sub, const char* pass) {
  rnp_ffi_t ffi = nullptr;
  rnp_input_t in = nullptr;
  rnp_output_t out = nullptr;
  rnp_key_handle_t key = nullptr;
  std::string text;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") == RNP_SUCCESS &&
      rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), false) ==
          RNP_SUCCESS &&
      rnp_import_keys(ffi, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr) == RNP_SUCCESS &&
      rnp_locate_key(ffi, "fingerprint", sub.c_str(), &key) == RNP_SUCCESS && key &&
      rnp_key_unprotect(key, pass) == RNP_SUCCESS) {
    rnp_key_handle_t primary = nullptr;
    char* grip = nullptr;
    if (rnp_key_get_primary_grip(key, &grip) == RNP_SUCCESS && grip &&
        rnp_locate_key(ffi, "grip", grip, &primary) == RNP_SUCCESS && rnp_output_to_memory(&out, 0) == RNP_SUCCESS &&
        rnp_key_export(primary, out, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS) ==
            RNP_SUCCESS) {
      uint8_t* buf = nullptr;
      size_t len = 0;
      if (rnp_output_memory_get_buf(out, &buf, &len, false) == RNP_SUCCESS) text.assign(reinterpret_cast<char*>(buf), len);
    }
    rnp_buffer_destroy(grip);
    rnp_key_handle_destroy(primary);
  }
  rnp_key_handle_destroy(key);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  rnp_ffi_destroy(ffi);
  if (text.empty()) throw std::runtime_error("could not clear the subkey's protection");
  return text;
}

class SignatureKinds : public ::testing::TestWithParam<SigningKind> {};

TEST_P(SignatureKinds, TextSignaturesVerifyInGnupgAndOurs) {
  const SigningKind& k = GetParam();
  Gpg gpg;
  const std::string fpr = gpg.generate(std::string("Kim <kim-") + k.name + "@example.org>", kPass, k.primary, k.usage);
  std::string signer = fpr;
  if (*k.subkey) {
    gpg.add_subkey(fpr, kPass, k.subkey, "sign");
    signer = gpg.subkeys(fpr).back();
  }
  const std::string pub = gpg.public_key(fpr);
  std::string secret = gpg.secret_key(fpr, kPass);
  if (k.clear_subkey) secret = with_clear_subkey(secret, signer, kPass);
  crypto::Session s = crypto::Session::unlock(secret, kPass);

  // gpg's verdict over `data`, with the VALIDSIG status fields: signing key, public-key
  // algorithm, hash algorithm, signature class.
  auto gpg_check = [&](const std::string& sig, const std::string& data) {
    share_test::spit(gpg.path("sig.asc"), sig);
    share_test::spit(gpg.path("data"), data);
    auto r = gpg.run({"--status-fd", "1", "--verify", gpg.path("sig.asc"), gpg.path("data")});
    std::istringstream in(r.out);
    std::string line;
    std::vector<std::string> f;
    while (std::getline(in, line)) {
      if (line.rfind("[GNUPG:] VALIDSIG ", 0) != 0) continue;
      std::istringstream words(line);
      for (std::string w; words >> w;) f.push_back(w);
    }
    if (r.rc != 0 || f.size() < 11) return std::string("bad");
    return f[2] + " " + f[8] + " " + f[9] + " " + f[10];
  };
  std::string upper = signer;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string good = upper + " " + std::to_string(k.pk_algo) + " 10 01";

  for (std::string text : {"a\nb\n", "a\r\nb\r\n", "mixed\r\nline\nends", "", "lone\rcr\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    const std::string sig = crypto::sign_detached(s, text);
    EXPECT_EQ(sig.rfind("-----BEGIN PGP SIGNATURE-----", 0), 0u) << sig;
    EXPECT_EQ(gpg_check(sig, text), good);
    EXPECT_EQ(gpg_check(sig, crypto::canonical_text(text)), good);
    EXPECT_EQ(gpg_check(sig, text + "x"), "bad");
    EXPECT_TRUE(crypto::verify_detached(bytes(text), bytes(sig), {pub}));
    EXPECT_TRUE(crypto::verify_detached(bytes(crypto::canonical_text(text)), bytes(sig), {pub}));
    EXPECT_FALSE(crypto::verify_detached(bytes(text + "x"), bytes(sig), {pub}));
  }
  // The packet as gpg reads it: a text signature (class 0x01) with SHA-512 (10).
  share_test::spit(gpg.path("s.asc"), crypto::sign_detached(s, "x\n"));
  const auto packets = gpg.run({"--list-packets", gpg.path("s.asc")}).out;
  EXPECT_NE(packets.find("sigclass 0x01"), std::string::npos) << packets;
  EXPECT_NE(packets.find("digest algo 10"), std::string::npos) << packets;
  EXPECT_NE(packets.find("algo " + std::to_string(k.pk_algo) + ","), std::string::npos) << packets;

  // gpg's own text signatures by this key verify in ours.
  const std::string text = "from\ngpg\r\n";
  const std::string theirs =
      gpg.ok({"--passphrase", kPass, "-u", signer + "!", "--textmode", "--armor", "--detach-sign"}, text).out;
  EXPECT_TRUE(crypto::verify_detached(bytes(text), bytes(theirs), {pub}));
  EXPECT_FALSE(crypto::verify_detached(bytes(text + "x"), bytes(theirs), {pub}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SignatureKinds,
    ::testing::Values(SigningKind{"rsa2048", "rsa2048", "sign,cert", "", 1},
                      SigningKind{"dsa2048", "dsa2048", "sign,cert", "", 17},
                      SigningKind{"nistp256", "nistp256", "sign,cert", "", 19},
                      SigningKind{"nistp384", "nistp384", "sign,cert", "", 19},
                      SigningKind{"nistp521", "nistp521", "sign,cert", "", 19},
                      SigningKind{"brainpoolP256r1", "brainpoolP256r1", "sign,cert", "", 19},
                      SigningKind{"brainpoolP384r1", "brainpoolP384r1", "sign,cert", "", 19},
                      SigningKind{"brainpoolP512r1", "brainpoolP512r1", "sign,cert", "", 19},
                      SigningKind{"secp256k1", "secp256k1", "sign,cert", "", 19},
                      SigningKind{"ed25519", "ed25519", "sign,cert", "", 22},
                      // The signing subkey signs, with its own material and as issuer.
                      SigningKind{"ed25519_rsa_subkey", "ed25519", "cert", "rsa2048", 1},
                      SigningKind{"rsa_nistp384_subkey", "rsa2048", "cert", "nistp384/ecdsa", 19},
                      // A subkey secret kept without protection is read as it is.
                      SigningKind{"ed25519_clear_nistp256_subkey", "ed25519", "cert", "nistp256/ecdsa", 19, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
