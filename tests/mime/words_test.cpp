// Encoded words in the headers of received mail.
#include <gtest/gtest.h>

#include <utility>

#include "mime/words.h"

namespace {

TEST(MimeWords, EncodedWords) {
  const std::pair<const char*, const char*> words[] = {
      {"=?UTF-8?B?SGVsbG8=?=", "Hello"},
      {"plain subject", "plain subject"},
      {"Re: =?iso-8859-1?q?Gr=FC=DFe?= aus Bern", "Re: Grüße aus Bern"},
      {"100% =? not a word", "100% =? not a word"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, out] : words) EXPECT_EQ(mime::decode_word(in), out) << in;
}

}  // namespace
