// Account key generation, summary and re-protection, checked against GnuPG.
#include <sstream>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "crypto/session.h"
#include "support/account_keys_fixture.h"

namespace account_keys_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Non-ASCII and longer than the OpenPGP library accepts for a user ID of its own.
const std::string kLongUid = "Zoë Ünïcode-" + std::string(150, 'x') + " <zoe@example.org>";

std::vector<std::vector<std::string>> colon_lines(const std::string& listing, const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    for (std::string x; std::getline(ls, x, ':');) f.push_back(x);
    if (!f.empty() && f[0] == kind) out.push_back(f);
  }
  return out;
}

std::string error_text(auto&& fn) {
  try {
    fn();
  } catch (const util::Error& e) {
    return e.outer();
  }
  return "";
}

TEST(KeyGeneration, GnuPGSeesTheCertificateAsMade) {
  const auto key = crypto::generate_key(kLongUid, kPass);
  ASSERT_EQ(key.fingerprint.size(), 40u);
  testing_gpg::GpgHome gpg;
  gpg.import(key.public_key_armored);
  auto listing = gpg.run_ok({"--with-colons", "--fixed-list-mode", "--list-keys", key.fingerprint}).out;

  auto pub = colon_lines(listing, "pub");
  ASSERT_EQ(pub.size(), 1u) << listing;
  EXPECT_EQ(pub[0][1], "-") << "validity (not expired, not revoked, self-signatures good)";
  EXPECT_EQ(pub[0][3], "22");  // EdDSA
  EXPECT_EQ(pub[0][6], "") << "no expiry";
  EXPECT_EQ(pub[0][11].substr(0, 1), "c") << "primary key: certification only";
  EXPECT_EQ(pub[0][16], "ed25519");

  auto subs = colon_lines(listing, "sub");
  ASSERT_EQ(subs.size(), 2u) << listing;
  EXPECT_EQ(subs[0][3], "22");
  EXPECT_EQ(subs[0][11], "s");
  EXPECT_EQ(subs[0][16], "ed25519");
  EXPECT_EQ(subs[1][3], "18");  // ECDH
  EXPECT_EQ(subs[1][11], "e");
  EXPECT_EQ(subs[1][16], "cv25519");
  for (const auto& s : subs) {
    EXPECT_EQ(s[1], "-");
    EXPECT_EQ(s[6], "");
  }

  auto uids = colon_lines(listing, "uid");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(uids[0][9], kLongUid);

  // The exact flag octets: certify; sign; transport encryption without storage.
  auto packets = gpg.list_packets(key.public_key_armored);
  std::vector<std::string> flags;
  std::istringstream in(packets);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find("key flags: "); at != std::string::npos) flags.push_back(line.substr(at + 11, 2));
  EXPECT_THAT(flags, ElementsAre("01", "02", "04")) << packets;
  EXPECT_THAT(packets, Not(HasSubstr("key expires")));

  // The secret key works in GnuPG with the passphrase only (wrong one first: the agent
  // caches a passphrase that worked).
  gpg.import(key.private_key_armored);
  auto msg = gpg.run_ok({"--armor", "--trust-model", "always", "--encrypt", "-r", key.fingerprint}, "hello").out;
  EXPECT_NE(gpg.run({"--passphrase", "not it", "--decrypt"}, msg).rc, 0);
  EXPECT_NE(gpg.run({"--passphrase", "not it", "--local-user", key.fingerprint, "--detach-sign"}, "x").rc, 0);
  EXPECT_EQ(gpg.run_ok({"--passphrase", kPass, "--decrypt"}, msg).out, "hello");
  EXPECT_EQ(gpg.run({"--passphrase", kPass, "--local-user", key.fingerprint, "--detach-sign"}, "x").rc, 0);
}

TEST(KeyGeneration, UnlocksInOursWithOneDecryptionKeyAndSummarises) {
  const auto& key = ann_key();
  auto s = crypto::Session::unlock(key.private_key_armored, kPass);
  EXPECT_EQ(s.fingerprint(), key.fingerprint);
  EXPECT_EQ(s.decryption_key_count(), 1u);
  EXPECT_EQ(error_text([&] { crypto::Session::unlock(key.private_key_armored, "wrong"); }), "wrong passphrase");

  auto pub = crypto::parse_public_key(key.public_key_armored);
  EXPECT_THAT(pub.user_ids, ElementsAre("Ann <ann@example.org>"));
  EXPECT_EQ(pub.fingerprint, key.fingerprint);
  EXPECT_FALSE(pub.is_private);
  EXPECT_TRUE(pub.can_encrypt);
  EXPECT_TRUE(crypto::parse_public_key(key.private_key_armored).is_private);
}

TEST(KeyParsing, Table) {
  testing_gpg::GpgHome gpg;
  const std::string signer = gpg.generate("Sig Only <sig@example.org>", kPass, "ed25519", "sign,cert");
  const std::string lapsed = gpg.generate("Lapsed <lapsed@example.org>", kPass, "ed25519", "sign,cert", "never",
                                          "20200101T000000");
  gpg.add_subkey(lapsed, kPass, "cv25519", "encr", "1d", "20200101T000000");
  const std::string bob = gpg.generate("Bob <bob@example.org>", kPass);
  gpg.add_subkey(bob, kPass);

  struct Case {
    std::string name, text;
    std::string error;  // empty: parses
    std::string fpr;
    bool is_private = false, can_encrypt = false;
  };
  const Case cases[] = {
      {"armoured public", gpg.export_public(bob), "", bob, false, true},
      {"binary public", gpg.export_public(bob, /*armor=*/false), "", bob, false, true},
      {"armoured secret", gpg.export_secret(bob, kPass), "", bob, true, true},
      {"signing only", gpg.export_public(signer), "", signer, false, false},
      {"expired encryption subkey", gpg.export_public(lapsed), "", lapsed, false, false},
      {"two keys", gpg.export_public(bob) + gpg.export_public(signer), "parse key"},
      {"garbage", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nnot a key\n", "parse key"},
      {"empty", "", "parse key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text([&] { crypto::parse_public_key(c.text); }), c.error);
      continue;
    }
    auto info = crypto::parse_public_key(c.text);
    EXPECT_EQ(info.fingerprint, c.fpr);
    EXPECT_EQ(info.is_private, c.is_private);
    EXPECT_EQ(info.can_encrypt, c.can_encrypt);
    EXPECT_EQ(info.user_ids.size(), 1u);
  }
}

// The key with its encryption subkey protected by `other` instead (the library directly).
std::string with_subkey_passphrase(const std::string& armored, const char* other) {
  rnp_ffi_t ffi = nullptr;
  rnp_ffi_create(&ffi, "GPG", "GPG");
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
  EXPECT_EQ(rnp_import_keys(ffi, in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr), RNP_SUCCESS);
  rnp_input_destroy(in);
  rnp_key_handle_t primary = nullptr, sub = nullptr;
  EXPECT_EQ(rnp_locate_key(ffi, "fingerprint", ann_key().fingerprint.c_str(), &primary), RNP_SUCCESS);
  EXPECT_EQ(rnp_key_get_subkey_at(primary, 1, &sub), RNP_SUCCESS);
  EXPECT_EQ(rnp_key_unprotect(sub, kPass), RNP_SUCCESS);
  EXPECT_EQ(rnp_key_protect(sub, other, nullptr, nullptr, nullptr, 0), RNP_SUCCESS);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_key_export(primary, out, RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
  uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string text(reinterpret_cast<char*>(buf), len);
  rnp_output_destroy(out);
  rnp_key_handle_destroy(sub);
  rnp_key_handle_destroy(primary);
  rnp_ffi_destroy(ffi);
  return text;
}

TEST(KeyRewrap, NewPassphraseOpensInOursAndGnuPG) {
  const auto& key = ann_key();
  EXPECT_EQ(error_text([&] { crypto::rewrap_key(key.private_key_armored, "not it", "new pass"); }),
            "wrong passphrase");
  EXPECT_EQ(error_text([&] { crypto::rewrap_key(key.public_key_armored, kPass, "new pass"); }),
            "not a private key");
  EXPECT_EQ(error_text([&] { crypto::rewrap_key("nonsense", kPass, "new pass"); }), "parse private key");
  // One secret under another passphrase: the key unlocks (without that subkey) but
  // cannot be re-protected as a whole.
  const std::string mixed = with_subkey_passphrase(key.private_key_armored, "other");
  EXPECT_EQ(crypto::Session::unlock(mixed, kPass).decryption_key_count(), 0u);
  EXPECT_EQ(error_text([&] { crypto::rewrap_key(mixed, kPass, "new pass"); }), "wrong passphrase");

  const std::string rewrapped = crypto::rewrap_key(key.private_key_armored, kPass, "new pass");
  EXPECT_THAT(rewrapped, HasSubstr("-----BEGIN PGP PRIVATE KEY BLOCK-----"));
  EXPECT_EQ(error_text([&] { crypto::Session::unlock(rewrapped, kPass); }), "wrong passphrase");
  auto s = crypto::Session::unlock(rewrapped, "new pass");
  EXPECT_EQ(s.fingerprint(), key.fingerprint);
  EXPECT_EQ(s.decryption_key_count(), 1u);

  testing_gpg::GpgHome gpg;
  gpg.import(rewrapped);
  auto msg = gpg.run_ok({"--armor", "--trust-model", "always", "--encrypt", "-r", key.fingerprint}, "hi").out;
  EXPECT_NE(gpg.run({"--passphrase", kPass, "--decrypt"}, msg).rc, 0);
  EXPECT_EQ(gpg.run_ok({"--passphrase", "new pass", "--decrypt"}, msg).out, "hi");
}

TEST_F(Commands, RewrapCommandChecksTheAccountFirst) {
  const auto& key = ann_key();
  const nlohmann::ordered_json args{{"blob", key.private_key_armored}, {"oldPassphrase", kPass}, {"newPassphrase", "n"}};
  EXPECT_EQ(error_of("crypto_rewrap_key", args), "locked");
  unlock_ann();
  testing_gpg::GpgHome gpg;
  const std::string other = gpg.generate("Other <o@example.org>", kPass);
  auto with_blob = [&](std::string blob) {
    auto a = args;
    a["blob"] = std::move(blob);
    return a;
  };
  EXPECT_EQ(error_of("crypto_rewrap_key", with_blob(gpg.export_secret(other, kPass))), "key does not match this account");
  EXPECT_EQ(error_of("crypto_rewrap_key", with_blob(key.public_key_armored)), "not a private key");
  EXPECT_EQ(error_of("crypto_rewrap_key", with_blob("nonsense")), "parse private key");
  auto wrong = args;
  wrong["oldPassphrase"] = "not it";
  EXPECT_EQ(error_of("crypto_rewrap_key", wrong), "wrong passphrase");

  auto ok = call("crypto_rewrap_key", args);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(crypto::Session::unlock(ok.value.get<std::string>(), "n").fingerprint(), key.fingerprint);
  // The held session is untouched and still decrypts what is sent to the account.
  ASSERT_TRUE(crypto.session.has_value());
  auto enc = call("crypto_encrypt", {{"plaintext", "still here"}, {"isBinary", false},
                                     {"recipients", {key.public_key_armored}}, {"sign", true}, {"wildcard", false}});
  ASSERT_TRUE(enc.ok) << enc.value.dump();
  auto dec = call("crypto_decrypt_text", {{"armored", enc.value}});
  ASSERT_TRUE(dec.ok) << dec.value.dump();
  EXPECT_EQ(dec.value, "still here");
}

TEST_F(Commands, GenerateKeyCommandAnswersTheThreeTexts) {
  auto a = call("crypto_generate_key", {{"userId", "Cy <cy@example.org>"}, {"passphrase", "pw"}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  auto info = call("crypto_parse_public_key", {{"armored", a.value["publicKeyArmored"]}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value, (nlohmann::ordered_json{{"userIds", {"Cy <cy@example.org>"}},
                                        {"fingerprint", a.value["fingerprint"]},
                                        {"isPrivate", false},
                                        {"canEncrypt", true}}));
  auto fpr = call("crypto_unlock", {{"blob", a.value["privateKeyArmored"]}, {"passphrase", "pw"}});
  EXPECT_EQ(fpr.value, a.value["fingerprint"]);
  EXPECT_EQ(error_of("crypto_parse_public_key", {{"armored", "nope"}}), "parse key");
}

}  // namespace
}  // namespace account_keys_test
