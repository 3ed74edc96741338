#include "util/base64.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace {

std::string decode(std::string_view s) { return util::b64_decode_string(s); }

TEST(Base64, EncodesWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}, {std::string("\xff\x00\xfe", 3), "/wD+"}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(util::b64_encode(plain), encoded) << plain;
    EXPECT_EQ(decode(encoded), plain) << encoded;
  }
}

TEST(Base64, DecodeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\f", ""},
      {"Y W\tJ\r\nj", "abc"},
      {"YQ==YWI=", "aab"},                       // padding does not end the input
      {"====", std::string(1, '\0')},            // four pads give one zero byte
      {"Y=Jj", std::string("\x60\x02\x63", 2)},  // one "=" anywhere: two bytes, "=" as zero bits
      {"YQ", "a"},                               // short tails decode as unpadded
      {"YWI", "ab"},
      {"YWJjYQ", "abca"},
      {"YQ=", "a"},
  };
  for (const auto& [encoded, plain] : cases) EXPECT_EQ(decode(encoded), plain) << encoded;
}

TEST(Base64, RejectsBadInput) {
  for (std::string bad : {"YW-j", "YWJj\v", "Y", "YWJjY", "YW_j", "\xc3\xa9QQQ"}) {
    try {
      decode(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), "bad base64");
    }
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(decode(util::b64_encode(data)), data);
    data.push_back(static_cast<char>(n * 37));
  }
}

}  // namespace
