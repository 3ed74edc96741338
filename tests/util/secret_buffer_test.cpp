#include "util/secret_buffer.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretBuffer, KeepsContentAcrossGrowth) {
  util::SecretBuffer b;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i);
    b.append(piece);
    expected += piece;
  }
  EXPECT_EQ(b.view(), expected);
  b.resize(3);
  EXPECT_EQ(b.view(), expected.substr(0, 3));
  b.resize(5);
  EXPECT_EQ(b.view(), expected.substr(0, 3) + std::string(2, '\0'));
}

TEST(SecretBuffer, MovesWithoutCopyAndClears) {
  auto a = util::SecretBuffer::from_string("secret");
  util::SecretBuffer b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "secret");
  EXPECT_TRUE(b == b.clone());
  b.clear();
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
}

TEST(WipeString, ZeroesAndEmpties) {
  std::string s = "passphrase";
  util::wipe_string(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
