/*
 * Checks how URLs are parsed, which ones the client may contact, and how ids are placed in a path.
 * Validation works on the parsed URL and not on its text, so the parser's reading of case,
 * escapes, backslashes and number forms decides which host is compared. The remaining tests fix
 * the normalised text that is sent, and require that text to parse back to the same URL.
 */
#include <gtest/gtest.h>

#include "net/request.h"
#include "net/url.h"

namespace {

// Turns both outcomes into text, so accepted and refused URLs fit in one table. Exceptions other
// than util::Error are not caught and fail the test.
std::string check(const std::string& url) {
  try {
    net::validate_api_url(url);
    return "ok";
  } catch (const util::Error& e) {
    return e.outer();
  }
}

TEST(ValidateApiUrl, AcceptsServiceHostsAndRejectsTheRest) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"https://api.quorvelle.com/api/x", "ok"},
      {"https://eu.api.quorvelle.com", "ok"},
      {"https://us.api.quorvelle.com/", "ok"},
      {"https://api.quorvelle.com:8443/api/x", "ok"},
      {"https://user:pw@api.quorvelle.com/x?q=1#frag", "ok"},
      {"HTTPS://API.QUORVELLE.COM/x", "ok"},
      {"https://Api.Quorvelle.Com", "ok"},
      {"https://api.%71uorvelle.com/", "ok"},
      {"http://api.quorvelle.com/x", "refusing non-https url: http://api.quorvelle.com/x"},
      {"ftp://api.quorvelle.com/", "refusing non-https url: ftp://api.quorvelle.com/"},
      {"mailto:someone@api.quorvelle.com", "refusing non-https url: mailto:someone@api.quorvelle.com"},
      {"https://api.quorvelle.com./x", "refusing request to unknown host: Some(\"api.quorvelle.com.\")"},
      {"https://127.0.0.1/x", "refusing request to unknown host: Some(\"127.0.0.1\")"},
      {"https://0x7f.1/", "refusing request to unknown host: Some(\"127.0.0.1\")"},
      {"https://[::1]:443/", "refusing request to unknown host: Some(\"[::1]\")"},
      {"https://evil.example/", "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://api.quorvelle.com.evil.example/", "refusing request to unknown host: Some(\"api.quorvelle.com.evil.example\")"},
      {"https://evil.example\\@api.quorvelle.com/", "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://api.quorvelle.com@evil.example/", "refusing request to unknown host: Some(\"evil.example\")"},
      {"https://www.quorvelle.com/desktop-version.json", "refusing request to unknown host: Some(\"www.quorvelle.com\")"},
      {"/api/x", "invalid url: relative URL without a base"},
      {"", "invalid url: relative URL without a base"},
      {"https://", "invalid url: empty host"},
      {"https://api.quorvelle.com:99999/", "invalid url: invalid port number"},
      {"https://api.quorvelle.com:44a/", "invalid url: invalid port number"},
      {"https://api quorvelle.com/", "invalid url: invalid domain character"},
      {"https://1.2.3.256/", "invalid url: invalid IPv4 address"},
      {"https://[::1/", "invalid url: invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url), c.expected) << c.url;
}

TEST(ParseUrl, NormalisesWhatGoesOnTheWire) {
  struct Case {
    const char* in;
    const char* wire;
  };
  // The default port 443 and the fragment are dropped, while 8443 stays. Dot segments are resolved
  // even when written as %2e. Tabs and line breaks are removed, and outer spaces trimmed. In the
  // last address two zero runs are equally long, and the first is the one shortened to a double
  // colon.
  const Case cases[] = {
      {"HTTPS://API.Quorvelle.com", "https://api.quorvelle.com/"},
      {"https://api.quorvelle.com:443/a", "https://api.quorvelle.com/a"},
      {"https://api.quorvelle.com:8443/a", "https://api.quorvelle.com:8443/a"},
      {"https://api.quorvelle.com/a/./b/../c", "https://api.quorvelle.com/a/c"},
      {"https://api.quorvelle.com/a/%2e%2E/c", "https://api.quorvelle.com/c"},
      {"https://api.quorvelle.com/a b?x y#frag", "https://api.quorvelle.com/a%20b?x%20y"},
      {"https://api.quorvelle.com\\a\\b", "https://api.quorvelle.com/a/b"},
      {"  https://api.quorvelle.com/\tx\n ", "https://api.quorvelle.com/x"},
      {"https://api.quorvelle.com/caf\xc3\xa9", "https://api.quorvelle.com/caf%C3%A9"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_url(c.in).wire(), c.wire) << c.in;
}

// A URL without a host whose path starts with "//" serialises with "/." before the path,
// so that reading it back gives the same (hostless) URL, not one with a host.
TEST(ParseUrl, HostlessPathsNeverReadBackAsAHost) {
  // Each path begins with two slashes once its dot segments are resolved. Written straight after
  // "foo:", they would introduce a host, evil.test in the first two.
  for (const char* in : {"foo:/.//evil.test/x", "foo:/a/..//evil.test/x#f", "foo:/.//"}) {
    net::Url u = net::parse_url(in);
    EXPECT_FALSE(u.host) << in;
    net::Url again = net::parse_url(u.href());
    EXPECT_FALSE(again.host) << in;
    // Comparing path and text as well shows that the added "/." is not taken into the path, so
    // repeated round trips don't lengthen it.
    EXPECT_EQ(again.path, u.path) << in;
    EXPECT_EQ(again.href(), u.href()) << in;
  }
  EXPECT_EQ(net::parse_url("foo:/.//evil.test/x").wire(), "foo:/.//evil.test/x");
  // A double slash later in the path can't be read as a host, so no prefix is added.
  EXPECT_EQ(net::parse_url("foo:/x//y").wire(), "foo:/x//y");
}

TEST(PathSegment, KeepsIdsInsideOneSegment) {
  EXPECT_EQ(net::path_segment("msg-1_a.b~c"), "msg-1_a.b~c");
  EXPECT_EQ(net::path_segment("x/permanent"), "x%2Fpermanent");
  EXPECT_EQ(net::path_segment("../"), "..%2F");
  // The percent sign is itself encoded, so %d becomes %25d and decoding returns the original id.
  EXPECT_EQ(net::path_segment("a?b#c%d e"), "a%3Fb%23c%25d%20e");
  // Dots need no encoding and would pass through unchanged, and the parser would then resolve the
  // segment away. Encoding wouldn't help, since %2e is treated as a dot too, so these ids are
  // refused.
  EXPECT_THROW(net::path_segment(".."), util::Error);
  EXPECT_THROW(net::path_segment("."), util::Error);
  // The encoded segment survives parsing: it never becomes a new path.
  auto u = net::parse_url("https://api.quorvelle.com/api/files/" + net::path_segment("../../admin") + "/content");
  // Only the slashes were encoded. The dots now share a segment with other characters, so the
  // parser has no dot segment to resolve.
  EXPECT_EQ(u.path, "/api/files/..%2F..%2Fadmin/content");
}

}  // namespace
