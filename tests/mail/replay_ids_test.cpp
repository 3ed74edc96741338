// The ids of queued external changes as the IMAP replay reads them.
#include <gtest/gtest.h>

#include <string>

#include "syncing/imap_replay.h"

namespace {

TEST(ReplayIds, ParsedAndRefused) {
  struct Case {
    const char* id;
    const char* parsed;  // "account|folder|uid", or nullptr when refused
  };
  // The account ends at the first colon after the prefix and the uid starts after the last one, so
  // "Lists:Work:7" gives folder "Lists:Work" and uid 7. The uid has to fit 32 bits: 4294967295
  // passes, 4294967296 is refused. One plus sign and leading zeros are accepted, and the account
  // or folder may be empty, but not the uid.
  const Case cases[] = {
      {"ext:acc1:INBOX:42", "acc1|INBOX|42"},
      {"ext:acc1:Lists:Work:7", "acc1|Lists:Work|7"},
      {"ext:acc1:INBOX:+42", "acc1|INBOX|42"},
      {"ext:acc1:INBOX:0042", "acc1|INBOX|42"},
      {"ext:acc1:INBOX:4294967295", "acc1|INBOX|4294967295"},
      {"ext::INBOX:1", "|INBOX|1"},
      {"ext:acc1::5", "acc1||5"},
      {"ext:acc1:Junk:0", "acc1|Junk|0"},
      {"ext:acc1:INBOX:", nullptr},
      {"ext:acc1:INBOX:-1", nullptr},
      {"ext:acc1:INBOX:++1", nullptr},
      {"ext:acc1:INBOX:4294967296", nullptr},
      {"ext:acc1:INBOX:99999999999999999999", nullptr},
      {"ext:acc1:INBOX:1a", nullptr},
      {"ext:acc1:INBOX: 1", nullptr},
      {"ext:acc1:42", nullptr},
      {"EXT:acc1:INBOX:1", nullptr},
      {"ext:", nullptr},
      {"ext", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto id = syncing::parse_ext_message_id(c.id);
    // A refused id must give no value at all; the continue keeps the dereferences below away from
    // it.
    if (!c.parsed) {
      EXPECT_FALSE(id.has_value());
      continue;
    }
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->account + "|" + id->folder + "|" + std::to_string(id->uid), c.parsed);
  }
}

}  // namespace
