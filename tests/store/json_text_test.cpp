// The direct JSON string writer against nlohmann's ASCII-only dump: the same bytes for
// escapes, control characters, non-ASCII text and invalid UTF-8 as a store may hold it
// (text columns take whatever bytes a writer bound).
#include "store/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace {

std::string dumped(const std::string& s) {
  return nlohmann::ordered_json(s).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string written(const std::string& s) {
  std::string out = "x";  // appends after what the buffer holds
  store::json_text::append_string(out, s);
  return out.substr(1);
}

TEST(JsonText, StringsAreWrittenAsTheDumpWritesThem) {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls.push_back(c);
  const std::string cases[] = {
      "",
      "Weekly report 12: numbers, notes and next steps",
      "say \"hi\" \\ back/slash",
      controls,
      "\x7f del",
      "Tomás Ferreira, Grüße, 日本語, 😀",
      "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",  // each length's bounds
      "\x80",                   // a lone continuation byte
      "end \xc3",               // cut off at the end
      "cut \xe2\x82 off",       // cut off in the middle
      "\xe2\x82\xe2\x82\xac",   // cut off, then a whole sequence
      "\xc0\xaf \xe0\x80\xaf",  // overlong forms
      "\xed\xa0\x80 \xed\xbf\xbf",  // surrogates
      "\xf4\x90\x80\x80 \xf5\x80\x80\x80 \xff\xfe",  // above U+10FFFF, never-valid bytes
      "ok\n\xc3(\t\"",          // invalid next to escapes
  };
  for (const auto& s : cases) EXPECT_EQ(written(s), dumped(s)) << testing::PrintToString(s);
}

TEST(JsonText, AnyBytesAreWrittenAsTheDumpWritesThem) {
  // Every string of two bytes, then short random strings drawn mostly from the bytes that
  // matter (control characters, quote, backslash, lead and continuation bytes).
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(written(s), dumped(s)) << testing::PrintToString(s);
    }
  }
  const unsigned char pool[] = {0x00, 0x09, 0x1f, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0,
                                0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> len(0, 12), pick(0, sizeof pool - 1), any(0, 255), coin(0, 3);
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(coin(rng) ? pool[pick(rng)] : any(rng)));
    ASSERT_EQ(written(s), dumped(s)) << testing::PrintToString(s);
  }
}

}  // namespace
