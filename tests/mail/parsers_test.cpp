/*
 * Feeds scripted server bytes to the IMAP, POP3 and SMTP parsers, the mail header reader, the
 * server name check and the stream time limits, then compares the results field by field. IMAP
 * input goes in as whole strings, while POP3 and SMTP scripts are wrapped in a LineReader that
 * keeps its position, so successive reads on one reader must follow the order of the script. Only
 * the last test uses a real socket, because a time limit needs a peer that stays silent. Failures
 * are expected as util::Error and told apart by kind or by outer text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "imapsync/client.h"
#include "imapsync/response.h"
#include "mailstream/limits.h"
#include "mailstream/line_reader.h"
#include "mailstream/tls.h"
#include "pop/headers.h"
#include "pop/pop.h"
#include "smtp/smtp.h"
#include "support/error_of.h"
#include "util/error.h"

namespace {

using imapsync::Response;
using imapsync::Value;

// The span borrows the string's storage. A temporary argument lives until the end of the full
// expression, so passing the result straight into a call works, but storing it would leave it
// dangling.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ImapResponse, StatusDataAndContinuation) {
  auto g = imapsync::parse_response("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] Dovecot ready.\r\n");
  EXPECT_EQ(g.kind, Response::Kind::Untagged);
  EXPECT_EQ(g.status, "OK");
  // The bracketed code splits into three values: CAPABILITY, IMAP4rev1 and AUTH=PLAIN. The
  // lower-case argument on the next check shows that is_atom ignores case.
  ASSERT_EQ(g.code.size(), 3u);
  EXPECT_TRUE(g.code[0].is_atom("capability"));
  EXPECT_EQ(g.code[2].text, "AUTH=PLAIN");
  EXPECT_EQ(g.text, "Dovecot ready.");

  auto t = imapsync::parse_response("A0002 no [AUTHENTICATIONFAILED] Authentication failed.\r\n");
  EXPECT_EQ(t.kind, Response::Kind::Tagged);
  EXPECT_EQ(t.tag, "A0002");
  // The status is folded to upper case for comparison, while line keeps the server's own spelling,
  // without the tag and the line ending.
  EXPECT_EQ(t.status, "NO");
  EXPECT_EQ(t.line, "no [AUTHENTICATIONFAILED] Authentication failed.");

  // A bare LF also ends a response, and an unbalanced parenthesis in the free text is not taken
  // for a list.
  auto bye = imapsync::parse_response("* BYE going away (really\n");
  EXPECT_EQ(bye.status, "BYE");
  EXPECT_EQ(bye.text, "going away (really");

  auto perm = imapsync::parse_response("* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Flags permitted.\r\n");
  ASSERT_EQ(perm.code.size(), 2u);
  ASSERT_EQ(perm.code[1].kind, Value::Kind::List);
  EXPECT_EQ(perm.code[1].items[2].text, "\\*");

  auto list = imapsync::parse_response("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"Items\\\"\"\r\n");
  ASSERT_EQ(list.data.size(), 4u);
  EXPECT_TRUE(list.data[0].is_atom("LIST"));
  EXPECT_EQ(list.data[1].items[1].text, "\\Sent");
  EXPECT_EQ(list.data[2].kind, Value::Kind::String);
  EXPECT_EQ(list.data[3].text, "Sent \"Items\"");

  // The literal's count covers "From: a" (7 bytes) plus two CRLF pairs (4), so {11} carries the
  // parser past line ends that belong to the data.
  auto fetch = imapsync::parse_response(
      "* 12 FETCH (UID 7 FLAGS () BODY[HEADER.FIELDS (FROM SUBJECT)]<0> {11}\r\nFrom: a\r\n\r\n ENVELOPE NIL)\r\n");
  ASSERT_EQ(fetch.data.size(), 3u);
  EXPECT_EQ(fetch.data[0].number(), 12u);
  const auto& items = fetch.data[2].items;
  // Names and values lie flat in one list, four pairs making eight items. The section with its
  // inner parentheses and <0> suffix stays a single atom at index 4, so its literal is at index 5.
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[1].number(), 7u);
  EXPECT_EQ(items[3].kind, Value::Kind::List);
  EXPECT_EQ(items[4].text, "BODY[HEADER.FIELDS (FROM SUBJECT)]<0>");
  EXPECT_EQ(items[5].text, "From: a\r\n\r\n");
  EXPECT_EQ(items[7].kind, Value::Kind::Nil);

  auto cont = imapsync::parse_response("+ Ready for literal data\r\n");
  EXPECT_EQ(cont.kind, Response::Kind::Continuation);
  EXPECT_EQ(cont.text, "Ready for literal data");
}

TEST(ImapResponse, FramingFindsTheEndAcrossLiterals) {
  // The five literal bytes are a, CR, LF, } and CR. A framer that stopped at the first CRLF, or
  // took the brace for a new literal, would cut this response short.
  const std::string two = "* 1 FETCH (BODY[] {5}\r\na\r\n}\r)\r\nA1 OK done\r\n";
  auto first = imapsync::frame(bytes(two));
  ASSERT_TRUE(first);
  EXPECT_EQ(two.substr(0, *first), "* 1 FETCH (BODY[] {5}\r\na\r\n}\r)\r\n");
  EXPECT_EQ(imapsync::parse_response(bytes(two.substr(0, *first))).data[2].items[1].text, "a\r\n}\r");

  // Fed a byte at a time, the framer answers only at the end.
  imapsync::Framer f;
  // Each call gets the whole buffer so far, not just the new byte. The loop stops at the first
  // answer, so one given too early shows up as a different length below.
  std::string buf;
  std::optional<std::size_t> got;
  for (char c : two) {
    buf += c;
    got = f.next(bytes(buf));
    if (got) break;
  }
  EXPECT_EQ(got, first);
  // Two of five literal bytes have arrived: that is incomplete input, which gives an empty result
  // and not an error. An absurd literal size throws at once instead of waiting for more.
  EXPECT_FALSE(imapsync::frame(bytes("* 1 FETCH (BODY[] {5}\r\nab")));
  EXPECT_FALSE(imapsync::frame(bytes("* OK no end yet")));
  EXPECT_THROW(imapsync::frame(bytes("* 1 FETCH {99999999999}\r\n")), util::Error);
}

TEST(ImapResponse, MalformedInputFailsCleanly) {
  // Among these are an empty line, a plus sign inside a tag, a tagged BYE, lists, strings and
  // codes that never close, and a literal that promises 9 bytes when only 4 follow.
  for (const char* bad : {"", "\r\n", "A1\r\n", "A1 FOO bar\r\n", "A+1 OK x\r\n", "* LIST (\\X \"/\" x\r\n",
                          "* LIST \"open\r\n", "* 1 FETCH (BODY[ {3}\r\n", "* OK [CODE\r\n", "* X {9}\r\nab\r\n",
                          "A1 BYE x\r\n", "* LIST ) x\r\n"}) {
    EXPECT_THROW(imapsync::parse_response(std::string(bad)), util::Error) << bad;
  }
  std::string deep(200, '(');
  EXPECT_THROW(imapsync::parse_response("* X " + deep + "\r\n"), util::Error);
}

// Callers tell these failures apart by their kind: a reply that does not parse, one past
// a bound, a time limit. The kind stays through the context added on the way out.
TEST(ImapResponse, FailuresCarryTheirKind) {
  // Wrapping fn in with_context adds an outer layer, so the kind read here has survived it.
  // Returning Other when nothing is thrown makes a missing error fail every case that wants a
  // different kind.
  const auto kind_of = [](const std::function<void()>& fn) {
    try {
      util::with_context("outer", fn);
    } catch (const util::Error& e) {
      return e.kind();
    }
    return util::ErrorKind::Other;
  };
  const struct {
    std::function<void()> fn;
    util::ErrorKind kind;
  } cases[] = {
      {[] { imapsync::frame(bytes("* 1 FETCH {99999999999}\r\n")); }, util::ErrorKind::TooLarge},
      {[] { imapsync::parse_response(std::string("* X {99999999999}\r\n")); }, util::ErrorKind::TooLarge},
      {[] { imapsync::parse_response(std::string("A1 FOO bar\r\n")); }, util::ErrorKind::Unparsable},
      {[] { throw mailstream::timed_out("read", std::chrono::seconds(5)); }, util::ErrorKind::TimedOut},
      {[] { throw util::Error("other"); }, util::ErrorKind::Other},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(kind_of(cases[i].fn), cases[i].kind) << i;
}

TEST(ImapCommand, ArgumentsQuotedOrLiteral) {
  EXPECT_EQ(imapsync::quoted(R"(pa"ss\word)"), R"("pa\"ss\\word")");
  EXPECT_TRUE(imapsync::quotable("plain ascii"));
  EXPECT_FALSE(imapsync::quotable("caf\xC3\xA9"));
  EXPECT_FALSE(imapsync::quotable("a\nb"));

  imapsync::Command c("LOGIN");
  c.string("user").string("pässword").atom("X");
  auto& p = c.pieces();
  ASSERT_EQ(p.size(), 3u);
  // A non-ASCII argument can't be quoted, so it becomes a literal and splits the command into
  // pieces. The count is in bytes: ä takes two in UTF-8, which makes 9 for eight characters.
  EXPECT_EQ(p[0].bytes.view(), "LOGIN \"user\" {9}");
  EXPECT_TRUE(p[1].literal);
  EXPECT_EQ(p[1].bytes.view(), "pässword");
  EXPECT_EQ(p[2].bytes.view(), " X");
}

TEST(PopLines, StatusMultilineAndListing) {
  auto r = mailstream::LineReader::over_bytes(
      "+OK 2 messages\r\n1 aaa\r\n+2 bbb extra\r\n\r\n3\r\nx ccc\r\n.\r\n-ERR [AUTH] no\r\n");
  // Consumes the +OK line first; read_multiline then takes everything up to the lone dot, which
  // leaves -ERR for the last read_status.
  pop::read_status(r);
  auto lines = pop::read_multiline(r);
  // The empty line counts as data, so five lines come back. Only two parse as entries: "+2" reads
  // as 2 and the trailing word is dropped, while "", "3" and "x ccc" are skipped.
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> uids;
  for (const auto& l : lines)
    if (auto e = pop::parse_uidl_line(l)) uids.push_back(std::to_string(e->number) + "=" + e->uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"1=aaa", "2=bbb"}));
  try {
    pop::read_status(r);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "POP3 error: -ERR [AUTH] no");
  }
  auto closed = mailstream::LineReader::over_bytes("");
  EXPECT_THROW(pop::read_status(closed), util::Error);

  // A leading dot is removed from stuffed lines, so ".." gives "." and ".a" gives "a". Extra CRs
  // before the LF vanish, and "after" stays unread behind the terminator.
  auto m = mailstream::LineReader::over_bytes("..\r\n.a\r\nb\r\r\n.\r\nafter\r\n");
  EXPECT_EQ(pop::read_multiline_bytes(m), ".\r\na\r\nb\r\n");
  // When input ends without the dot, what came so far is returned, and the unfinished last line is
  // given a CRLF.
  auto cut = mailstream::LineReader::over_bytes("line one\r\nline");
  EXPECT_EQ(pop::read_multiline_bytes(cut), "line one\r\nline\r\n");

  // The cap counts the CRLF of each line but not the terminator: 6 + 4 bytes is exactly 10 and
  // passes, while one more letter makes 11 and throws.
  auto exact = mailstream::LineReader::over_bytes("abcd\r\nef\r\n.\r\n");
  EXPECT_EQ(pop::read_multiline_bytes_capped(exact, 10).size(), 10u);
  auto over = mailstream::LineReader::over_bytes("abcd\r\nefg\r\n.\r\n");
  try {
    pop::read_multiline_bytes_capped(over, 10);
    FAIL();
  } catch (const util::Error& e) {
    EXPECT_EQ(e.outer(), "RETR response exceeds 10 bytes");
  }
}

TEST(PopLines, LongMessageLinesAreBoundOnlyByTheCap) {
  const std::string long_line(3 << 20, 'x');  // longer than a reply line may be
  auto r = mailstream::LineReader::over_bytes(long_line + "\r\n.\r\n");
  bool ended = false;
  EXPECT_EQ(pop::read_multiline_bytes_capped(r, pop::kRetrieveCap, &ended).size(), long_line.size() + 2);
  EXPECT_TRUE(ended);
  auto capped = mailstream::LineReader::over_bytes(long_line + "\r\n.\r\n");
  EXPECT_EQ(error_of([&] { pop::read_multiline_bytes_capped(capped, 1 << 20); }), "RETR response exceeds 1048576 bytes");
  auto reply = mailstream::LineReader::over_bytes(long_line + "\r\n");
  // Status replies keep the reader's own line limit, so the same 3 MiB line that passes as message
  // data is refused here.
  EXPECT_EQ(error_of([&] { pop::read_status(reply); }), "server line too long");
  auto cut = mailstream::LineReader::over_bytes("a\r\nb");
  // The flag still holds true from the first call, so the check below proves that a read cut off
  // before the dot writes false.
  pop::read_multiline_bytes_capped(cut, 100, &ended);
  EXPECT_FALSE(ended);
}

TEST(PopHeaders, ListColumnsFromTheRawMessage) {
  struct Case {
    const char* what;
    std::string raw;
    // Filled by position in the cases: sender name, sender address, To, Cc, subject, date.
    // Reordering the record's fields would shift the expected values.
    pop::HeaderRecord want;
  };
  using mime::Addr;
  // The first case shows most rules at once: only the first From address is kept, the Team group
  // is flattened into its members, an empty quoted name counts as none, and +0200 becomes +02:00.
  // A zero offset is written as Z, and an unreadable date gives an empty string. Literals such as
  // "\x9F" "e" are split because the hex escape would otherwise swallow the e. The junk case
  // passes its length, 8, since the leading NUL would end a plain C string.
  const Case cases[] = {
      {"full",
       "From: =?UTF-8?Q?J=C3=BCrgen?= <j@example.org>, second@example.org\r\n"
       "To: Ann <ann@example.org>, Team: bob@example.org, \"\" <carl@example.org>;\r\n"
       "Cc: dora@example.org\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?= again\r\n"
       "Date: Wed, 1 May 2024 09:30:05 +0200\r\n\r\nbody\r\n",
       {"J\xC3\xBCrgen", "j@example.org",
        {Addr{"ann@example.org", "Ann"}, Addr{"bob@example.org", std::nullopt}, Addr{"carl@example.org", std::nullopt}},
        {Addr{"dora@example.org", std::nullopt}}, "Gr\xC3\xBC\xC3\x9F" "e again", "2024-05-01T09:30:05+02:00"}},
      {"utc",
       "From: x@example.org\r\nDate: Thu, 29 Feb 2024 23:59:59 +0000\r\n\r\n",
       {std::nullopt, "x@example.org", {}, {}, "", "2024-02-29T23:59:59Z"}},
      {"negative zone", "Date: Sun, 7 Jan 2001 01:02:03 -0330\r\n\r\n",
       {std::nullopt, "", {}, {}, "", "2001-01-07T01:02:03-03:30"}},
      {"no headers of note", "Subject:\r\nDate: not a date\r\nTo: undisclosed-recipients:;\r\n\r\nx\r\n",
       {std::nullopt, "", {}, {}, "", ""}},
      {"raw 8-bit header text is UTF-8", "From: J\xC3\xBCrgen <j@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\n\r\n",
       {"J\xC3\xBCrgen", "j@example.org", {}, {}, "Gr\xC3\xBC\xC3\x9F" "e", ""}},
      // Bytes that are not UTF-8 become U+FFFD each, wherever they stand; valid UTF-8 and
      // encoded words beside them read as ever.
      {"raw bytes that are not UTF-8",
       "From: J\xFCrgen <j@example.org>\r\nTo: \"B\xE9\" <b@example.org>, \"\xC3\xA9\xFF\" <c@example.org>\r\n"
       "Cc: <d\xFF@example.org>\r\nSubject: caf\xE9 ok \xC3\r\n\r\n",
       {"J\uFFFDrgen", "j@example.org",
        {Addr{"b@example.org", "B\uFFFD"}, Addr{"c@example.org", "\u00E9\uFFFD"}},
        {Addr{"d\uFFFD@example.org", std::nullopt}}, "caf\uFFFD ok \uFFFD", ""}},
      {"an encoded word beside raw bytes", "Subject: =?UTF-8?Q?caf=C3=A9?= \xE9t\xE9\r\n\r\n",
       {std::nullopt, "", {}, {}, "caf\u00E9 \uFFFDt\uFFFD", ""}},
      {"bare LF", "From: Ann <ann@example.org>\nSubject: lf\n\nbody\n",
       {"Ann", "ann@example.org", {}, {}, "lf", ""}},
      {"not a message", std::string("\0\xff\x01 junk", 8), {std::nullopt, "", {}, {}, "", ""}},
      {"empty", "", {std::nullopt, "", {}, {}, "", ""}},
  };
  // Turns a list into one string so that a mismatch prints readably. The "(none)" mark keeps a
  // missing name distinct from an empty one.
  auto show = [](const std::vector<Addr>& v) {
    std::string out;
    for (const auto& a : v) out += a.email + "=" + a.name.value_or("(none)") + ";";
    return out;
  };
  for (const auto& c : cases) {
    const auto got = pop::parse_headers(c.raw);
    EXPECT_EQ(got.from_name, c.want.from_name) << c.what;
    EXPECT_EQ(got.from_email, c.want.from_email) << c.what;
    EXPECT_EQ(show(got.to), show(c.want.to)) << c.what;
    EXPECT_EQ(show(got.cc), show(c.want.cc)) << c.what;
    EXPECT_EQ(got.subject, c.want.subject) << c.what;
    EXPECT_EQ(got.date, c.want.date) << c.what;
  }
}

TEST(SmtpReplies, MultilineAndMalformed) {
  // A hyphen after the code means more lines follow and a space ends the reply, so the first read
  // takes three lines and leaves 535 for the second.
  auto r = mailstream::LineReader::over_bytes("250-localhost\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n535 5.7.8 no\r\n");
  auto ehlo = smtp::read_reply(r);
  EXPECT_EQ(ehlo.code, 250);
  EXPECT_EQ(ehlo.lines, (std::vector<std::string>{"localhost", "AUTH PLAIN LOGIN", "STARTTLS"}));
  EXPECT_EQ(smtp::read_reply(r).text(), "535 5.7.8 no");
  // In turn: closed input, a two-digit code, a code that changes within one reply, letters for a
  // code, and a wrong separator after it.
  for (const char* bad : {"", "25\r\n", "250-a\r\n251 b\r\n", "abc x\r\n", "250x\r\n"}) {
    auto b = mailstream::LineReader::over_bytes(bad);
    EXPECT_THROW(smtp::read_reply(b), util::Error) << bad;
  }
}

TEST(MailStream, ServerNames) {
  struct Case {
    const char* host;
    bool pinned;
    const char* name;  // nullptr: refused
    bool ip;
  };
  // An invalid host is refused unless the certificate is pinned, in which case the placeholder
  // pinned.invalid stands in. A trailing dot is kept as given, and IP addresses are flagged.
  const Case cases[] = {
      {"imap.example.org", false, "imap.example.org", false}, {"mail-1.example.org.", false, "mail-1.example.org.", false},
      {"127.0.0.1", false, "127.0.0.1", true},                {"::1", false, "::1", true},
      {"bad host", false, nullptr, false},                    {"bad host", true, "pinned.invalid", false},
      {"", false, nullptr, false},                            {"-x.example.org", false, nullptr, false},
      {"1.2.3", false, nullptr, false},                       {"a..b", true, "pinned.invalid", false},
  };
  for (const auto& c : cases) {
    if (!c.name) {
      try {
        mailstream::server_name_for(c.host, c.pinned);
        // Records the failure without leaving the test, so the remaining hosts are still checked.
        ADD_FAILURE() << c.host;
      } catch (const util::Error& e) {
        EXPECT_EQ(e.outer(), std::string("invalid server name: ") + c.host);
      }
      continue;
    }
    auto n = mailstream::server_name_for(c.host, c.pinned);
    EXPECT_EQ(n.name, c.name) << c.host;
    EXPECT_EQ(n.is_ip, c.ip) << c.host;
  }
}

// A silent peer: the earliest deadline of the nested steps ends the read and names itself.
TEST(MailStream, NestedLimitsNameTheEarliest) {
  // Scales the waits down, so 20 seconds pass in about 20 ms, while the messages still name the
  // unscaled limits.
  mailstream::set_time_scale(0.001);
  int fds[2];
  // The other end stays open and never writes, so a read blocks until its deadline instead of
  // seeing end of stream.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto s = mailstream::Stream::from_fd(fds[0]);
  auto read_silent = [&] {
    std::uint8_t b[8];
    return s.read_some(b);
  };
  auto outer_of = [](auto&& fn) {
    try {
      fn();
    } catch (const util::Error& e) {
      return e.outer();
    }
    return std::string();
  };
  // The inner step has the shorter limit, 20 seconds against 120, so it is the one named.
  EXPECT_EQ(outer_of([&] {
              mailstream::timed_for("data", std::chrono::seconds(120), [&] { return mailstream::timed("step", read_silent); });
            }),
            "step timed out after 20s");
  // Now the outer limit of 1 second comes first, and it is named although the read runs inside the
  // inner step.
  EXPECT_EQ(outer_of([&] {
              mailstream::timed_for("outer", std::chrono::seconds(1),
                                    [&] { return mailstream::timed_for("inner", std::chrono::seconds(120), read_silent); });
            }),
            "outer timed out after 1s");
  // Both limits were left by an exception, and neither may linger: a stale deadline would end the
  // final read below.
  EXPECT_EQ(mailstream::current_deadline(), std::nullopt);
  // Restored so that later tests don't run with shortened limits.
  mailstream::set_time_scale(1.0);
  ::close(fds[1]);
  // With the peer closed, the read returns 0 for end of stream, which also shows that the earlier
  // timeouts left the stream usable.
  EXPECT_EQ(read_silent(), 0u);
}

}  // namespace
