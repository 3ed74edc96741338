/*
 * Unlocks keys that GnuPG generated and exported, then checks what the resulting session reports,
 * recognises and exports. The tests share the fixture's alice key, while other keys come from
 * separate GnuPG homes created inside each test. Failures are compared by their exact error text,
 * so rewording a message breaks these tests.
 */
#include "crypto/fixture.h"
#include "crypto/session_impl.h"

using namespace crypto_test;

TEST_F(GpgTest, GpgKeyUnlocksWithItsFingerprint) {
  crypto::Session s = alice();
  EXPECT_EQ(s.fingerprint(), alice_fpr);
  EXPECT_EQ(s.fingerprint().size(), 40u);
  EXPECT_EQ(s.decryption_key_count(), 1u);
  EXPECT_TRUE(s.is_key_of(alice_public));
  EXPECT_TRUE(s.is_key_of(alice_secret));
  // Binary key text works as well.
  crypto::Session b = crypto::Session::unlock(gpg.export_secret(alice_fpr, kPass, false), kPass);
  EXPECT_EQ(b.fingerprint(), alice_fpr);
}

TEST_F(GpgTest, UnlockFailures) {
  testing_gpg::GpgHome other;
  std::string bob_fpr = other.generate("Bob <bob@example.org>", "bob pass");
  std::string bob_secret = other.export_secret(bob_fpr, "bob pass");
  testing_gpg::GpgHome bare;
  std::string open_fpr = bare.generate("Open <open@example.org>", "");
  std::string open_secret = bare.export_secret(open_fpr, "");

  // A public key parses but gets its own error, while two secret keys joined in one text fail just
  // as empty text or garbage does.
  struct Case {
    std::string text, pass, error;
  } cases[] = {
      {alice_secret, "not it", "wrong passphrase"},
      {alice_public, kPass, "not a private key"},
      {alice_secret + bob_secret, kPass, "parse private key"},
      {"", kPass, "parse private key"},
      {"garbage that is no key", kPass, "parse private key"},
      {open_secret, "", "wrong passphrase"},  // an unprotected secret is refused
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { crypto::Session::unlock(c.text, c.pass); }), c.error) << c.error;
  }
}

TEST_F(GpgTest, IsKeyOfOtherAndMalformed) {
  crypto::Session s = alice();
  testing_gpg::GpgHome other;
  std::string bob = other.export_public(other.generate("Bob <bob@example.org>", "x"));
  // A valid key of someone else answers false; only text that cannot be parsed is an error.
  EXPECT_FALSE(s.is_key_of(bob));
  EXPECT_EQ(error_of([&] { s.is_key_of("no key"); }), "parse key");
}

TEST_F(GpgTest, PublicKeyArmoredHasNoSecretAndImportsInGpg) {
  crypto::Session s = alice();
  std::string pub = s.public_key_armored();
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(pub.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
  EXPECT_EQ(error_of([&] { crypto::Session::unlock(pub, kPass); }), "not a private key");
  testing_gpg::GpgHome fresh;
  fresh.import(pub);
  // The new home began empty, so this subkey can only have come from the exported text.
  EXPECT_EQ(fresh.subkeys(alice_fpr).size(), 1u);
}

TEST_F(GpgTest, SigningKeypairUsesTheSigningKey) {
  crypto::Session s = alice();
  crypto::SigningKey k = crypto::signing_keypair(s);
  EXPECT_EQ(crypto::rnp::fingerprint(k.get()), alice_fpr);  // Ed25519 primary signs here
}
