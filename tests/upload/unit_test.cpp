// The pieces of an upload that need no server: hashing, fingerprints, session URLs and
// bodies, argument records and reading content by range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "upload/chunked.h"
#include "upload/siphash.h"
#include "support/error_of.h"

namespace {

// Gives bytes that can be told apart by position: 31 is odd, so 256 neighbouring bytes all differ,
// and i >> 9 adds one more every 512 bytes, so the next block is not a copy. With seed 1, bytes 0,
// 1 and 2 are 1, 32 and 63, and byte 512 is 2.
std::string pattern(std::size_t n, std::uint8_t seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(static_cast<std::uint8_t>(seed + i * 31 + (i >> 9)));
  return s;
}

TEST(SipHash, MatchesTheReferenceAndIndependentValues) {
  std::string fifteen;
  // Appended byte by byte because the message starts with a zero byte, at which a string made from
  // a plain literal would end.
  for (int i = 0; i < 15; ++i) fifteen += char(i);
  // The SipHash-2-4 vector of the reference paper (key 00..0f, message 00..0e).
  EXPECT_EQ(upload::siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, fifteen), 0xa129ca6149be45e5ULL);
  // SipHash-1-3 under the zero key, as CPython's bytes hash gives it with PYTHONHASHSEED=0.
  struct Case {
    // The lengths 1, 8, 9 and 15 lie around the hash's 8-byte words: a short tail alone, a whole
    // word with no tail, one byte past a word, and the longest tail of seven.
    std::string data;
    std::uint64_t want;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {fifteen, 0xf30eb725bb91c9eaULL},
  };
  // Names a failing case by its size, as the 15-byte message is made of control characters.
  for (const auto& c : cases) EXPECT_EQ(upload::siphash13(0, 0, c.data), c.want) << c.data.size();
}

TEST(Fingerprint, LengthThenTheHashOfTheFirst64KiB) {
  struct Case {
    std::size_t size;
    const char* want;
  } cases[] = {
      {0, "0:bd60acb658c79e45"},
      {3, "3:5fe95253b12f8635"},
      {65536, "65536:e76065bacd9b57ee"},
      {70000, "70000:e76065bacd9b57ee"},  // only the head is hashed; the length differs
  };
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("qv-upload-fp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const auto& c : cases) {
    // Content in memory and the same content in a file must give one fingerprint, so both are held
    // to the same value.
    EXPECT_EQ(upload::fingerprint(*upload::Payload::Inline(pattern(c.size))), c.want);
    auto path = dir / ("f" + std::to_string(c.size));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is fingerprinted.
    std::ofstream(path, std::ios::binary) << pattern(c.size);
    EXPECT_EQ(upload::fingerprint(*upload::Payload::File(path)), c.want);
  }
  // A file that is gone measures 0 and its head can't be read.
  EXPECT_EQ(error_of([&] { upload::fingerprint(*upload::Payload::File(dir / "gone")); }), "No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Payload, ReadsRangesAndReportsTheOperatingSystemsWords) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-upload-range-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "blob.pgp";
  std::ofstream(path, std::ios::binary) << pattern(1000);
  auto file = upload::Payload::File(path);
  EXPECT_EQ(file->length(), 1000u);
  // The end is exclusive: 10 to 20 is ten bytes, starting at offset 10.
  EXPECT_EQ(file->read_range(10, 20), pattern(1000).substr(10, 10));
  // Asks for 11 bytes where 10 are left. A range past the end is an error, not a shorter result.
  EXPECT_EQ(error_of([&] { file->read_range(990, 1001); }), "unexpected end of file");
  // Making a payload for a missing file does not fail; the error first shows when it is measured
  // or read, and length_or_zero() turns it into 0.
  auto gone = upload::Payload::File(dir / "gone.pgp");
  EXPECT_EQ(gone->length_or_zero(), 0u);
  EXPECT_EQ(error_of([&] { gone->read_range(0, 1); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { gone->length(); }), "No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(CiphertextPart, PiecesOf256KiBWithProgressAfterEach) {
  struct Case {
    std::size_t size;
    bool progress;
    std::vector<std::uint64_t> ends;  // piece ends (and progress counts when wanted)
  } cases[] = {
      {0, true, {}},
      {262144, true, {262144}},
      {600000, true, {262144, 524288, 600000}},
      {600000, false, {600000}},  // in memory without progress: one plain piece
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> seen;
    upload::Progress progress;
    // The lambda holds a reference to seen, so seen is declared before the part and outlives it.
    if (c.progress) progress = [&](std::uint64_t n) { seen.push_back(n); };
    auto part = upload::ciphertext_part(upload::Payload::Inline(pattern(c.size)), progress);
    EXPECT_EQ(part.length, c.size);
    std::string all;
    std::vector<std::uint64_t> ends;
    // An empty piece marks the end, so content of size 0 gives no piece at all and the loop body
    // never runs.
    for (std::string piece = part.next(); !piece.empty(); piece = part.next()) {
      all += piece;
      // Records running totals, not piece sizes: 600000 bytes come as 262144, 262144 and 75712,
      // which gives the ends 262144, 524288 and 600000.
      ends.push_back(all.size());
    }
    EXPECT_EQ(all, pattern(c.size));
    EXPECT_EQ(ends, c.ends) << c.size;
    // Progress reports the total so far, hence the same numbers as the piece ends; without a
    // callback nothing may be recorded.
    EXPECT_EQ(seen, c.progress ? c.ends : std::vector<std::uint64_t>{}) << c.size;
  }
}

TEST(SessionsUrl, CutsAtTheFirstApiFiles) {
  struct Case {
    const char* url;
    // No value when the URL lacks "/api/files". Otherwise what stands before it is kept, such as
    // the "/x" of the third case, and what follows is replaced by "/uploads".
    std::optional<std::string> want;
  } cases[] = {
      {"https://api.quorvelle.com/api/files", "https://api.quorvelle.com/api/files/uploads"},
      {"https://api.quorvelle.com/api/files/abc/content", "https://api.quorvelle.com/api/files/uploads"},
      {"https://eu.api.quorvelle.com/x/api/files/f/blob", "https://eu.api.quorvelle.com/x/api/files/uploads"},
      {"https://api.quorvelle.com/api/file", std::nullopt},
      {"https://api.quorvelle.com/upload", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::sessions_url(c.url), c.want) << c.url;
  // The second part has the form of a fingerprint, length and hash joined by a colon, so "|"
  // separates it from the session id.
  EXPECT_EQ(upload::resume_token("s1", "9:00ff"), "s1|9:00ff");
}

TEST(ChunkedStart, KeysInOrderAbsentOnesLeftOut) {
  upload::UploadMeta up{"u", "c", "hdr", 42, "p1", "op1"};
  // The empty headers blob is a plain string and is still written, while the two absent optionals
  // leave no key behind.
  upload::UploadMeta bare{"u", "c", "", 7, std::nullopt, std::nullopt};
  upload::BlobReplaceMeta save{"u", "c", 9, "h2", 3};
  // Here the headers are optional and drop out when absent. Version 0 drops out too, as does the
  // -4 below, while 3 is sent.
  upload::BlobReplaceMeta save_v0{"u", "c", 9, std::nullopt, 0};
  upload::BlobReplaceMeta save_neg{"u", "c", 9, std::nullopt, -4};
  struct Case {
    upload::ChunkedStart start;
    const char* want;
  } cases[] = {
      {upload::ChunkedStart::upload(up), R"({"headersBlob":"hdr","sizeBytes":42,"parentId":"p1","opId":"op1"})"},
      {upload::ChunkedStart::upload(bare), R"({"headersBlob":"","sizeBytes":7})"},
      {upload::ChunkedStart::save(save, "f1"), R"({"headersBlob":"h2","sizeBytes":9,"replaces":"f1","expectedVersion":3})"},
      {upload::ChunkedStart::save(save_v0, "f1"), R"({"sizeBytes":9,"replaces":"f1"})"},
      {upload::ChunkedStart::save(save_neg, "f1"), R"({"sizeBytes":9,"replaces":"f1"})"},
  };
  // Compared as text, so the order of the keys counts. The URL and the CSRF value must not show up
  // in the body.
  for (const auto& c : cases) EXPECT_EQ(c.start.to_json(), c.want);
}

TEST(SessionAnswer, DefaultsAndErrors) {
  struct Case {
    const char* body;
    std::string id;
    std::uint64_t received;
    // Stays empty for a "done" that is missing or null; a "done" object has to carry an id, or
    // parsing fails.
    std::optional<std::string> done;
    std::string error;
  } cases[] = {
      {R"({"id":"s1","receivedBytes":5,"extra":true})", "s1", 5, std::nullopt, ""},
      {R"({})", "", 0, std::nullopt, ""},
      {R"({"done":null})", "", 0, std::nullopt, ""},
      {R"({"done":{"id":"f1"}})", "", 0, "f1", ""},
      {R"({"done":{}})", "", 0, std::nullopt, "missing field `id`"},
      {R"({"receivedBytes":-1})", "", 0, std::nullopt, "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    upload::SessionAnswer a;
    // An empty expected error means that parse() must return normally.
    EXPECT_EQ(error_of([&] { a = upload::SessionAnswer::parse(c.body); }), c.error) << c.body;
    if (!c.error.empty()) continue;
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.received_bytes, c.received);
    EXPECT_EQ(a.done_id, c.done);
  }
  EXPECT_NE(error_of([] { upload::SessionAnswer::parse("not json"); }), "");
  // 1e400 is well-formed JSON but beyond the range of a double, and must fail instead of being
  // read as some number.
  EXPECT_NE(error_of([] { upload::SessionAnswer::parse(R"({"receivedBytes":1e400})"); }), "");
}

TEST(ArgumentRecords, ObjectsOrArraysOfEveryValue) {
  using J = nlohmann::ordered_json;
  // An array is read by position: the null in fifth place is the absent parent, and "op" in sixth
  // is the operation id.
  auto meta = util::json::read<upload::UploadMeta>(J::array({"u", "c", "h", 5, nullptr, "op"}));
  EXPECT_EQ(meta.op_id, "op");
  EXPECT_FALSE(meta.parent_id);
  auto rep = util::json::read<upload::BlobReplaceMeta>(
      J{{"url", "u"}, {"csrf", "c"}, {"sizeBytes", 1}, {"expectedVersion", -2}, {"other", 1}});
  // A negative version is read as it stands; it is left out only when the start body is written.
  EXPECT_EQ(rep.expected_version, -2);
  EXPECT_FALSE(rep.headers_blob);
  struct Case {
    J value;
    // Lets each row read into a different type; the value read is dropped, since only the error
    // matters here.
    std::function<void(const J&)> read;
    const char* error;
  } cases[] = {
      {J("x"), [](const J& v) { util::json::read<upload::UploadRequest>(v); },
       "invalid type: string \"x\", expected struct UploadRequest"},
      {J::array({"u", "c", 1, "b"}), [](const J& v) { util::json::read<upload::BlobReplaceMeta>(v); },
       "invalid length 4, expected struct BlobReplaceMeta with 5 elements"},
      {J{{"csrf", "c"}}, [](const J& v) { util::json::read<upload::BlobReplaceRequest>(v); }, "missing field `url`"},
      {J{{"url", "u"}, {"csrf", "c"}, {"headersBlob", "h"}, {"sizeBytes", "5"}},
       [](const J& v) { util::json::read<upload::UploadMeta>(v); }, "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.read(c.value); }), c.error) << c.value.dump();
}

}  // namespace
