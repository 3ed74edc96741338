// Shared pieces of the crypto suites: one GnuPG home per test with Alice's key made by gpg
// (Ed25519 primary for signing and certification, Curve25519 encryption subkey).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "crypto/decrypt.h"
#include "crypto/encrypt.h"
#include "support/gpg_home.h"
#include "crypto/session.h"
#include "util/error.h"
#include "support/error_of.h"

namespace crypto_test {

inline constexpr const char* kPass = "correct horse battery";

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string str(const util::SecretBuffer& b) { return std::string(b.view()); }
inline std::string str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The outermost message of what `fn` throws ("" when it does not throw).
class GpgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_fpr = gpg.generate("Alice <alice@example.org>", kPass);
    gpg.add_subkey(alice_fpr, kPass);
    alice_secret = gpg.export_secret(alice_fpr, kPass);
    alice_public = gpg.export_public(alice_fpr);
  }
  crypto::Session alice() { return crypto::Session::unlock(alice_secret, kPass); }

  testing_gpg::GpgHome gpg;
  std::string alice_fpr, alice_secret, alice_public;
};

}  // namespace crypto_test
