#include "util/secret_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

// Past 2 MiB the block is a mapping of its own that grows in 8 MiB pieces (its pages moved,
// not copied): the bytes survive the change of kind and every later growth, and the
// capacity stays within a piece of the size instead of doubling.
TEST(SecretBuffer, LargeBlocksGrowInPiecesAndKeepTheirBytes) {
  util::SecretBuffer b;
  std::string chunk(300 * 1024, '\0');
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {  // ~29 MiB in 300 KiB writes, as a copy into the drive makes
    for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = char((total + k) * 7 + (total + k) / 4096);
    b.append(chunk);
    total += chunk.size();
    ASSERT_LT(b.capacity() - b.size(), std::size_t(10) << 20) << "at " << b.size();
  }
  ASSERT_EQ(b.size(), total);
  bool same = true;
  for (std::size_t k = 0; k < total && same; ++k) same = b.data()[k] == std::uint8_t(k * 7 + k / 4096);
  EXPECT_TRUE(same);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 4096, 0u);
  b.resize(40u << 20);  // zero-filled growth of a mapping
  EXPECT_EQ(b.data()[total], 0);
  EXPECT_EQ(b.data()[(40u << 20) - 1], 0);
  EXPECT_TRUE(b.clone() == b);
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
