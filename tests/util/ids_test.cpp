/*
 * Checks the form of generated ids, that hex ids draw on a random source which can be swapped, and
 * that SHA-256 gives known digests. The source is set through a free function and outlasts the
 * call, so a test that changes it must restore it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <cstring>
#include <set>

#include "util/digest.h"
#include "util/random.h"

namespace {

TEST(Ids, HexIdsAre32LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = util::random_hex_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Ids, UuidsAreVersion4) {
  for (int i = 0; i < 100; ++i) {
    auto id = util::random_uuid_v4();
    // The fixed 4 is the version digit, and [89ab] holds the variant bits 10.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  }
}

TEST(Ids, RandomSourceIsReplaceable) {
  util::set_random_source([](void* out, std::size_t n) { std::memset(out, 0xab, n); });
  EXPECT_EQ(util::random_hex_id(), "abababababababababababababababab");
  // An empty function brings the default source back.
  util::set_random_source({});
  EXPECT_NE(util::random_hex_id(), "abababababababababababababababab");
}

}  // namespace

TEST(Digest, Sha256HexIsTheStandardDigest) {
  EXPECT_EQ(util::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(util::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte and the "b" after it in the input.
  EXPECT_EQ(util::sha256_hex(std::string("a\0b", 3)).size(), 64u);
}
