/*
 * Checks the client's building blocks without the fake service: deadlines, methods, headers,
 * base64, media types, multipart bytes and the saved session. The first tests pass literal input
 * to free functions and compare exact output, with error texts read through outer(). The session
 * tests share a fixture whose HttpClient owns the cookie jar. There, cookies are exported to a
 * store callback and restored from the same text, and sign-out steps write to one list that shows
 * their order.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "net/manifest.h"
#include "net/relay.h"
#include "net/request.h"
#include "net/session.h"

namespace {

// The limit is 60 seconds plus the size divided by 32768, rounded down. So 32767 bytes still give
// 60, 32768 give 61, and 8388608 give 60 + 256 = 316.
TEST(HeadDeadline, OneSecondMorePerWhole32KiB) {
  const std::pair<std::uint64_t, long> cases[] = {
      {0, 60},           {32767, 60},       {32768, 61},       {65536, 62},
      {1048576, 92},     {4194304, 188},    {8388608, 316},
  };
  for (auto [size, secs] : cases) EXPECT_EQ(net::head_deadline(size).count(), secs) << size;
}

TEST(ParseMethod, TokensPassEverythingElseFails) {
  EXPECT_EQ(net::parse_method("GET"), "GET");
  EXPECT_EQ(net::parse_method("get"), "get");
  EXPECT_EQ(net::parse_method("PROPFIND"), "PROPFIND");
  for (const char* bad : {"", "GE T", "GET\r\n", "G(ET)"}) {
    try {
      net::parse_method(bad);
      // Reached only when no exception came. Without this line an accepted bad method would pass
      // the test unnoticed.
      ADD_FAILURE() << bad;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), "invalid HTTP method");
    }
  }
}

TEST(ResponseHeaders, LowerCasedGroupedAndVisibleAsciiOnly) {
  net::HeaderList raw = {{"Content-Type", "text/plain"},
                         {"Set-Cookie", "a=1"},
                         {"X-Name", "caf\xc3\xa9.txt"},
                         {"X-Tab", "a\tb"},
                         {"set-cookie", "b=2"},
                         {"Date", "today"}};
  // The second Set-Cookie moves up beside the first, because equal names are grouped at the first
  // one's place. X-Name is dropped for its non-ASCII bytes, while a tab inside a value is allowed.
  net::HeaderList expected = {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                              {"x-tab", "a\tb"},             {"date", "today"}};
  EXPECT_EQ(net::response_headers(raw), expected);
}

TEST(ResponseJson, MembersAndTypes) {
  net::HttpResponse r{302, {{"location", "/x"}}, "hi"};
  // Headers are written as pairs in an array and not as an object, which keeps repeated names such
  // as set-cookie.
  EXPECT_EQ(r.to_json(), nlohmann::ordered_json::parse(R"({"status":302,"headers":[["location","/x"]],"body":"hi"})"));
}

TEST(StrictBase64, CanonicalStandardAlphabetOnly) {
  EXPECT_EQ(util::b64_decode_strict_string(""), "");
  EXPECT_EQ(util::b64_decode_strict_string("aGk="), "hi");
  EXPECT_EQ(util::b64_decode_strict_string("aGVsbG8="), "hello");
  // The characters stand for 62, 63 and 60, giving the bits 11111011 11111111 and two spare zero
  // bits, so the result is fb ff.
  EXPECT_EQ(util::b64_decode_strict_string("+/8="), "\xfb\xff");
  // Symbols are reported by character code and offset. In aGl= the l is 37, or 100101, whose last
  // two bits belong to no byte. They must be zero, as in aGk=, so that each value has one
  // spelling.
  const std::pair<const char*, const char*> bad[] = {
      {"aGVs\nbG8=", "Invalid symbol 10, offset 4."},
      {"aGVsbG8", "Invalid padding"},
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"aGk", "Invalid padding"},
      {"a", "Invalid input length: 1"},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aG=k", "Invalid symbol 61, offset 2."},
      {" aGk=", "Invalid symbol 32, offset 0."},
  };
  for (auto [in, msg] : bad) {
    try {
      util::b64_decode_strict_string(in);
      ADD_FAILURE() << in;
    } catch (const util::Error& e) {
      EXPECT_EQ(e.outer(), msg) << in;
    }
  }
}

TEST(MediaType, ParsesTypeSubtypeAndParameters) {
  for (const char* ok : {"application/octet-stream", "text/plain; charset=utf-8", "image/svg+xml",
                         "text/plain;format=\"flowed\""})
    EXPECT_TRUE(net::valid_media_type(ok)) << ok;
  // A parameter needs a value, so "; x" fails. A line break must fail too, because the type is
  // written into a part's header lines.
  for (const char* bad : {"", "text", "text/", "/plain", "text/plain; x", "text/pl ain", "text/plain\r\nX: y"})
    EXPECT_FALSE(net::valid_media_type(bad)) << bad;
}

TEST(Multipart, TextPartsFirstThenFilesInOrder) {
  net::MultipartFilePart f1{"file", "a.bin", "application/octet-stream", ""};
  // A quote or line break in a file name would end the quoted value or the header line early, so
  // they are written as %22, %0D and %0A.
  net::MultipartFilePart f2{"meta", "we\"ird\r\n.txt", "text/plain", ""};
  // The decoded bytes are passed beside each part, so data_b64 can stay empty here. The parts are
  // passed by pointer and must outlive the call.
  auto body = net::build_multipart({{"k1", "v1"}, {"k2", ""}}, {{&f1, std::string("\x00\x01", 2)}, {&f2, "t"}}, "B");
  EXPECT_EQ(body.content_type, "multipart/form-data; boundary=B");
  EXPECT_EQ(body.bytes, std::string("--B\r\nContent-Disposition: form-data; name=\"k1\"\r\n\r\nv1\r\n"
                                    "--B\r\nContent-Disposition: form-data; name=\"k2\"\r\n\r\n\r\n"
                                    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                                    "Content-Type: application/octet-stream\r\n\r\n") +
                            std::string("\x00\x01", 2) +
                            "\r\n--B\r\nContent-Disposition: form-data; name=\"meta\"; "
                            "filename=\"we%22ird%0D%0A.txt\"\r\nContent-Type: text/plain\r\n\r\nt\r\n--B--\r\n");
  // Counts contents only, without names or framing: v1 is 2, the empty field 0, and the files 2
  // and 1.
  EXPECT_EQ(body.form_size, 5u);
  EXPECT_EQ(net::build_multipart({}, {}, "B").bytes, "--B--\r\n");
}

TEST(MultipartJson, FilePartsAsObjectsOrArrays) {
  // The unknown member x is ignored. In the array form, position decides the meaning: name,
  // filename, mime, data.
  auto obj = util::json::read<net::MultipartFilePart>(
      nlohmann::ordered_json::parse(R"({"name":"f","filename":"a","mime":"text/plain","dataB64":"aGk=","x":1})"));
  auto arr = util::json::read<net::MultipartFilePart>(nlohmann::ordered_json::parse(R"(["f","a","text/plain","aGk="])"));
  EXPECT_EQ(obj.name, arr.name);
  EXPECT_EQ(obj.data_b64, arr.data_b64);
  try {
    util::json::read<net::MultipartFilePart>(nlohmann::ordered_json::parse(R"(["f","a","text/plain"])"));
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_NE(e.outer().find("invalid length 3"), std::string::npos);
  }
  try {
    // The form's fields may be empty but not absent, and the error names the missing member.
    util::json::read<net::MultipartRequest>(
        nlohmann::ordered_json::parse(R"({"method":"POST","url":"u","headers":[],"files":[]})"));
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "missing field `fields`");
  }
}

TEST(StatusText, NumberAndReasonPhrase) {
  EXPECT_EQ(net::status_text(404), "404 Not Found");
  EXPECT_EQ(net::status_text(301), "301 Moved Permanently");
  EXPECT_EQ(net::status_text(599), "599 <unknown status code>");
}

class SessionTest : public ::testing::Test {
 protected:
  net::HttpClient client;
  // Stores the cookie as if a response from the API host had set it, so it passes through the
  // jar's usual parsing.
  void add_cookie(const char* c) { client.jar().store_from_response(net::parse_url("https://api.quorvelle.com/"), c); }
};

TEST_F(SessionTest, SetBaseChecksThenKeepsTheTextUnchanged) {
  EXPECT_EQ(client.base(), "https://api.quorvelle.com");
  net::set_base(client, "https://eu.api.quorvelle.com/");
  EXPECT_EQ(client.base(), "https://eu.api.quorvelle.com/");
  // A refused base must leave the previous one in force, which the next line checks.
  EXPECT_THROW(net::set_base(client, "http://api.quorvelle.com"), util::Error);
  EXPECT_EQ(client.base(), "https://eu.api.quorvelle.com/");
}

TEST_F(SessionTest, PersistWritesTheSessionRow) {
  add_cookie("sid=1; Path=/");
  std::string key, value;
  net::persist_session(client, [&](const std::string& k, const std::string& v) {
    EXPECT_TRUE(client.has_cookies());  // the jar is usable again before the store is touched
    key = k;
    value = v;
  });
  EXPECT_EQ(key, "session");
  EXPECT_EQ(value, client.export_cookies());
  // A failure of the store reaches the caller, so a session that was not saved is not taken for
  // saved.
  EXPECT_THROW(net::persist_session(client, [](const std::string&, const std::string&) {
                 throw util::Error("store not open");
               }),
               util::Error);
}

TEST_F(SessionTest, RestoreOnlyIntoAnEmptyJarAndIgnoresFailures) {
  add_cookie("sid=1; Path=/");
  std::string saved = client.export_cookies();
  EXPECT_FALSE(net::restore_session(client, saved));  // not empty
  client.clear_cookies();
  EXPECT_FALSE(net::restore_session(client, std::nullopt));
  // Unreadable text gives false without throwing and leaves the jar empty. The good restore below
  // needs that, since a jar with cookies is refused.
  EXPECT_FALSE(net::restore_session(client, std::string("garbage")));
  EXPECT_FALSE(client.has_cookies());
  EXPECT_TRUE(net::restore_session(client, saved));
  EXPECT_TRUE(client.has_cookies());
}

// Keeps broadcast events, and when order is set also notes when they came relative to the sign-out
// steps. Targeted events are discarded.
struct RecordingEvents : util::Events {
  std::vector<std::pair<std::string, nlohmann::ordered_json>> seen;
  std::vector<std::string>* order = nullptr;
  void emit_all(std::string_view e, const nlohmann::ordered_json& p) override {
    seen.emplace_back(std::string(e), p);
    if (order) order->push_back("event");
  }
  void emit_to(std::string_view, std::string_view, const nlohmann::ordered_json&) override {}
};

TEST_F(SessionTest, SignOutRunsItsStepsInOrder) {
  add_cookie("sid=1");
  std::vector<std::string> order;
  RecordingEvents events;
  events.order = &order;
  // The steps are matched by position, so their order here must follow the struct's members.
  net::SignOutSteps steps{
      [&] { order.push_back("drive"); },
      [&] { order.push_back("key"); },
      [&] { order.push_back("store"); },
      [&] {
        order.push_back("spool");
        // The cookies are still present in the last step, so the jar is cleared after all four
        // steps have run.
        EXPECT_TRUE(client.has_cookies());
      },
  };
  net::sign_out(client, steps, &events);
  EXPECT_EQ(order, (std::vector<std::string>{"drive", "key", "store", "spool", "event"}));
  EXPECT_FALSE(client.has_cookies());
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].first, "quorvelle://lock-state");
  EXPECT_EQ(events.seen[0].second, true);
  // With nothing to detach, drop or close it still announces the locked state.
  net::sign_out(client, {}, &events);
  EXPECT_EQ(events.seen.size(), 2u);
}

}  // namespace
