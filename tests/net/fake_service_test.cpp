// The client against the fake service: what goes on the wire and what comes back.
#include <gtest/gtest.h>


#include "fakes/fake_service.h"
#include "net/manifest.h"
#include "net/relay.h"
#include "net/request.h"
#include "util/base64.h"
#include "support/error_of.h"

namespace {

using json = nlohmann::ordered_json;
using fakes::FakeService;

// A plain C string, so joining it to a literal needs std::string(kBase) first. The get helpers can
// write kBase + path because path is already a std::string.
constexpr const char* kBase = "https://api.quorvelle.com";

// GoogleTest builds a new fixture object for each test, so the recorded requests, the cookie jar
// and the open connections start empty every time. A test that counts requests depends on this.
class ServiceTest : public ::testing::Test {
 protected:
  // Must stay above the two clients: members are initialised in declaration order, and both
  // clients take their options from this object.
  FakeService fake;
  net::HttpClient client{fake.client_options()};
  // Time limits scaled down for the limit tests: 60 s becomes 1.2 s.
  net::HttpClient fast{fake.client_options(0.02)};

  // Uses the shared client, so cookies and connections from one call carry over to the next within
  // a test. Errors are thrown to the caller, which is why failing calls are wrapped in error_of.
  net::HttpResponse get(const std::string& path, net::HeaderList headers = {}) {
    return net::do_request(client, {"GET", kBase + path, std::move(headers), std::nullopt});
  }
  // Same request through the client with the 1.2 s limit. With the ordinary client the slow routes
  // below, at 5 and 6 seconds, would finish inside the 60 s limit and prove nothing.
  net::HttpResponse get_fast(const std::string& path) {
    return net::do_request(fast, {"GET", kBase + path, {}, std::nullopt});
  }
};

TEST_F(ServiceTest, HeadersGoOutInOrderWithSecFetchSiteLast) {
  fake.set_routes(json::array({{{"path", "/api/x"}, {"body", "ok"}}}));
  // The list holds a repeated name, a caller's own Sec-Fetch-Site and an empty value, to show that
  // none of them is merged, moved or dropped.
  auto r = net::do_request(client, {"POST", std::string(kBase) + "/api/x",
                                    {{"X-First", "1"}, {"Content-Type", "application/json"}, {"X-First", "2"},
                                     {"Sec-Fetch-Site", "cross-site"}, {"X-Empty", ""}},
                                    std::string("{\"a\":1}")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  // Five headers from the client come first, then the caller's five in their given order, then the
  // client's Sec-Fetch-Site, eleven in all. The caller's cross-site value stays at index 8, and
  // the added one follows everything.
  EXPECT_EQ(FakeService::header_names(reqs[0]),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding", "Content-Length", "X-First",
                                      "Content-Type", "X-First", "Sec-Fetch-Site", "X-Empty", "Sec-Fetch-Site"}));
  auto h = reqs[0]["headers"];
  EXPECT_EQ(h[1], json::array({"User-Agent", "Quorvelle-Desktop"}));
  EXPECT_EQ(h[2], json::array({"Accept", "*/*"}));
  EXPECT_EQ(h[3], json::array({"Accept-Encoding", "gzip"}));
  // The body {"a":1} is 7 bytes long.
  EXPECT_EQ(h[4], json::array({"Content-Length", "7"}));
  // Index 7 is the second X-First: indexes 0 to 4 are the client's, 5 is the first X-First and 6
  // is Content-Type.
  EXPECT_EQ(h[7], json::array({"X-First", "2"}));
  EXPECT_EQ(h[10], json::array({"Sec-Fetch-Site", "same-origin"}));
  EXPECT_EQ(FakeService::body_of(reqs[0]), "{\"a\":1}");
}

TEST_F(ServiceTest, EmptyHeaderListSendsDefaultsAndSecFetchSiteOnly) {
  fake.set_routes(json::array({{{"path", "/api/x"}}}));
  get("/api/x");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // With no body there is no Content-Length either, so the defaults shrink to four.
  EXPECT_EQ(FakeService::header_names(reqs[0]),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding", "Sec-Fetch-Site"}));
  // A caller's own User-Agent replaces the default.
  get("/api/x", {{"User-Agent", "mine"}});
  // The replaced User-Agent is sent at the caller's place, after the defaults, and not at the
  // default's old place. Accept therefore moves up to index 1 and User-Agent lands on index 3.
  EXPECT_EQ(FakeService::header_names(fake.requests()[1]),
            (std::vector<std::string>{"Host", "Accept", "Accept-Encoding", "User-Agent", "Sec-Fetch-Site"}));
  EXPECT_EQ(fake.requests()[1]["headers"][3], json::array({"User-Agent", "mine"}));
}

TEST_F(ServiceTest, MethodTextIsSentAsGiven) {
  fake.set_routes(json::array({{{"pathPrefix", "/"}}}));
  // Lower case stays lower case on the wire. Method names are case-sensitive in HTTP, so changing
  // the case would send a different method.
  net::do_request(client, {"get", std::string(kBase) + "/a", {}, std::nullopt});
  net::do_request(client, {"DELETE", std::string(kBase) + "/b", {}, std::nullopt});
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "get");
  EXPECT_EQ(reqs[1]["method"], "DELETE");
  EXPECT_EQ(error_of([&] { net::do_request(client, {"", std::string(kBase) + "/c", {}, std::nullopt}); }),
            "invalid HTTP method");
  // A caller's Content-Length never reaches the wire: the client frames the body.
  net::do_request(client, {"GET", std::string(kBase) + "/d", {{"Content-Length", "5"}}, std::nullopt});
  EXPECT_EQ(FakeService::header_names(fake.requests().back()),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding", "Sec-Fetch-Site"}));
  // A space in a name, or a line break in a value, stops the request while it is being built. Were
  // the value sent as it is, its second line would be read as a header of its own.
  EXPECT_EQ(error_of([&] { get("/c", {{"Bad Name", "x"}}); }), "builder error");
  EXPECT_EQ(error_of([&] { get("/c", {{"X", "a\r\nInjected: 1"}}); }), "builder error");
  // Counts /a, /b and /d. The empty method and the two bad headers added nothing.
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(ServiceTest, RefusedUrlsSendNothing) {
  // This route matches every path, so an empty request list at the end means the refusal came
  // before sending and not from a missing route.
  fake.set_routes(json::array({{{"pathPrefix", "/"}}}));
  EXPECT_EQ(error_of([&] { net::do_request(client, {"GET", "http://api.quorvelle.com/x", {}, std::nullopt}); }),
            "refusing non-https url: http://api.quorvelle.com/x");
  // The www host is refused here although fetch_update_manifest reaches it, so that call does not
  // go through the same host check as do_request.
  EXPECT_EQ(error_of([&] { net::do_request(client, {"GET", "https://www.quorvelle.com/x", {}, std::nullopt}); }),
            "refusing request to unknown host: Some(\"www.quorvelle.com\")");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceTest, CookiesAreStoredFromAnswersAndSentBack) {
  // One cookie covers the whole host, one only /api/mail, and one expires on arrival because of
  // Max-Age=0. The second route answers all the later requests.
  fake.set_routes(json::array({
      {{"path", "/api/login"},
       {"headers", json::array({json::array({"Set-Cookie", "sid=abc; Path=/; Secure; HttpOnly"}),
                                json::array({"Set-Cookie", "scoped=1; Path=/api/mail"}),
                                json::array({"Set-Cookie", "gone=1; Max-Age=0"})})}},
      {{"pathPrefix", "/"}},
  }));
  auto r = get("/api/login");
  // Set-Cookie headers are listed like any other header.
  int set_cookies = 0;
  // Names come back in lower case, hence the lower-case comparison. Each match adds 1, and the
  // expired cookie counts too, since the list shows what was received and not what was stored.
  for (const auto& [n, v] : r.headers) set_cookies += n == "set-cookie";
  EXPECT_EQ(set_cookies, 3);
  EXPECT_TRUE(client.has_cookies());
  get("/api/mail/1");
  get("/api/other");
  net::do_request(client, {"GET", "https://eu.api.quorvelle.com/api/mail/1", {}, std::nullopt});
  get("/api/x", {{"Cookie", "mine=1"}});
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Returns an empty string when the request has no Cookie header, so an expected "" below means
  // that no cookie was sent.
  auto cookie_of = [](const json& req) -> std::string {
    for (const auto& h : req["headers"])
      if (h[0] == "Cookie") return h[1];
    return "";
  };
  // The cookie with the longer path goes first, so scoped precedes sid although sid was set first.
  // The expired one is absent.
  EXPECT_EQ(cookie_of(reqs[1]), "scoped=1; sid=abc");
  // /api/other lies outside /api/mail, which leaves only the host-wide cookie.
  EXPECT_EQ(cookie_of(reqs[2]), "sid=abc");
  EXPECT_EQ(cookie_of(reqs[3]), "");  // host-only cookies stay with their host
  EXPECT_EQ(cookie_of(reqs[4]), "mine=1");  // a caller's own Cookie header stands alone
  // The jar's Cookie header follows the four default headers and comes before Sec-Fetch-Site.
  EXPECT_EQ(FakeService::header_names(reqs[1])[4], "Cookie");
}

TEST_F(ServiceTest, RedirectsAreReturnedNotFollowed) {
  fake.set_routes(json::array({
      {{"path", "/api/old"}, {"status", 302}, {"headers", json::array({json::array({"Location", "/api/new"})})}},
      {{"path", "/api/new"}, {"body", "new"}},
  }));
  auto r = get("/api/old");
  EXPECT_EQ(r.status, 302);
  // The Location value is handed over as received, still relative. Resolving it is left to the
  // caller.
  EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), std::pair<std::string, std::string>("location", "/api/new")),
            r.headers.end());
  // A followed redirect would have made this 2 and returned the body "new".
  EXPECT_EQ(fake.requests().size(), 1u);
}

// An HTTP error status does not throw: the caller must look at status. Exceptions are for requests
// that were refused or got no complete answer.
TEST_F(ServiceTest, ErrorStatusesAreNormalAnswers) {
  fake.set_routes(json::array({{{"path", "/api/x"}, {"status", 500}, {"body", "oops"}}}));
  auto r = get("/api/x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "oops");
}

TEST_F(ServiceTest, GzipIsAskedForAndDecoded) {
  // A long run of one letter makes a body whose decoded length differs greatly from its gzip
  // length, so returning undecoded bytes could not pass.
  std::string big(100000, 'q');
  fake.set_routes(json::array({
      {{"path", "/gz"}, {"body", big}, {"gzip", true}},
      {{"path", "/broken"}, {"body", big}, {"brokenGzip", true}},
  }));
  EXPECT_EQ(get("/gz").body, big);
  // A damaged gzip stream fails the whole call, so a caller does not receive the part that was
  // decoded before the damage.
  EXPECT_EQ(error_of([&] { get("/broken"); }), "error decoding response body");
}

TEST_F(ServiceTest, BodyTextHasInvalidUtf8Replaced) {
  // The bad body travels as base64 because JSON text has to be valid UTF-8 and could not carry
  // these bytes directly.
  fake.set_routes(json::array({
      {{"path", "/bad"}, {"bodyB64", util::b64_encode(std::string("ok \xff\xfe end \xc3"))}},
      {{"path", "/good"}, {"body", "caf\xc3\xa9 \xf0\x9f\x94\x91"}},
  }));
  // 0xff and 0xfe can't start a character, so each becomes its own U+FFFD (ef bf bd). The final
  // 0xc3 opens a two-byte character that never ends, and it becomes one more.
  EXPECT_EQ(get("/bad").body, "ok \xef\xbf\xbd\xef\xbf\xbd end \xef\xbf\xbd");
  EXPECT_EQ(get("/good").body, "caf\xc3\xa9 \xf0\x9f\x94\x91");
}

TEST_F(ServiceTest, HeaderWithNonAsciiValueIsLeftOut) {
  fake.set_routes(json::array({{{"path", "/h"},
                                {"headers", json::array({json::array({"X-A", "1"}),
                                                         json::array({"Content-Disposition", "name=caf\xc3\xa9"}),
                                                         json::array({"X-B", "2"})})}}}));
  auto r = get("/h");
  bool has_a = false, has_b = false, has_cd = false;
  // The flags gather over the whole list, so the test does not depend on header order. Finding
  // both neighbours shows that one unreadable value drops that header alone and not the answer.
  for (const auto& [n, v] : r.headers) {
    has_a |= n == "x-a";
    has_b |= n == "x-b";
    has_cd |= n == "content-disposition";
  }
  EXPECT_TRUE(has_a && has_b);
  EXPECT_FALSE(has_cd);
}

TEST_F(ServiceTest, SlowHeadIsUnreachable) {
  // A delay of 6 is well past the scaled limit of 1.2 s, so the outcome doesn't hinge on small
  // timing differences.
  fake.set_routes(json::array({{{"path", "/slow"}, {"delayHead", 6}}}));
  EXPECT_EQ(error_of([&] { get_fast("/slow"); }), net::kUnreachable);
}

TEST_F(ServiceTest, StalledBodyIsUnreachableDespiteStatus200) {
  fake.set_routes(json::array({{{"path", "/stall"}, {"body", std::string(1000, 'x')}, {"stallBody", true},
                                {"stallAfter", 10}, {"stallSeconds", 5}}}));
  // The 200 has already arrived, yet the call throws. A caller gets neither the status nor the
  // partial body, so a cut-off answer can't be mistaken for a whole one.
  EXPECT_EQ(error_of([&] { get_fast("/stall"); }), net::kUnreachable);
}

TEST_F(ServiceTest, LostConnectionIsUnreachable) {
  fake.set_routes(json::array({{{"path", "/drop"}, {"dropConnection", true}}}));
  EXPECT_EQ(error_of([&] { get_fast("/drop"); }), net::kUnreachable);
}

TEST_F(ServiceTest, UntrustedServerIsUnreachable) {
  auto opts = fake.client_options();
  // opts is a copy, so clearing the extra trust anchor affects only the client built from it. That
  // client has no reason to accept the fake's certificate.
  opts.extra_trust_anchor_pem.clear();
  net::HttpClient strict(opts);
  fake.set_routes(json::array({{{"path", "/x"}}}));
  EXPECT_EQ(error_of([&] { net::do_request(strict, {"GET", std::string(kBase) + "/x", {}, std::nullopt}); }),
            net::kUnreachable);
  // The TLS handshake fails before any HTTP is written, so the fake records nothing.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceTest, RelayBodyBytesWinOverText) {
  fake.set_routes(json::array({{{"pathPrefix", "/"}}}));
  // The text body is the same each time and only the base64 field varies: real bytes, an empty
  // string, or absent. The last two must not be treated alike.
  auto req = [](std::optional<std::string> b64) {
    net::WebRequest w;
    w.request = {"PUT", std::string(kBase) + "/up", {}, std::string("text body")};
    w.body_b64 = std::move(b64);
    return w;
  };
  // The explicit length 3 is needed because the data begins with a zero byte, where a plain C
  // string would end.
  net::http_request(client, req(util::b64_encode(std::string("\x00\x01\x02", 3))));
  net::http_request(client, req(std::string("")));
  net::http_request(client, req(std::nullopt));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(FakeService::body_of(reqs[0]), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(FakeService::body_of(reqs[1]), "");
  // An empty base64 string is still a body: it sends Content-Length 0 and suppresses the text.
  // Only nullopt falls back to "text body".
  EXPECT_EQ(reqs[1]["headers"][4], json::array({"Content-Length", "0"}));
  EXPECT_EQ(FakeService::body_of(reqs[2]), "text body");
}

TEST_F(ServiceTest, RelayBase64ErrorsComeBeforeTheUrlCheck) {
  net::WebRequest w;
  // The URL is bad as well, so the message reveals which check ran first. For http_request it is
  // the base64 check.
  w.request = {"POST", "http://evil.example/", {}, std::nullopt};
  w.body_b64 = "aGk";
  EXPECT_EQ(error_of([&] { net::http_request(client, w); }), "bad body base64: Invalid padding");
  // The multipart call works the other way round: with both a bad URL and bad base64, the URL is
  // reported. The part's data is reported once the URL is good.
  net::MultipartRequest m{"POST", "http://evil.example/", {}, {}, {{"f", "a", "text/plain", "!!"}}};
  EXPECT_EQ(error_of([&] { net::http_request_multipart(client, m); }),
            "refusing non-https url: http://evil.example/");
  m.url = std::string(kBase) + "/u";
  EXPECT_EQ(error_of([&] { net::http_request_multipart(client, m); }),
            "bad part base64: Invalid symbol 33, offset 0.");
  // The base64 is now valid, so the media type without a slash is the one thing left to fail.
  m.files = {{"f", "a", "not a type", "aGk="}};
  EXPECT_EQ(error_of([&] { net::http_request_multipart(client, m); }), "builder error");
  m.files = {};
  m.method = "";
  EXPECT_EQ(error_of([&] { net::http_request_multipart(client, m); }), "invalid HTTP method");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ServiceTest, MultipartWireOrderAndItsOwnContentType) {
  fake.set_routes(json::array({{{"path", "/api/upload"}, {"body", "{}"}}}));
  // Two caller Content-Type headers in different spellings are given. Either one would lack the
  // boundary, and the receiver could not split the body.
  net::MultipartRequest m{"POST",
                          std::string(kBase) + "/api/upload",
                          {{"X-Csrf", "t"}, {"content-TYPE", "text/plain"}, {"Content-Type", "application/json"}},
                          {{"meta", "{\"v\":1}"}, {"name", "doc"}},
                          {{"blob", "a.bin", "application/octet-stream", util::b64_encode(std::string("\x00\xff", 2))},
                           {"thumb", "t.png", "image/png", "aGk="}}};
  auto r = net::http_request_multipart(client, m);
  EXPECT_EQ(r.status, 200);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string content_type;
  int content_types = 0;
  // Looks for both spellings, so a caller's header that slipped through would raise the count
  // above 1.
  for (const auto& h : reqs[0]["headers"])
    if (h[0].get<std::string>() == "Content-Type" || h[0].get<std::string>() == "content-TYPE") {
      content_type = h[1];
      ++content_types;
    }
  EXPECT_EQ(content_types, 1);
  // rfind with position 0 tests whether the text starts with the prefix. It is an ASSERT because
  // the boundary is cut out right after that prefix.
  ASSERT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u) << content_type;
  std::string boundary = content_type.substr(std::string("multipart/form-data; boundary=").size());
  auto names = FakeService::header_names(reqs[0]);
  EXPECT_EQ(names.back(), "Sec-Fetch-Site");
  EXPECT_EQ(names[names.size() - 2], "X-Csrf");
  std::string body = FakeService::body_of(reqs[0]);
  std::string b = "--" + boundary;
  // The expected body is built from the boundary found in the header, which also proves that
  // header and body agree. Text fields come before files and carry no Content-Type. File data is
  // sent decoded, so aGk= appears as hi.
  EXPECT_EQ(body, b + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n{\"v\":1}\r\n" + b +
                      "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\ndoc\r\n" + b +
                      "\r\nContent-Disposition: form-data; name=\"blob\"; filename=\"a.bin\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n" + std::string("\x00\xff", 2) + "\r\n" + b +
                      "\r\nContent-Disposition: form-data; name=\"thumb\"; filename=\"t.png\"\r\n"
                      "Content-Type: image/png\r\n\r\nhi\r\n" + b + "--\r\n");
}

TEST_F(ServiceTest, EmptyMultipartForm) {
  fake.set_routes(json::array({{{"path", "/api/upload"}}}));
  net::http_request_multipart(client, {"POST", std::string(kBase) + "/api/upload", {}, {}, {}});
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = FakeService::body_of(reqs[0]);
  EXPECT_EQ(body.substr(0, 2), "--");
  // With no parts the body is just the closing delimiter, which ends in two dashes and a line
  // break, 4 bytes.
  EXPECT_EQ(body.substr(body.size() - 4), "--\r\n");
  EXPECT_EQ(body.find("Content-Disposition"), std::string::npos);
}

TEST_F(ServiceTest, UpdateManifest) {
  // The four routes share one path and each serves once, so successive calls get them in this
  // order. The expectations below must keep the same order.
  fake.set_routes(json::array({{{"path", "/desktop-version.json"}, {"bodyB64", util::b64_encode(std::string("not json \xff"))}, {"times", 1}},
                               {{"path", "/desktop-version.json"}, {"status", 204}, {"times", 1}},
                               {{"path", "/desktop-version.json"}, {"status", 301}, {"times", 1},
                                {"headers", json::array({json::array({"Location", "/elsewhere"})})}},
                               {{"path", "/desktop-version.json"}, {"status", 404}, {"times", 1}}}));
  // The text is returned without being parsed, so checking that it is JSON is up to the caller. A
  // 204 counts as success with empty text, while 301 and 404 throw.
  EXPECT_EQ(net::fetch_update_manifest(client), "not json \xef\xbf\xbd");
  EXPECT_EQ(net::fetch_update_manifest(client), "");
  EXPECT_EQ(error_of([&] { net::fetch_update_manifest(client); }), "manifest fetch failed: 301 Moved Permanently");
  EXPECT_EQ(error_of([&] { net::fetch_update_manifest(client); }), "manifest fetch failed: 404 Not Found");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);  // the redirect target was never asked for
  EXPECT_EQ(reqs[0]["headers"][0], json::array({"Host", "www.quorvelle.com"}));
  // Unlike do_request, this call adds no Sec-Fetch-Site.
  EXPECT_EQ(FakeService::header_names(reqs[0]),
            (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}));
}

TEST_F(ServiceTest, GetJsonOnlyFor200AndJson) {
  // The first three routes serve once each, and the last has no limit. Each get_json call on this
  // path therefore meets the next case.
  fake.set_routes(json::array({{{"path", "/api/shares/keys"}, {"body", "{\"keys\":[]}"}, {"times", 1}},
                               {{"path", "/api/shares/keys"}, {"status", 201}, {"body", "{}"}, {"times", 1}},
                               {{"path", "/api/shares/keys"}, {"body", "{\"a\":1e400}"}, {"times", 1}},
                               {{"path", "/api/shares/keys"}, {"body", "not json"}}}));
  std::string url = std::string(kBase) + "/api/shares/keys";
  EXPECT_EQ(net::get_json(client, url), json::parse("{\"keys\":[]}"));
  // A 201 gives no value even though its body is valid JSON.
  EXPECT_EQ(net::get_json(client, url), std::nullopt);
  EXPECT_EQ(net::get_json(client, url), std::nullopt);  // a number past a double's range
  EXPECT_EQ(net::get_json(client, url), std::nullopt);
  // A refused host also gives nullopt instead of throwing, so the caller can't tell it from a bad
  // answer.
  EXPECT_EQ(net::get_json(client, "https://evil.example/api/shares/keys"), std::nullopt);
  EXPECT_EQ(net::get_json(client, std::string(kBase) + "/api/keys/" + net::path_segment("a/b") + "/public"),
            std::nullopt);
  // The slash inside the id arrives as %2F, so the id remains one path segment between keys and
  // public.
  EXPECT_EQ(fake.requests().back()["path"], "/api/keys/a%2Fb/public");
}

TEST_F(ServiceTest, ConnectionsAreReused) {
  fake.set_routes(json::array({{{"pathPrefix", "/"}, {"body", "x"}}}));
  for (int i = 0; i < 3; ++i) get("/api/" + std::to_string(i));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The same client port on successive requests means they shared one TCP connection. A new
  // connection would normally come from another port.
  EXPECT_EQ(reqs[0]["peerPort"], reqs[1]["peerPort"]);
  EXPECT_EQ(reqs[1]["peerPort"], reqs[2]["peerPort"]);
}

}  // namespace
