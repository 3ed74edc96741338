// Encoded words in the headers of received mail.
#include <gtest/gtest.h>

#include <string>

#include "mime/words.h"

namespace {

TEST(MimeWords, DecodedOrKeptAsWritten) {
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      // plain text, and encoded words mixed with it
      {"plain subject", "plain subject"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"=?UTF-8?B?SGVsbG8=?=", "Hello"},
      {"Re: =?iso-8859-1?q?Gr=FC=DFe?= aus Bern", "Re: Grüße aus Bern"},
      {"Hello =?utf-8?q?W=C3=B6rld?=!", "Hello Wörld!"},
      {"=?utf-8?q?a_b?=c", "a bc"},
      {"=?UTF-8*de?Q?Gr=C3=BC=C3=9Fe?=", "Grüße"},
      {"=?utf-8?q?=FF?=", "\xEF\xBF\xBD"},
      // adjacent words join without the blanks between them, folded ones too; a character
      // split between two words of one charset survives
      {"=?utf-8?q?a?= =?utf-8?q?b?=\t =?utf-8?q?c?=", "abc"},
      {"=?UTF-8?B?R3LDvMOfZSBhdXMg?=\r\n =?UTF-8?B?S8O2bG4gdW5kIOadseQ=?=\r\n =?UTF-8?B?uqw=?=",
       "Grüße aus Köln und 東京"},
      {"=?iso-8859-1?q?=FC?= =?utf-8?q?=C3=BC?=", "üü"},
      {"Subject\r\n continued", "Subject continued"},
      // what does not decode stays as it was written, with the blanks around it
      {"SGVsbG8=?=", "SGVsbG8=?="},
      {"100% =? not a word", "100% =? not a word"},
      {"=?UTF-8?B?SGk=?= =?UTF-8?B?***?= =?UTF-8?X?abc?=", "Hi =?UTF-8?B?***?= =?UTF-8?X?abc?="},
      {"=?utf-8?q?broken=Z?= =?utf-8?b?QQ?=", "=?utf-8?q?broken=Z?= A"},
      {"=?utf-8?b?QUJD?= =?utf-8?b?Q?=", "ABC =?utf-8?b?Q?="},
      {"=?x-no-such-charset?q?abc?= =?utf-8?q?d?=", "=?x-no-such-charset?q?abc?= d"},
      {"=??q?abc?=", "=??q?abc?="},
      {"=?utf-8?q?ab", "=?utf-8?q?ab"},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::decode_word(c.in), c.out) << c.in;
}

}  // namespace
