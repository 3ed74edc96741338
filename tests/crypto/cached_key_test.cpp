// The cached protected key: storing, reading back, forgetting and unlocking from it.
#include "support/account_keys_fixture.h"

namespace account_keys_test {
namespace {

using testing_gpg::read_file;
using testing_gpg::write_file;

// Runs through the cached file's life for one account: absent, stored, overwritten, kept apart
// from a second account, then forgotten.
TEST_F(Commands, CacheKeyStoresTheTextAloneWithMode0600AndForgets) {
  const nlohmann::ordered_json user{{"username", "alice"}};
  EXPECT_EQ(call("cached_key_present", user).value, false);
  ASSERT_TRUE(call("cache_key", {{"username", "alice"}, {"blob", "first text, rather long"}}).ok);
  // The file name holds the username's bytes in hex: a=61, l=6c, i=69, c=63, e=65.
  const auto path = data_dir() / "key-616c696365.asc";
  EXPECT_EQ(call("cached_key_present", user).value, true);
  EXPECT_EQ(read_file(path), "first text, rather long");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(data_dir()), 0700u);

  // Over an existing file with a wider mode: the whole content is replaced, mode 0600.
  ::chmod(path.c_str(), 0644);
  // The new text is 6 bytes against the old 23, so a write that did not truncate would leave a
  // tail of 17 bytes behind.
  ASSERT_TRUE(call("cache_key", {{"username", "alice"}, {"blob", "second"}}).ok);
  EXPECT_EQ(read_file(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);

  // Letter case makes another account.
  EXPECT_EQ(call("cached_key_present", {{"username", "Alice"}}).value, false);
  ASSERT_TRUE(call("cache_key", {{"username", "Alice"}, {"blob", "x"}}).ok);
  // Only the first byte differs, 41 for "A" against 61 for "a", so the two accounts have separate
  // files.
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "key-416c696365.asc"));

  ASSERT_TRUE(call("forget_cached_key", user).ok);
  EXPECT_EQ(call("cached_key_present", user).value, false);
  // Forgetting is idempotent: with no file left the command still answers ok.
  EXPECT_TRUE(call("forget_cached_key", user).ok);
}

TEST_F(Commands, CachedKeyBlobNeedsTheSession) {
  ASSERT_TRUE(call("cache_key", {{"username", "ann"}, {"blob", "protected text"}}).ok);
  // The file for ann already exists here, so the refusal comes from the missing session.
  EXPECT_EQ(error_of("cached_key_blob", {{"username", "ann"}}), "locked");
  unlock_ann();
  EXPECT_EQ(call("cached_key_blob", {{"username", "ann"}}).value, "protected text");
  // An account with no cached file is a null answer, not an error.
  EXPECT_EQ(call("cached_key_blob", {{"username", "nobody"}}).value, nullptr);
  // Written straight to the file, because 0xff can occur nowhere in UTF-8 text.
  write_file(files("ann").cached_key, "\xff\xfe not text");
  EXPECT_EQ(error_of("cached_key_blob", {{"username", "ann"}}), "stream did not contain valid UTF-8");
}

TEST_F(Commands, UnlockFromTheCache) {
  const nlohmann::ordered_json args{{"username", "ann"}, {"passphrase", kPass}};
  // Unlike cached_key_blob, unlocking without a file is an error, with the system's text for it.
  EXPECT_EQ(error_of("crypto_unlock_cached", args), "No such file or directory");
  EXPECT_FALSE(crypto.session.has_value());

  ASSERT_TRUE(call("cache_key", {{"username", "ann"}, {"blob", ann_key().private_key_armored}}).ok);
  EXPECT_EQ(error_of("crypto_unlock_cached", {{"username", "ann"}, {"passphrase", "not it"}}), "wrong passphrase");
  EXPECT_FALSE(crypto.session.has_value());
  // Neither failed attempt sent a lock-state event.
  EXPECT_TRUE(events.sent.empty());

  auto a = call("crypto_unlock_cached", args);
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, ann_key().fingerprint);
  ASSERT_TRUE(crypto.session.has_value());
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].first, "quorvelle://lock-state");
  // The payload is the locked flag, so false announces an unlocked session.
  EXPECT_EQ(events.sent[0].second, false);
}

TEST_F(Commands, MatchesAccount) {
  const auto& key = ann_key();
  EXPECT_EQ(error_of("crypto_matches_account", {{"publicKeyArmored", key.public_key_armored}}), "locked");
  unlock_ann();
  testing_gpg::GpgHome gpg;
  const std::string other = gpg.export_public(gpg.generate("Other <o@example.org>", kPass));
  struct Case {
    std::string text;
    // The type also picks the outcome: a boolean expects ok, a string expects a failed call with
    // that text.
    nlohmann::ordered_json answer;  // a string: the error text
  } cases[] = {
      {key.public_key_armored, true},
      {key.private_key_armored, true},
      {other, false},
      {"not a key", "parse key"},
  };
  for (const auto& c : cases) {
    auto a = call("crypto_matches_account", {{"publicKeyArmored", c.text}});
    EXPECT_EQ(a.ok, !c.answer.is_string());
    EXPECT_EQ(a.value, c.answer);
  }
}

}  // namespace
}  // namespace account_keys_test
