// The strict reader of the change feed and the queued payloads: the readable forms and the
// exact messages of the malformed ones.
#include <gtest/gtest.h>

#include <string>

#include "syncing/wire.h"
#include "util/error.h"
#include "support/error_of.h"

namespace {

using namespace syncing;

TEST(DeltaResponseReader, ReadsTheObjectFormWithDefaults) {
  auto d = read_delta_response(R"({"changes":[],"tombstones":[],"nextSeq":7})");
  EXPECT_TRUE(d.changes.empty());
  EXPECT_TRUE(d.tombstones.empty());
  // The input has no shares key, and a missing list of shares reads as empty; a missing changes or
  // nextSeq is an error in the table below.
  EXPECT_TRUE(d.shares.empty());
  EXPECT_EQ(d.next_seq, 7);
  // next_seq is 7 here, so a sequence number alone doesn't keep a response from counting as empty.
  EXPECT_TRUE(d.empty());
}

TEST(DeltaResponseReader, ReadsChangesTombstonesAndShares) {
  // The second tombstone is in array form, a record of one element, next to one in object form.
  // The unknown key extra is passed over with all its nested values.
  auto d = read_delta_response(R"( {
    "changes": [
      {"id":"m1","folder":"Inbox","mailboxId":null,"isRead":true,"hasAttachments":false,
       "receivedAt":"2025-01-01T00:00:00Z","headersBlob":"B","extra":{"x":[1,2,{"y":null}]}},
      {"id":"m2","folder":"sent","mailboxId":"acct","parentId":"f-9","isRead":false,"hasAttachments":true,
       "receivedAt":"r","deletedAt":"d","headersBlob":"B2","flag":"red","answered":true,"forwarded":true}
    ],
    "tombstones": [{"id":"t1"}, ["t2"]],
    "shares": [{"shareId":"s1","change":"added"}],
    "nextSeq": -9223372036854775808
  } )");
  ASSERT_EQ(d.changes.size(), 2u);
  const auto& a = d.changes[0];
  EXPECT_EQ(a.id, "m1");
  EXPECT_EQ(a.folder, "Inbox");
  // In m1 mailboxId is null and parentId is absent; both read as no value.
  EXPECT_FALSE(a.mailbox_id);
  EXPECT_FALSE(a.parent_id);
  EXPECT_TRUE(a.is_read);
  EXPECT_FALSE(a.flag);
  EXPECT_FALSE(a.answered);
  EXPECT_FALSE(a.forwarded);
  EXPECT_FALSE(a.deleted_at);
  const auto& b = d.changes[1];
  EXPECT_EQ(b.mailbox_id, "acct");
  EXPECT_EQ(b.parent_id, "f-9");
  EXPECT_EQ(b.deleted_at, "d");
  EXPECT_EQ(b.flag, "red");
  EXPECT_TRUE(b.answered && b.forwarded && b.has_attachments);
  ASSERT_EQ(d.tombstones.size(), 2u);
  EXPECT_EQ(d.tombstones[1].id, "t2");
  ASSERT_EQ(d.shares.size(), 1u);
  EXPECT_EQ(d.shares[0].change, "added");
  // The lowest value has the magnitude 9223372036854775808, one more than the highest positive
  // value, so the range check has to take the sign into account. The same digits without the minus
  // are refused in the too_large row.
  EXPECT_EQ(d.next_seq, INT64_MIN);
}

TEST(DeltaResponseReader, ArrayFormsMayEndEarlyOnlyOverDefaults) {
  // Elements stand for keys by position: changes, tombstones, shares, nextSeq. The change gives
  // nine of its twelve elements, and the last three, flag, answered and forwarded, take their
  // defaults. The empty shares list has to be written out although shares has a default, because
  // nextSeq comes after it.
  auto d = read_delta_response(R"([[["m","inbox","acct",null,true,false,"r",null,"B"]],[],[],5])");
  ASSERT_EQ(d.changes.size(), 1u);
  EXPECT_EQ(d.changes[0].mailbox_id, "acct");
  EXPECT_FALSE(d.changes[0].flag);
  EXPECT_EQ(d.next_seq, 5);
  // All twelve elements are given and the eleventh is answered. A field added anywhere but at the
  // end would shift the meaning of the later positions.
  auto full = read_delta_response(R"([[["m","inbox",null,null,true,false,"r",null,"B",null,true,false]],[],[],6])");
  EXPECT_TRUE(full.changes[0].answered);
}

// One malformed text and its exact message. The message holds the column where reading stopped, so
// even a changed space in the text can move the expected number.
struct Bad {
  // Becomes the end of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  std::string message;
};

class DeltaResponseErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(DeltaResponseErrors, NamesTheFaultAndWhereReadingStopped) {
  EXPECT_EQ(error_of([&] { read_delta_response(GetParam().text); }), GetParam().message);
}

// The inside of a change object without receivedAt, so that a row can add to it or leave that
// field missing. Its length of 80 characters is part of the expected columns: in
// missing_received_at 13 characters come before it, which puts the closing brace at 13 + 80 + 1 =
// 94.
const std::string kChange = R"("id":"m","folder":"inbox","isRead":true,"hasAttachments":false,"headersBlob":"B")";

// A wrong value is reported at its last character: 7.5 fills columns 41 to 43, hence 43. A missing
// field is noticed at the closing brace, a duplicate at the end of the second key. short_array
// says length 3 for two elements: counting from 0, shares at position 2 takes its default, and
// nextSeq at position 3 is the first that can't be left out. In deep_unknown five characters
// precede the brackets, so column 134 is the 129th of them; the nesting limit holds under ignored
// keys too.
INSTANTIATE_TEST_SUITE_P(
    Table, DeltaResponseErrors,
    ::testing::Values(
        Bad{"missing_next_seq", R"({"changes":[],"tombstones":[]})", "missing field `nextSeq` at line 1 column 30"},
        Bad{"missing_changes", R"({"tombstones":[],"nextSeq":1})", "missing field `changes` at line 1 column 29"},
        Bad{"fraction", R"({"changes":[],"tombstones":[],"nextSeq":7.5})",
            "invalid type: floating point `7.5`, expected i64 at line 1 column 43"},
        Bad{"string_seq", R"({"changes":[],"tombstones":[],"nextSeq":"7"})",
            "invalid type: string \"7\", expected i64 at line 1 column 43"},
        Bad{"null_seq", R"({"changes":[],"tombstones":[],"nextSeq":null})",
            "invalid type: null, expected i64 at line 1 column 44"},
        Bad{"too_large", R"({"changes":[],"tombstones":[],"nextSeq":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 59"},
        Bad{"null_changes", R"({"changes":null,"tombstones":[],"nextSeq":1})",
            "invalid type: null, expected a sequence at line 1 column 15"},
        Bad{"null_shares", R"({"changes":[],"tombstones":[],"shares":null,"nextSeq":1})",
            "invalid type: null, expected a sequence at line 1 column 43"},
        Bad{"duplicate", R"({"changes":[],"changes":[],"tombstones":[],"nextSeq":1})",
            "duplicate field `changes` at line 1 column 23"},
        Bad{"short_array", R"([[],[]])", "invalid length 3, expected struct DeltaResponse with 4 elements at line 1 column 7"},
        Bad{"long_array", R"([[],[],[],1,2])", "trailing characters at line 1 column 13"},
        Bad{"second_value", R"({"changes":[],"tombstones":[],"nextSeq":1} {})", "trailing characters at line 1 column 44"},
        Bad{"trailing_garbage", R"({"changes":[],"tombstones":[],"nextSeq":1}x)", "trailing characters at line 1 column 43"},
        Bad{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Bad{"not_a_record", "5", "invalid type: integer `5`, expected struct DeltaResponse at line 1 column 1"},
        Bad{"cut_short", R"({"changes":[],"tomb)", "EOF while parsing a string at line 1 column 19"},
        Bad{"position_on_line_two", "{\"changes\":[],\n  \"tombstones\":[], \"nextSeq\": 1.5\n}",
            "invalid type: floating point `1.5`, expected i64 at line 2 column 33"},
        Bad{"change_not_record", R"({"changes":["x"],"tombstones":[],"nextSeq":1})",
            "invalid type: string \"x\", expected struct DeltaMessage at line 1 column 15"},
        Bad{"answered_null", R"({"changes":[{)" + kChange + R"(,"receivedAt":"r","answered":null}],"tombstones":[],"nextSeq":1})",
            "invalid type: null, expected a boolean at line 1 column 126"},
        Bad{"missing_received_at", R"({"changes":[{)" + kChange + R"(}],"tombstones":[],"nextSeq":1})",
            "missing field `receivedAt` at line 1 column 94"},
        Bad{"short_change", R"({"changes":[["m","inbox"]],"tombstones":[],"nextSeq":1})",
            "invalid length 2, expected struct DeltaMessage with 12 elements at line 1 column 25"},
        Bad{"long_change", R"({"changes":[["m","inbox",null,null,true,false,"r",null,"B",null,false,false,1]],"tombstones":[],"nextSeq":1})",
            "trailing characters at line 1 column 77"},
        Bad{"short_tombstone", R"({"changes":[],"tombstones":[[]],"nextSeq":1})",
            "invalid length 0, expected struct Tombstone with 1 element at line 1 column 30"},
        Bad{"short_share", R"({"changes":[],"tombstones":[],"shares":[["s"]],"nextSeq":1})",
            "invalid length 1, expected struct ShareChange with 2 elements at line 1 column 45"},
        Bad{"share_missing_change", R"({"changes":[],"tombstones":[],"shares":[{"shareId":"s"}],"nextSeq":1})",
            "missing field `change` at line 1 column 55"},
        Bad{"trailing_comma", R"({"changes":[],"tombstones":[],"nextSeq":1,})", "trailing comma at line 1 column 43"},
        Bad{"deep_unknown", R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
            "recursion limit exceeded at line 1 column 134"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeadersReader, DefaultsAndExtraKeys) {
  auto h = read_headers(R"({"from":[{"email":"a@example.org"}],"bcc":[{"email":"x"}],"x-spam":1})");
  ASSERT_EQ(h.from.size(), 1u);
  EXPECT_FALSE(h.from[0].name);
  EXPECT_EQ(h.from[0].email, "a@example.org");
  EXPECT_TRUE(h.to.empty());
  EXPECT_TRUE(h.cc.empty());
  EXPECT_EQ(h.subject, "");
  // The brackets are, from the outside, the headers record, its from list and one address, with
  // the name before the email.
  auto arr = read_headers(R"([[["Ann","ann@x"]]])");
  EXPECT_EQ(arr.from[0].name, "Ann");
  EXPECT_TRUE(read_headers("[]").from.empty());
  // The last two escapes are a surrogate pair and must be joined into one character, U+1F600,
  // before it is written as UTF-8.
  EXPECT_EQ(read_headers(R"({"subject":"Gr\u00fc\u00dfe \ud83d\ude00"})").subject, "Grüße 😀");
}

TEST(HeadersReader, Errors) {
  // The default of subject covers a missing key only; an explicit null is refused.
  EXPECT_EQ(error_of([] { read_headers(R"({"subject":null})"); }),
            "invalid type: null, expected a string at line 1 column 15");
  // The single element is taken as the name, so the email at position 1 is what is missing.
  EXPECT_EQ(error_of([] { read_headers(R"({"to":[["n"]]})"); }),
            "invalid length 1, expected struct Addr with 2 elements at line 1 column 12");
  EXPECT_EQ(error_of([] { read_headers(R"({"from":[{"name":"n"}]})"); }), "missing field `email` at line 1 column 21");
  EXPECT_EQ(error_of([] { read_headers(R"("s")"); }),
            "invalid type: string \"s\", expected struct Headers at line 1 column 3");
}

TEST(PayloadReader, ReadsAndNamesItsRecord) {
  EXPECT_EQ(read_move_payload(R"({"id":"m1"})").parent_id, std::nullopt);
  EXPECT_EQ(read_move_payload(R"({"id":"m1","parentId":"f"})").parent_id, "f");
  // Unlike subject above, flag accepts an explicit null, which reads as no value.
  EXPECT_EQ(read_flag_payload(R"({"id":"m1","flag":null,"more":[1]})").flag, std::nullopt);
  EXPECT_EQ(error_of([] { read_id_payload("{}"); }), "missing field `id` at line 1 column 2");
  EXPECT_EQ(error_of([] { read_id_payload(R"({"id":"a","id":"b"})"); }), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(error_of([] { read_id_payload(R"({"id":1})"); }),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(error_of([] { read_move_payload("[]"); }),
            "invalid length 0, expected struct MovePayload with 2 elements at line 1 column 2");
  EXPECT_EQ(error_of([] { read_rename_payload(R"({"id":"f"})"); }), "missing field `headersBlob` at line 1 column 10");
  EXPECT_EQ(error_of([] { read_flag_payload("true"); }),
            "invalid type: boolean `true`, expected struct FlagPayload at line 1 column 4");
  // The n could begin null, so reading goes on and fails at the o in column 2. No value begins
  // with x, so the next case fails in column 1 with another message.
  EXPECT_EQ(error_of([] { read_id_payload("not json"); }), "expected ident at line 1 column 2");
  EXPECT_EQ(error_of([] { read_id_payload("x"); }), "expected value at line 1 column 1");
}

}  // namespace
