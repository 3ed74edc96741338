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

TEST(Base64, GroupsDecodeAsTheyDoAlone) {
  // Whole groups decode one by one, whatever stands between them and wherever a group
  // falls: the same bytes as each group alone, joined.
  const std::string groups[] = {"YWJj", "/wD+", "YQ==", "Y=Jj", "====", "AAAA", "+/+/", "YWI="};
  const char* gaps[] = {"", " ", "\r\n", "\t \f"};
  for (int round = 0; round < 64; ++round) {
    std::string text = std::string(gaps[round % 4]).substr(0, round % 3), expected;
    for (int i = 0; i < 24; ++i) {
      const std::string& g = groups[(round * 7 + i * (round % 5 + 1)) % 8];
      text += g;
      text += gaps[(round + i) % 4];
      expected += decode(g);
    }
    EXPECT_EQ(decode(text), expected) << text;
    std::vector<std::uint8_t> bytes = util::b64_decode(text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << text;
  }
  // A bad character after a run of whole groups is still refused.
  EXPECT_THROW(decode(std::string(400, 'A') + "-AAA"), util::Error);
  EXPECT_THROW(decode(std::string(400, 'A') + "A"), util::Error);
}

TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 300; ++n) {
    EXPECT_EQ(decode(util::b64_encode(data)), data);
    data.push_back(static_cast<char>(n * 37));
  }
}

}  // namespace
