/*
 * Checks how a cookie jar takes in Set-Cookie headers, chooses the cookies for a request, and
 * saves and restores itself as text with one JSON object per line. Most cases store headers as if
 * a given address had answered and then compare the Cookie header another address would get; the
 * rest look at the count, the stored fields or the exported text. Expiry is measured against a
 * test clock that starts at the beginning of 2030 and is moved by hand. Import is all or nothing:
 * it replaces the whole jar, or throws and changes nothing.
 */
#include "net/cookie_jar.h"

#include <gtest/gtest.h>

#include "support/test_clock.h"
#include "util/clock.h"
#include "util/error.h"

namespace {

using net::CookieJar;
using net::parse_url;

// The clock is declared before the jar, so the fixed time is in force for the jar's whole life. An
// empty string from sent means that no cookie matched.
class CookieJarTest : public ::testing::Test {
 protected:
  test_clock::Scope<> clock{1893456000, test_clock::Steady::Real};  // 2030-01-01T00:00:00Z
  CookieJar jar;
  void set(const char* url, const char* header) { jar.store_from_response(parse_url(url), header); }
  std::string sent(const char* url) { return jar.header_for(parse_url(url)); }
};

TEST_F(CookieJarTest, HostOnlyCookiesGoToTheirHostOnly) {
  set("https://api.quorvelle.com/login", "sid=1");
  EXPECT_EQ(sent("https://api.quorvelle.com/x"), "sid=1");
  // Without a Domain attribute the host must be equal, so even a subdomain of the answering host
  // gets nothing.
  EXPECT_EQ(sent("https://eu.api.quorvelle.com/x"), "");
  EXPECT_EQ(sent("https://sub.api.quorvelle.com/x"), "");
}

TEST_F(CookieJarTest, DomainCookiesGoToTheDomainAndItsSubdomains) {
  set("https://eu.api.quorvelle.com/", "region=eu; Domain=.api.quorvelle.com; Path=/");
  // The leading dot in Domain does not count. A cookie set by one subdomain reaches the parent and
  // its sibling.
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "region=eu");
  EXPECT_EQ(sent("https://us.api.quorvelle.com/"), "region=eu");
  // This host ends in the same letters, but the match has to begin at a dot.
  EXPECT_EQ(sent("https://xapi.quorvelle.com/"), "");
  // A Domain that the answering host is not inside is ignored.
  set("https://api.quorvelle.com/", "bad=1; Domain=evil.example");
  set("https://api.quorvelle.com/", "bad2=1; Domain=eu.api.quorvelle.com");
  EXPECT_EQ(jar.size(), 1u);
}

TEST_F(CookieJarTest, PathMatching) {
  set("https://api.quorvelle.com/", "a=1; Path=/api");
  set("https://api.quorvelle.com/docs/page", "b=2");  // default path /docs
  EXPECT_EQ(sent("https://api.quorvelle.com/api"), "a=1");
  EXPECT_EQ(sent("https://api.quorvelle.com/api/mail/1"), "a=1");
  // A path prefix counts only up to a slash: /api covers /api itself and /api/mail/1, but not
  // /apix.
  EXPECT_EQ(sent("https://api.quorvelle.com/apix"), "");
  EXPECT_EQ(sent("https://api.quorvelle.com/docs/other"), "b=2");
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "");
  // The jar records whether the path was given or derived, since the export writes that flag too.
  // For b the path is the request path up to its last slash, so /docs/page gives /docs.
  auto cookies = jar.cookies();
  for (const auto& c : cookies) {
    if (c.name == "a") EXPECT_TRUE(c.path_from_attribute);
    if (c.name == "b") {
      EXPECT_FALSE(c.path_from_attribute);
      EXPECT_EQ(c.path, "/docs");
    }
  }
}

TEST_F(CookieJarTest, LongerPathsFirstThenOlder) {
  set("https://api.quorvelle.com/", "root=1; Path=/");
  set("https://api.quorvelle.com/", "deep=2; Path=/api/mail");
  set("https://api.quorvelle.com/", "mid=3; Path=/api");
  set("https://api.quorvelle.com/", "root2=4; Path=/");
  // All four paths match here. The order follows path length, 9, 4, 1 and 1 characters, and the
  // two equal ones keep the order in which they were stored.
  EXPECT_EQ(sent("https://api.quorvelle.com/api/mail/x"), "deep=2; mid=3; root=1; root2=4");
}

TEST_F(CookieJarTest, SecureCookiesOnlyOverHttps) {
  set("https://api.quorvelle.com/", "s=1; Secure");
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "s=1");
  EXPECT_EQ(sent("http://api.quorvelle.com/"), "");
  set("http://api.quorvelle.com/", "t=1; Secure");  // not accepted over plain HTTP
  EXPECT_EQ(jar.size(), 1u);
}

TEST_F(CookieJarTest, ExpiryByMaxAgeAndExpires) {
  set("https://api.quorvelle.com/", "short=1; Max-Age=60");
  set("https://api.quorvelle.com/", "dated=1; Expires=Tue, 01 Jan 2030 00:10:00 GMT");
  set("https://api.quorvelle.com/", "both=1; Expires=Tue, 01 Jan 2030 00:00:10 GMT; Max-Age=3600");
  // Counted from the start, short lasts 60 seconds, dated 600 and both 3600, because Max-Age
  // outranks the Expires at 10 seconds. At 61 seconds short is gone, and at 661 dated is too.
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "short=1; dated=1; both=1");
  clock.clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "dated=1; both=1");
  clock.clock->advance(std::chrono::seconds(600));
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "both=1");
  // Expired cookies stay in the jar (and count) until replaced or cleared.
  EXPECT_EQ(jar.size(), 3u);
  EXPECT_TRUE(jar.has_cookies());
}

TEST_F(CookieJarTest, ExpiredAnswerRemovesTheStoredCookie) {
  set("https://api.quorvelle.com/", "sid=1; Path=/");
  set("https://api.quorvelle.com/", "sid=; Path=/; Max-Age=0");
  // An already expired cookie is not stored but removes the one with the same name, domain and
  // path; its own value does not matter.
  EXPECT_FALSE(jar.has_cookies());
  set("https://api.quorvelle.com/", "sid=2; Path=/");
  set("https://api.quorvelle.com/", "sid=x; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_FALSE(jar.has_cookies());
}

// Times beyond what the jar represents are clamped before any arithmetic: far futures keep
// the cookie until the jar's last time (2200-01-01), far pasts delete it.
TEST_F(CookieJarTest, OutOfRangeTimesAreClamped) {
  const std::string last = "2200-01-01T00:00:00Z";
  // Expiry is compared as text, with "SessionEnd" for a cookie that has none. Leading zeros do not
  // overflow: the long Max-Age ending in 60 is one minute. In the last row the day is unusable, so
  // no date results and the cookie lasts for the session.
  struct Case {
    const char* header;
    const char* expiry;  // nullptr: the cookie is refused or deletes
  } cases[] = {
      {"a=1; Max-Age=99999999999", "2200-01-01T00:00:00Z"},
      {"a=1; Max-Age=9000000000", "2200-01-01T00:00:00Z"},
      {"a=1; Max-Age=00000000000000000000000060", "2030-01-01T00:01:00Z"},
      {"a=1; Max-Age=-99999999999999999999", nullptr},
      {"a=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT", nullptr},
      {"a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "2200-01-01T00:00:00Z"},
      // A long digit run is no day, month or year; the rest of the date still counts.
      {"a=1; Expires=Wed, 01 Jan 2031 00:00:00 GMT 123456789012345678901234567890", "2031-01-01T00:00:00Z"},
      {"a=1; Expires=99999999999999999999 Jan 2031 00:00:00 GMT", "SessionEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // Each case starts with a stored a=0. A deleting header must therefore really remove
    // something, and an accepted one must replace the old value, which the count of one and the
    // a=1 sent at the end show.
    jar.clear();
    set("https://api.quorvelle.com/", "a=0");
    set("https://api.quorvelle.com/", c.header);
    if (!c.expiry) {
      EXPECT_FALSE(jar.has_cookies());
      continue;
    }
    ASSERT_EQ(jar.size(), 1u);
    auto got = jar.cookies()[0].expires;
    EXPECT_EQ(got ? util::format_rfc3339(*got) : "SessionEnd", c.expiry);
    EXPECT_EQ(sent("https://api.quorvelle.com/"), "a=1");
  }
  // Imported session lines: a year before the jar's range is expired, one after it is clamped.
  auto line = [](const char* at) {
    return std::string("{\"raw_cookie\":\"a=1\",\"path\":[\"/\",false],\"domain\":{\"HostOnly\":"
                       "\"api.quorvelle.com\"},\"expires\":{\"AtUtc\":\"") +
           at + "\"}}\n";
  };
  // Both lines are skipped as expired, yet the import succeeds and still replaces the jar, so the
  // cookie left over from the loop goes as well.
  jar.import_text(line("1015-06-01T00:00:00Z") + line("0000-01-01T00:00:00Z"));
  EXPECT_FALSE(jar.has_cookies());
  jar.import_text(line("9999-12-31T23:59:59Z"));
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(util::format_rfc3339(*jar.cookies()[0].expires), last);
}

TEST_F(CookieJarTest, SameKeysReplace) {
  set("https://api.quorvelle.com/", "sid=1; Path=/");
  set("https://api.quorvelle.com/", "sid=2; Path=/");
  set("https://api.quorvelle.com/", "sid=3; Path=/api");
  // The path is part of the key: the second header replaces the first, while the third, with /api,
  // becomes a separate cookie that a request for / does not get.
  EXPECT_EQ(jar.size(), 2u);
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "sid=2");
}

TEST_F(CookieJarTest, MalformedCookiesAreIgnored) {
  set("https://api.quorvelle.com/", "novalue");
  set("https://api.quorvelle.com/", "=nameless");
  set("https://api.quorvelle.com/", "");
  // No equals sign, an empty name and an empty header are each dropped without an exception.
  EXPECT_FALSE(jar.has_cookies());
}

TEST_F(CookieJarTest, ExportWritesTheSessionTextFormat) {
  EXPECT_EQ(jar.export_text(), "");
  set("https://api.quorvelle.com/login", "sid=abc; Path=/; Secure; HttpOnly");
  // The header is kept as written in raw_cookie. The flag beside the path is true because Path was
  // given, and HostOnly records that Domain was not.
  EXPECT_EQ(jar.export_text(),
            "{\"raw_cookie\":\"sid=abc; Path=/; Secure; HttpOnly\",\"path\":[\"/\",true],"
            "\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},\"expires\":\"SessionEnd\"}\n");
  jar.clear();
  set("https://api.quorvelle.com/a/b", "pref=1; Domain=api.quorvelle.com; Max-Age=3600");
  // Max-Age is saved as a point in time, 3600 seconds after the clock's start, so a later import
  // does not start the hour again. Domain turns HostOnly into Suffix, and the path /a is derived,
  // hence false.
  EXPECT_EQ(jar.export_text(),
            "{\"raw_cookie\":\"pref=1; Domain=api.quorvelle.com; Max-Age=3600\",\"path\":[\"/a\",false],"
            "\"domain\":{\"Suffix\":\"api.quorvelle.com\"},\"expires\":{\"AtUtc\":\"2030-01-01T01:00:00Z\"}}\n");
}

// Fixture lines in the session text format.
const char* kSession =
    "{\"raw_cookie\":\"sid=abc; Path=/; Secure\",\"path\":[\"/\",true],"
    "\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},\"expires\":\"SessionEnd\"}\n"
    "{\"raw_cookie\":\"keep=1; Domain=api.quorvelle.com\",\"path\":[\"/api\",false],"
    "\"domain\":{\"Suffix\":\"api.quorvelle.com\"},\"expires\":{\"AtUtc\":\"2031-05-04T09:30:00Z\"}}\r\n"
    "{\"raw_cookie\":\"old=1\",\"path\":[\"/\",false],"
    "\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},\"expires\":{\"AtUtc\":\"2029-12-31T23:59:59Z\"}}\n"
    "{\"raw_cookie\":\"odd=1\",\"path\":[\"/\",false],\"domain\":\"NotPresent\",\"expires\":\"SessionEnd\"}\n";

TEST_F(CookieJarTest, ImportRestoresUnexpiredCookies) {
  jar.import_text(kSession);
  EXPECT_EQ(jar.size(), 3u);  // "old" expired and was skipped
  // The path /api is longer than /, so keep comes first although its line is second; that line's
  // CRLF ending is accepted too.
  EXPECT_EQ(sent("https://api.quorvelle.com/api/x"), "keep=1; sid=abc");
  EXPECT_EQ(sent("https://eu.api.quorvelle.com/api/x"), "keep=1");
  // A "NotPresent" cookie is kept and written back, never sent.
  std::string out = jar.export_text();
  EXPECT_NE(out.find("\"domain\":\"NotPresent\""), std::string::npos);
  EXPECT_EQ(out.find("old=1"), std::string::npos);
  // Round trip: the export of the import imports to the same jar.
  CookieJar again;
  again.import_text(out);
  EXPECT_EQ(again.export_text(), out);
}

TEST_F(CookieJarTest, ImportReplacesTheWholeJar) {
  set("https://api.quorvelle.com/", "gone=1");
  jar.import_text(kSession);
  // Only sid is sent, since keep is limited to /api and gone was thrown out by the import.
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "sid=abc");
  jar.import_text("");
  EXPECT_FALSE(jar.has_cookies());
}

TEST_F(CookieJarTest, ImportLaterLineWinsForTheSameKeys) {
  jar.import_text(
      "{\"raw_cookie\":\"sid=first\",\"path\":[\"/\",true],\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},"
      "\"expires\":\"SessionEnd\"}\n"
      "{\"raw_cookie\":\"sid=second\",\"path\":[\"/\",true],\"domain\":{\"HostOnly\":\"api.quorvelle.com\"},"
      "\"expires\":\"SessionEnd\"}\n");
  // Lines are applied in order under the same key rule as headers, so the second sid replaces the
  // first.
  EXPECT_EQ(jar.size(), 1u);
  EXPECT_EQ(sent("https://api.quorvelle.com/"), "sid=second");
}

TEST_F(CookieJarTest, BadLineLeavesTheJarUntouched) {
  set("https://api.quorvelle.com/", "mine=1");
  const std::string before = jar.export_text();
  // Cuts the fixture before its third line, leaving two good ones. The bad line then comes third,
  // which shows that cookies already read are not kept when a later line fails.
  std::string good_two = std::string(kSession).substr(0, std::string(kSession).find("{\"raw_cookie\":\"old"));
  // Each entry breaks one rule: JSON syntax, a blank line, a missing raw_cookie, a path that is no
  // pair, an unknown domain kind, an unreadable time, a number too large for a double even in an
  // unknown field, and invalid UTF-8.
  const char* bad_thirds[] = {
      "not json\n",
      "\n",
      "{\"path\":[\"/\",true],\"domain\":\"Empty\",\"expires\":\"SessionEnd\"}\n",
      "{\"raw_cookie\":\"x=1\",\"path\":\"/\",\"domain\":\"Empty\",\"expires\":\"SessionEnd\"}\n",
      "{\"raw_cookie\":\"x=1\",\"path\":[\"/\",true],\"domain\":{\"Other\":\"a\"},\"expires\":\"SessionEnd\"}\n",
      "{\"raw_cookie\":\"x=1\",\"path\":[\"/\",true],\"domain\":\"Empty\",\"expires\":{\"AtUtc\":\"soon\"}}\n",
      "{\"raw_cookie\":\"x=1\",\"path\":[\"/\",true],\"domain\":\"Empty\",\"expires\":\"SessionEnd\",\"n\":1e400}\n",
      "{\"raw_cookie\":\"\xff=1\",\"path\":[\"/\",true],\"domain\":\"Empty\",\"expires\":\"SessionEnd\"}\n",
  };
  for (const char* third : bad_thirds) {
    try {
      jar.import_text(good_two + third);
      // Does not end the test, so the remaining bad lines are still tried.
      ADD_FAILURE() << "accepted: " << third;
    } catch (const util::Error& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.outer().rfind("load cookies: ", 0), 0u) << e.outer();
      // The reason stays in the chain below the page's text, for the log.
      ASSERT_GE(e.messages().size(), 2u);
      // The outer text quotes the message next to the innermost one. The size check above keeps
      // the subtraction from wrapping below zero.
      EXPECT_EQ(e.outer(), "load cookies: " + e.messages()[e.messages().size() - 2]);
    }
    // Compared after every bad line, so each one starts from the same jar.
    EXPECT_EQ(jar.export_text(), before) << third;
  }
}

}  // namespace
