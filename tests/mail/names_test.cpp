/*
 * Checks the naming helpers with tables of inputs and expected results: the rank, glyph and sent
 * or trash role of a folder name, the ids built from account, mailbox and uid, and the modified
 * UTF-7 form of mailbox names. Ids are tested in both directions, since a message id joins its
 * parts with ":" although a mailbox or unique id may hold ":" itself. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "imapsync/names.h"

namespace {

TEST(MailNames, FolderTable) {
  struct Row {
    const char* name;
    unsigned rank;
    const char* glyph;
    bool sent, trash;
  };
  // Rank, glyph and role are separate answers and need not agree: "Sent Mail" counts as sent yet
  // ranks 10 with the plain glyph, while "[Gmail]/Sent Mail" ranks 2. Case is ignored, but the
  // whole name must match, so "My Trash" is an ordinary folder, and so is the name starting with a
  // full-width S.
  const Row rows[] = {
      {"INBOX", 0, "inbox", false, false},         {"Drafts", 1, "draft", false, false},
      {"Sent", 2, "sent", true, false},            {"Sent Items", 2, "sent", true, false},
      {"SENT ITEMS", 2, "sent", true, false},      {"sent items", 2, "sent", true, false},
      {"[Gmail]/Sent Mail", 2, "sent", true, false}, {"Sent Mail", 10, "folder", true, false},
      {"Sent Items Old", 10, "folder", false, false}, {"Junk", 3, "junk", false, false},
      {"Spam", 3, "junk", false, false},           {"Archive", 4, "folder", false, false},
      {"Trash", 5, "trash", false, true},          {"Bin", 5, "trash", false, true},
      {"Deleted", 5, "trash", false, true},        {"Deleted Items", 5, "trash", false, true},
      {"Deleted Messages", 5, "trash", false, true}, {"[Gmail]/Trash", 5, "trash", false, true},
      {"[Gmail]/Bin", 5, "trash", false, true},    {"", 10, "folder", false, false},
      {"My Trash", 10, "folder", false, false},    {"Ｓent", 10, "folder", false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(imapsync::external_folder_rank(r.name), r.rank) << r.name;
    EXPECT_STREQ(imapsync::external_folder_glyph(r.name), r.glyph) << r.name;
    EXPECT_EQ(imapsync::is_sent_name(r.name), r.sent) << r.name;
    EXPECT_EQ(imapsync::is_trash_name(r.name), r.trash) << r.name;
  }
}

TEST(MailNames, Identifiers) {
  // The ":" inside the mailbox is not escaped, so ids can't be split by counting colons from the
  // left.
  EXPECT_EQ(imapsync::folder_id("acc1", "Lists:Work"), "acc1:Lists:Work");
  EXPECT_EQ(imapsync::inbox_folder_id("acc1"), "acc1:INBOX");
  EXPECT_EQ(imapsync::message_id("acc1", "Lists:Work", 7u), "ext:acc1:Lists:Work:7");
  EXPECT_EQ(imapsync::message_id("acc1", "INBOX", std::string_view("0000001a5f1e2c3d")), "ext:acc1:INBOX:0000001a5f1e2c3d");
  // INBOX is folded to upper case as a whole name; a mailbox below it keeps its spelling.
  EXPECT_EQ(imapsync::normalize_mailbox("inBox"), "INBOX");
  EXPECT_EQ(imapsync::normalize_mailbox("Inbox/Sub"), "Inbox/Sub");

  struct Case {
    const char* id;
    bool ok;
    const char* account;
    const char* mailbox;
    const char* uid_text;
    std::optional<std::uint32_t> uid;
  };
  // The account ends at the first ":" after "ext:" and the uid starts after the last one, so
  // "Lists:Work" stays whole. 4294967295 is the largest 32-bit uid; one more keeps its text but
  // has no number. An empty mailbox is accepted, an empty account refused.
  const Case cases[] = {
      {"ext:acc1:Lists:Work:7", true, "acc1", "Lists:Work", "7", 7u},
      {"ext:acc1:INBOX:4294967295", true, "acc1", "INBOX", "4294967295", 4294967295u},
      {"ext:acc1:INBOX:4294967296", true, "acc1", "INBOX", "4294967296", std::nullopt},
      {"ext:acc1:INBOX:+5", true, "acc1", "INBOX", "+5", 5u},
      {"ext:acc1:INBOX:abc", true, "acc1", "INBOX", "abc", std::nullopt},
      {"ext:acc1::3", true, "acc1", "", "3", 3u},
      {"ext:acc1:INBOX:", true, "acc1", "INBOX", "", std::nullopt},
      {"ext:acc1:7", false, "", "", "", std::nullopt},
      {"acc1:INBOX:7", false, "", "", "", std::nullopt},
      {"ext::INBOX:7", false, "", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = imapsync::parse_message_id(c.id);
    // Stops the test on a mismatch, so the fields below are never read from an empty result.
    ASSERT_EQ(ref.has_value(), c.ok) << c.id;
    if (!ref) continue;
    EXPECT_EQ(ref->account, c.account) << c.id;
    EXPECT_EQ(ref->mailbox, c.mailbox) << c.id;
    EXPECT_EQ(ref->uid_text, c.uid_text) << c.id;
    EXPECT_EQ(ref->uid, c.uid) << c.id;
  }
}

// With the folder id of the stored row a POP3 unique id keeps its ":" (RFC 1939 allows any
// printable character); IMAP ids read the same with or without it, moved rows included.
TEST(MailNames, MessageIdsReadWithTheirFolder) {
  struct Case {
    const char* id;
    const char* folder;  // nullptr: no folder given
    const char* parsed;  // "account|mailbox|uid text|uid or -", nullptr when refused
  };
  // If the id starts with "ext:" plus the folder id and ":", all that follows is the uid text:
  // "x:17" in the first row. Otherwise the last ":" decides, as for the row moved to acc1:Archive.
  const Case cases[] = {
      // POP3 ids, the unique id holding ":".
      {"ext:acc1:INBOX:x:17", "acc1:INBOX", "acc1|INBOX|x:17|-"},
      {"ext:acc1:INBOX:x:17", nullptr, "acc1|INBOX:x|17|17"},  // by the id alone: an IMAP reading
      {"ext:acc1:INBOX:::", "acc1:INBOX", "acc1|INBOX|::|-"},
      {"ext:acc1:INBOX:a:b:c", "acc1:INBOX", "acc1|INBOX|a:b:c|-"},
      {"ext:acc1:INBOX:+5", "acc1:INBOX", "acc1|INBOX|+5|5"},
      {"ext:acc1:INBOX:", "acc1:INBOX", "acc1|INBOX||-"},
      // IMAP ids: mailboxes holding ":", in their own folder or moved to another.
      {"ext:acc1:Lists:Work:7", "acc1:Lists:Work", "acc1|Lists:Work|7|7"},
      {"ext:acc1:Lists:Work:7", "acc1:Archive", "acc1|Lists:Work|7|7"},
      {"ext:acc1:Work:2024:4294967295", "acc1:Work:2024", "acc1|Work:2024|4294967295|4294967295"},
      {"ext:acc1:INBOX:42", "acc2:INBOX", "acc1|INBOX|42|42"},  // another account's folder: ignored
      {"ext:acc1::3", "acc1:", "acc1||3|3"},
      // Not of the shape.
      {"ext:acc1:7", "acc1:INBOX", nullptr},
      {"ext::INBOX:7", ":INBOX", nullptr},
      {"acc1:INBOX:7", "acc1:INBOX", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " in " + (c.folder ? c.folder : "(none)"));
    // A string_view must not be built from a null pointer, so rows without a folder take the
    // one-argument call.
    auto ref = c.folder ? imapsync::parse_message_id(c.id, std::string_view(c.folder)) : imapsync::parse_message_id(c.id);
    if (!c.parsed) {
      EXPECT_FALSE(ref.has_value());
      continue;
    }
    ASSERT_TRUE(ref.has_value());
    // Joining the fields lets one comparison cover all four; "-" stands for a uid text that is no
    // 32-bit number.
    EXPECT_EQ(ref->account + "|" + ref->mailbox + "|" + ref->uid_text + "|" + (ref->uid ? std::to_string(*ref->uid) : "-"),
              c.parsed);
    if (c.folder && ref) {
      EXPECT_EQ(imapsync::message_uid_text(c.id, c.folder), ref->uid_text);
    }
  }
  // Built and read back: every printable unique id comes back whole.
  for (const std::string& uidl : std::vector<std::string>{"abc", "a:b", ":", "x:17", "!~:~!", std::string(70, ':')}) {
    const std::string id = imapsync::message_id("acc1", "INBOX", uidl);
    // For "x:17" the id is "ext:acc1:INBOX:x:17"; without the folder id it would come back as
    // "17".
    EXPECT_EQ(imapsync::message_uid_text(id, imapsync::inbox_folder_id("acc1")), uidl);
  }
}

TEST(MailNames, ModifiedUtf7BothWays) {
  struct Case {
    const char* utf8;
    const char* raw;
  };
  // "ü" is U+00FC, 16 bits padded to 18 and written as the three characters "APw". The emoji lies
  // above U+FFFF and goes as the surrogate pair D83D DE00, six characters.
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"A&B", "A&-B"},
      {"&", "&-"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
      {"😀 fun", "&2D3eAA- fun"},
      {"Ünïcödé", "&ANw-n&AO8-c&APY-d&AOk-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imapsync::encode_mailbox_name(c.utf8), c.raw) << c.utf8;
    EXPECT_EQ(imapsync::decode_mailbox_name(c.raw), std::optional<std::string>(c.utf8)) << c.raw;
  }
  // Not modified UTF-7: unterminated, bad base64, a lone surrogate, 8-bit bytes, extra bits.
  for (const char* bad : {"&AOk", "&A*k-", "&2D0-", "caf\xC3\xA9", "&AOkA-", "&AOl-"}) {
    // "&AOk-" would be "é": 18 bits, 16 for the letter and two zero bits of padding. "&AOl-" sets
    // a padding bit and "&AOkA-" adds a needless character, so both are refused.
    EXPECT_EQ(imapsync::decode_mailbox_name(bad), std::nullopt) << bad;
    // A name that can't be decoded is shown in its raw form.
    EXPECT_EQ(imapsync::display_mailbox_name(bad), bad);
  }
}

}  // namespace
