// Outgoing messages byte for byte: each form against a golden text, built under fixed
// seams (boundaries and Message-IDs from a counting random source, a fixed clock, a fixed
// time zone), and the rules every form keeps (line ends, safe header text, base64 lines,
// addresses).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "mime/decode.h"
#include "mime/words.h"
#include "smtp/outgoing.h"
#include "smtp/send.h"
#include "smtp/smtp.h"
#include "support/test_clock.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/random.h"
#include "util/strings.h"
#include "support/error_of.h"

namespace {

using smtp::OutgoingAttachment;
using namespace std::string_literals;

// 2003-07-01 08:52:37 UTC.
constexpr std::time_t kWhen = 1057049557;

// Random call n (from 1) fills its bytes with n: boundaries read 0101..., 0202...
class Seams : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    clock_ = std::make_unique<test_clock::Scope<>>(kWhen);
    restart();
  }
  void TearDown() override {
    util::set_random_source({});
    clock_.reset();
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The next random call is number 1 again.
  void restart() {
    auto n = std::make_shared<int>(0);
    util::set_random_source([n](void* out, std::size_t size) { std::memset(out, ++*n, size); });
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

 private:
  std::optional<std::string> old_tz_;
  std::unique_ptr<test_clock::Scope<>> clock_;
};

// The golden texts are written with LF; every line of the built message ends with CRLF.
std::string crlf(std::string_view text) { return smtp::canonical_crlf(text); }

// One attachment of `size` patterned bytes, or none for 0.
std::vector<OutgoingAttachment> patterned_attachments(std::size_t size) {
  if (size == 0) return {};
  std::vector<std::uint8_t> content(size);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return {OutgoingAttachment{"r.bin", "application/octet-stream", content}};
}

bool only_crlf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
  }
  return true;
}

TEST_F(Seams, PlainTextMessage) {
  const std::string m = smtp::build_plain("ann@example.org", {"bob@example.net"}, {}, "Hello", "Hi Bob,\nsee you.\n",
                                          std::nullopt, {});
  EXPECT_EQ(m, crlf(R"(From: ann@example.org
To: bob@example.net
Subject: Hello
Date: Tue, 01 Jul 2003 08:52:37 +0000
Message-ID: <010101010101010101010101@example.org>
MIME-Version: 1.0
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 7bit

Hi Bob,
see you.
)"));
}

TEST_F(Seams, PlainMessageWithHtmlAlternativeAndAttachments) {
  const std::string m = smtp::build_plain(
      "Ann Example <ann@example.org>", {"Bob <bob@example.net>", "\"Carol, C.\" <carol@example.net>"},
      {"dave@example.net"}, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln", "Gr\xC3\xBC\xC3\x9F" "e\nline with trailing blank \n",
      "<p>Hi</p>",
      {OutgoingAttachment{"r\xC3\xA9sum\xC3\xA9 1.txt", "text/plain", bytes("hello")},
       OutgoingAttachment{"da\"ta.bin", "not a type", {0, 1, 2}}});
  EXPECT_EQ(m, crlf(R"(From: Ann Example <ann@example.org>
To: Bob <bob@example.net>, "Carol, C." <carol@example.net>
Cc: dave@example.net
Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=
Date: Tue, 01 Jul 2003 08:52:37 +0000
Message-ID: <010101010101010101010101@example.org>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="030303030303030303030303"

--030303030303030303030303
Content-Type: multipart/alternative; boundary="020202020202020202020202"

--020202020202020202020202
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: quoted-printable

Gr=C3=BC=C3=9Fe
line with trailing blank=20
--020202020202020202020202
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: 7bit

<p>Hi</p>
--020202020202020202020202--
--030303030303030303030303
Content-Type: text/plain; name="=?utf-8?B?csOpc3Vtw6kgMS50eHQ=?="
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt

aGVsbG8=
--030303030303030303030303
Content-Type: application/octet-stream; name="da\"ta.bin"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="da\"ta.bin"

AAEC
--030303030303030303030303--
)"));
}

TEST_F(Seams, SignedMessage) {
  // The inner entity takes the first two boundaries, the signed form the next.
  const std::string inner = smtp::canonical_crlf(
      smtp::inner_text_part("Hello\n", std::string("<b>Hi</b>"), {OutgoingAttachment{"a.txt", "text/plain", bytes("abc")}}));
  const std::string m = smtp::build_pgp_mime_signed(
      "ann@example.org", {"bob@example.net", "x@example.net"}, {"carol@example.net"}, "Gr\xC3\xBC\xC3\x9F" "e \"quoted\"\n",
      inner, "-----BEGIN PGP SIGNATURE-----\r\n\r\nc2ln\r\n-----END PGP SIGNATURE-----\r\n");
  EXPECT_EQ(m, crlf(R"(From: ann@example.org
To: bob@example.net, x@example.net
Cc: carol@example.net
Subject: =?utf-8?B?R3LDvMOfZSAicXVvdGVkIg==?=
Date: Tue, 1 Jul 2003 10:52:37 +0200
Message-ID: <040404040404040404040404@example.org>
MIME-Version: 1.0
Content-Type: multipart/signed; micalg="pgp-sha512"; protocol="application/pgp-signature"; boundary="030303030303030303030303"

This is an OpenPGP/MIME signed message (RFC 3156).
--030303030303030303030303
Content-Type: multipart/mixed; boundary="020202020202020202020202"

--020202020202020202020202
Content-Type: multipart/alternative; boundary="010101010101010101010101"

--010101010101010101010101
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

Hello

--010101010101010101010101
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: 8bit

<b>Hi</b>
--010101010101010101010101--

--020202020202020202020202
Content-Type: text/plain; name="a.txt"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="a.txt"

YWJj
--020202020202020202020202--

--030303030303030303030303
Content-Type: application/pgp-signature; name="signature.asc"
Content-Description: OpenPGP digital signature
Content-Disposition: attachment; filename="signature.asc"

-----BEGIN PGP SIGNATURE-----

c2ln
-----END PGP SIGNATURE-----
--030303030303030303030303--
)"));
}

TEST_F(Seams, EncryptedMessage) {
  const std::string m = smtp::build_pgp_mime("ann@example.org", {}, {}, "Plain subject",
                                             "-----BEGIN PGP MESSAGE-----\r\n\r\neHl6\r\n-----END PGP MESSAGE-----");
  EXPECT_EQ(m, crlf(R"(From: ann@example.org
To: 
Subject: Plain subject
Date: Tue, 1 Jul 2003 10:52:37 +0200
Message-ID: <020202020202020202020202@example.org>
MIME-Version: 1.0
Content-Type: multipart/encrypted; protocol="application/pgp-encrypted"; boundary="010101010101010101010101"

This is an OpenPGP/MIME encrypted message (RFC 3156).
--010101010101010101010101
Content-Type: application/pgp-encrypted
Content-Description: PGP/MIME version identification

Version: 1
--010101010101010101010101
Content-Type: application/octet-stream; name="encrypted.asc"
Content-Description: OpenPGP encrypted message
Content-Disposition: inline; filename="encrypted.asc"

-----BEGIN PGP MESSAGE-----

eHl6
-----END PGP MESSAGE-----
--010101010101010101010101--
)"));
}

TEST_F(Seams, InnerEntityShapes) {
  // Text only: two header lines, an empty line and the body exactly as given.
  EXPECT_EQ(smtp::inner_text_part("a\nb", std::nullopt, {}),
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\na\nb");
  // The empty HTML is no HTML, in every form.
  EXPECT_EQ(smtp::inner_text_part("x", std::string(), {}), smtp::inner_text_part("x", std::nullopt, {}));
  restart();
  const auto plain_no_html = smtp::build_plain("a@b.c", {"d@e.f"}, {}, "s", "x", std::nullopt, {});
  restart();
  EXPECT_EQ(smtp::build_plain("a@b.c", {"d@e.f"}, {}, "s", "x", std::string(), {}), plain_no_html);

  // Safe names in both parameters; an empty attachment leaves an empty base64 block.
  restart();
  const auto inner = smtp::inner_text_part(
      "x", std::nullopt, {OutgoingAttachment{"a\"b\\c\r\n.txt", "text/pl\"ain", {}}});
  EXPECT_EQ(inner, crlf(R"(Content-Type: multipart/mixed; boundary="010101010101010101010101"

--010101010101010101010101
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

x
--010101010101010101010101
Content-Type: text/plain; name="abc.txt"
Content-Transfer-Encoding: base64
Content-Disposition: attachment; filename="abc.txt"


--010101010101010101010101--
)"));
  // A non-ASCII file name goes out in encoded words, in both parameters.
  const auto named = smtp::inner_text_part("x", std::nullopt, {OutgoingAttachment{"r\xC3\xA9sum\xC3\xA9 1.txt", "text/plain", {}}});
  EXPECT_NE(named.find("; name=\"=?utf-8?B?csOpc3Vtw6kgMS50eHQ=?=\"\r\n"), std::string::npos) << named;
  EXPECT_NE(named.find("; filename=\"=?utf-8?B?csOpc3Vtw6kgMS50eHQ=?=\"\r\n"), std::string::npos) << named;
}

TEST_F(Seams, CanonicalInnerEntityIsTheCanonicalCopy) {
  // Built canonical in one buffer, the signed entity is what canonical_crlf makes of the
  // plain one, whatever the texts' line ends and whether HTML and attachments are there.
  struct Case {
    const char* body;
    std::optional<std::string> html;
    std::size_t attached;  // bytes of one attachment; 0: none
  };
  const Case cases[] = {
      {"a\nb", std::nullopt, 0},
      {"a\r\nb\nc\rd\r", std::string("<p>x\ny</p>\n"), 0},
      {"\n\nlead\r\r\n", std::string("\r"), 58},
      {"end\r", std::nullopt, 57 * 3},
      {"", std::string("<b>\n</b>"), 57 * 40 + 2},
  };
  for (const auto& c : cases) {
    const std::vector<OutgoingAttachment> att = patterned_attachments(c.attached);
    restart();
    const std::string copied = smtp::canonical_crlf(smtp::inner_text_part(c.body, c.html, att));
    restart();
    const std::string built = smtp::canonical_inner_text_part(c.body, c.html, att);
    EXPECT_EQ(built, copied) << c.body;
    EXPECT_TRUE(only_crlf(built) || std::string_view(c.body).find('\r') != std::string_view::npos) << c.body;
  }
}

TEST_F(Seams, ArmourGoesInWithCrlfLineEnds) {
  // The signed and encrypted forms are in wire form as built: whatever the armour's line
  // ends, each form is what it makes of the armour with CRLF line ends (which the golden
  // texts above hold byte for byte), so the wire form changes nothing of it.
  for (const char* armour : {"-----BEGIN PGP MESSAGE-----\n\neHl6\n-----END PGP MESSAGE-----\n", "a\r\nb\nc",
                             "a\nb", "lone\r", "\n", "", "a\r\r\nb\n\r"}) {
    const std::string canon = smtp::canonical_crlf(armour);
    restart();
    const std::string enc = smtp::build_pgp_mime("a@b.c", {"c@d.e"}, {}, "s", armour);
    restart();
    EXPECT_EQ(enc, smtp::build_pgp_mime("a@b.c", {"c@d.e"}, {}, "s", canon)) << armour;
    EXPECT_EQ(smtp::wire_form(std::string(enc)), enc) << armour;
    restart();
    const std::string sig = smtp::build_pgp_mime_signed("a@b.c", {"c@d.e"}, {}, "s", "entity\r\n", armour);
    restart();
    EXPECT_EQ(sig, smtp::build_pgp_mime_signed("a@b.c", {"c@d.e"}, {}, "s", "entity\r\n", canon)) << armour;
    EXPECT_EQ(smtp::wire_form(std::string(sig)), sig) << armour;
  }
  // The encrypted form around packets is the form around their armour.
  for (std::size_t n : {std::size_t{1}, std::size_t{57}, std::size_t{5000}}) {
    const std::vector<std::uint8_t> packets(n, static_cast<std::uint8_t>(n));
    std::string armour;
    crypto::append_armoured_message(armour, packets);
    restart();
    const std::string built = smtp::build_encrypted_message("a@b.c", {"c@d.e"}, {"f@g.h"}, "s", packets);
    restart();
    EXPECT_EQ(built, smtp::build_pgp_mime("a@b.c", {"c@d.e"}, {"f@g.h"}, "s", armour)) << n;
  }
}

TEST_F(Seams, SignedMessageBuiltWholeIsTheSignedFormOfItsEntity) {
  // Built in one buffer around the entity, the signed message is build_pgp_mime_signed of
  // the canonical entity and its signature, and the signer is handed exactly that entity:
  // with and without HTML and attachments, and with heads and signatures larger than the
  // room kept for them.
  struct Case {
    std::optional<std::string> html;
    std::size_t attached;       // bytes of one attachment; 0: none
    std::size_t recipients;     // To entries
    std::size_t subject_bytes;  // of a non-ASCII subject
    std::size_t signature_lines;
  };
  const Case cases[] = {
      {std::nullopt, 0, 1, 2, 3},
      {std::string("<p>x\ny</p>"), 57 * 3 + 1, 2, 2, 3},
      {std::nullopt, 5000, 400, 2, 3},
      {std::string("<b>"), 100, 1, 3000, 3},
      {std::nullopt, 100, 1, 2, 400},
  };
  for (const auto& c : cases) {
    const std::vector<OutgoingAttachment> att = patterned_attachments(c.attached);
    std::vector<std::string> to;
    for (std::size_t i = 0; i < c.recipients; ++i) to.push_back("person" + std::to_string(i) + "@example.net");
    std::string subject;
    while (subject.size() < c.subject_bytes) subject += "\xC3\xA4";
    std::string armour = "-----BEGIN PGP SIGNATURE-----\n\n";
    for (std::size_t i = 0; i < c.signature_lines; ++i) armour += std::string(64, 'S') + "\n";
    armour += "-----END PGP SIGNATURE-----\n";
    const char* body = "Hi\nthere\r\n.\n";

    restart();
    const std::string entity = smtp::canonical_inner_text_part(body, c.html, att);
    const std::string expected = smtp::build_pgp_mime_signed("ann@example.org", to, {"cc@example.net"}, subject, entity, armour);
    restart();
    std::string handed;
    const std::string built = smtp::build_signed_message("ann@example.org", to, {"cc@example.net"}, subject, body, c.html, att,
                                                         [&](std::string_view e) {
                                                           handed = e;
                                                           return armour;
                                                         });
    EXPECT_EQ(handed, entity) << c.recipients;
    EXPECT_EQ(built, expected) << c.recipients;
    EXPECT_TRUE(only_crlf(built)) << c.recipients;
  }
}

TEST(Outgoing, SafeTextBase64LinesAndLineEnds) {
  EXPECT_EQ(smtp::safe_name("a\"b\\c\r\n.txt"), "abc.txt");
  EXPECT_EQ(smtp::safe_name("\x01 k\xC3\xB6ln"), "\x01 k\xC3\xB6ln");
  EXPECT_EQ(smtp::b64_wrap(std::string()), "");
  EXPECT_EQ(smtp::b64_wrap(std::string(57, 'x')).size(), 76u);
  const std::string two = smtp::b64_wrap(std::string(58, 'x'));
  EXPECT_EQ(two.find("\r\n"), 76u);
  EXPECT_EQ(two.size(), 76u + 2 + 4);
  EXPECT_EQ(smtp::canonical_crlf("a\r\nb\nc\rd\r\n"), "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(smtp::wire_form("a\nb"), "a\r\nb\r\n");
  EXPECT_EQ(smtp::wire_form("a\r\n"), "a\r\n");
  // Encoded in place, the lines are the flat encoding cut every 76 characters, for every
  // remainder and around the line boundary.
  for (std::size_t n = 0; n <= 4 * 57 + 3; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + n);
    const std::string flat = util::b64_encode(bytes);
    std::string lines;
    for (std::size_t i = 0; i < flat.size(); i += 76) lines += (i ? "\r\n" : "") + flat.substr(i, 76);
    EXPECT_EQ(smtp::b64_wrap(bytes), lines) << n;
    EXPECT_EQ(smtp::wrapped_b64_size(n), lines.size()) << n;
  }
  // A text handed over whole comes out as its copy does, canonical or not.
  for (const char* t : {"", "a", "\n", "\r", "a\r\r\nb", "\r\n\n", "x\ry\r\n", "a\nb\r\nc\n", "end\r"}) {
    EXPECT_EQ(smtp::canonical_crlf(std::string(t)), smtp::canonical_crlf(std::string_view(t))) << t;
    EXPECT_EQ(smtp::wire_form(std::string(t)), smtp::wire_form(std::string_view(t))) << t;
  }
  EXPECT_EQ(smtp::canonical_crlf("a\r\r\nb\n\r"), "a\r\r\nb\r\n\r");
  // Long texts of CRLF lines with one bare LF at either side of the places where a long
  // text is read in blocks (and none at all).
  std::string lines;
  while (lines.size() < 300) lines += "0123456789abcdef\r\n";
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{62}, std::size_t{63}, std::size_t{64},
                         std::size_t{65}, std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{299}}) {
    std::string t = lines;
    t[at] = '\n';
    if (at > 0 && t[at - 1] == '\r') t[at - 1] = 'x';
    EXPECT_EQ(smtp::canonical_crlf(std::string(t)), smtp::canonical_crlf(std::string_view(t))) << at;
    EXPECT_EQ(smtp::wire_form(std::string(t)), smtp::wire_form(std::string_view(t))) << at;
    EXPECT_NE(smtp::canonical_crlf(std::string(t)), t) << at;
  }
  EXPECT_EQ(smtp::canonical_crlf(std::string(lines)), lines);
}

TEST(Outgoing, DataSectionIsDotStuffedInPiecesAtLineEnds) {
  // Against the section written a byte at a time: the same bytes in the same pieces, for
  // dots at line starts, a last line without a line end, and pieces around 64 KiB (a
  // dot line just after a piece ends, a line longer than a piece, the text ending there).
  auto by_byte = [](std::string_view wire) {
    std::vector<std::string> pieces(1);
    bool line_start = true;
    for (char ch : wire) {
      if (line_start && ch == '.') pieces.back() += '.';
      pieces.back() += ch;
      line_start = ch == '\n';
      if (pieces.back().size() >= 65536 && line_start) pieces.emplace_back();
    }
    if (!line_start) pieces.back() += "\r\n";
    pieces.back() += ".\r\n";
    return pieces;
  };
  std::string lines;
  while (lines.size() < 65536 - 78) lines += std::string(76, 'Q') + "\r\n";
  std::string exact = lines;
  exact.resize(65536 - 2, 'x');
  exact += "\r\n";
  const std::string texts[] = {"", "a", ".", "\n.", "a\r\n.b\r\n", ".\r\n..\r\n", "no end", "x\r\n.",
                               lines + ".dot\r\n" + lines + lines + "tail", lines + std::string(70000, 'L') + "\r\n.\r\n",
                               exact, exact + ".next\r\n"};
  for (const auto& t : texts) {
    std::vector<std::string> pieces;
    std::vector<bool> lasts;
    smtp::data_section(t, [&](std::string_view piece, bool last) {
      pieces.emplace_back(piece);
      lasts.push_back(last);
    });
    EXPECT_EQ(pieces, by_byte(t)) << t.size();
    std::vector<bool> only_the_last(pieces.size(), false);
    only_the_last.back() = true;
    EXPECT_EQ(lasts, only_the_last) << t.size();
  }
  EXPECT_FALSE(smtp::has_eight_bit(""));
  EXPECT_FALSE(smtp::has_eight_bit(std::string(100, '\x7f')));
  for (std::size_t at = 0; at < 20; ++at) {
    std::string t(20, 'a');
    t[at] = '\x80';
    EXPECT_TRUE(smtp::has_eight_bit(t)) << at;
  }
}

TEST(Outgoing, DatesInLocalTimeAndUtc) {
  const auto t = std::chrono::system_clock::from_time_t(kWhen);
  const char* old = std::getenv("TZ");
  const std::string keep = old ? old : "";
  setenv("TZ", "America/St_Johns", 1);  // -0230 in summer
  tzset();
  EXPECT_EQ(smtp::date_local(t), "Tue, 1 Jul 2003 06:22:37 -0230");
  EXPECT_EQ(smtp::date_utc(t), "Tue, 01 Jul 2003 08:52:37 +0000");
  if (old) {
    setenv("TZ", keep.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(Outgoing, HeaderTextIsEncodedInShortWords) {
  EXPECT_EQ(smtp::header_text("plain ascii", 9), "plain ascii");
  EXPECT_EQ(smtp::header_text("looks =?like?= a word", 9), "=?utf-8?B?bG9va3MgPT9saWtlPz0gYSB3b3Jk?=");
  // A long subject of two-byte letters: several words, no letter split, no line over 78.
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "\xC3\xA4";
  const std::string enc = "Subject: " + smtp::header_text(long_text, 9);
  std::string decoded;
  std::size_t start = 0;
  while (start < enc.size()) {
    std::size_t end = enc.find("\r\n", start);
    if (end == std::string::npos) end = enc.size();
    const std::string line = enc.substr(start, end - start);
    EXPECT_LE(line.size(), 78u) << line;
    const auto b = line.find("=?utf-8?B?");
    ASSERT_NE(b, std::string::npos);
    ASSERT_TRUE(line.ends_with("?="));
    EXPECT_LE(line.size() - b, 75u);
    const std::string chunk = util::b64_decode_string(line.substr(b + 10, line.size() - b - 12));
    EXPECT_EQ(chunk.size() % 2, 0u);  // whole letters only
    decoded += chunk;
    start = end + 2;
  }
  EXPECT_EQ(decoded, long_text);
}

TEST(Outgoing, Addresses) {
  struct Case {
    const char* text;
    const char* name;     // nullptr: no display name; "" in `reason` rows unused
    const char* address;  // nullptr: refused
    const char* reason;
  };
  const Case cases[] = {
      {"ann@example.org", nullptr, "ann@example.org", ""},
      {"  Ann <ann@example.org> ", "Ann", "ann@example.org", ""},
      {"\"Doe, Ann\" <ann@example.org>", "Doe, Ann", "ann@example.org", ""},
      {"<ann@example.org>", nullptr, "ann@example.org", ""},
      {"\"odd local\"@example.org", nullptr, "\"odd local\"@example.org", ""},
      {"a@[127.0.0.1]", nullptr, "a@[127.0.0.1]", ""},
      {"", nullptr, nullptr, "empty address"},
      {"ann", nullptr, nullptr, "missing '@'"},
      {"@example.org", nullptr, nullptr, "empty local part"},
      {"a..b@example.org", nullptr, nullptr, "invalid local part"},
      {"a b@example.org", nullptr, nullptr, "invalid local part"},
      {"a@", nullptr, nullptr, "empty domain"},
      {"a@-x.org", nullptr, nullptr, "invalid domain"},
      {"a@x..org", nullptr, nullptr, "invalid domain"},
      {"j\xC3\xB6rg@example.org", nullptr, nullptr, "only printable ASCII is accepted in an address"},
      {"Ann <ann@example.org", nullptr, nullptr, "invalid local part"},
      {"\"Ann <ann@example.org>", nullptr, nullptr, "unbalanced quotes in display name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.address) {
      EXPECT_EQ(error_of([&] { smtp::parse_mailbox(c.text); }), c.reason);
      continue;
    }
    const auto m = smtp::parse_mailbox(c.text);
    EXPECT_EQ(m.address, c.address);
    EXPECT_EQ(m.name ? *m.name : std::string("(none)"), c.name ? c.name : "(none)");
  }
  // The envelope takes bare addresses only, in To, Cc and Bcc alike.
  EXPECT_EQ(error_of([] { smtp::check_envelope("a@b.c", {}, {"c@d.e"}, {}); }), "add at least one recipient");
  EXPECT_EQ(error_of([] { smtp::check_envelope("Me <a@b.c>", {"c@d.e"}, {}, {}); }),
            "invalid From 'Me <a@b.c>': invalid local part");
  EXPECT_EQ(error_of([] { smtp::check_envelope("a@b.c", {"c@d.e"}, {"Bob <b@d.e>"}, {}); }),
            "invalid recipient 'Bob <b@d.e>': invalid local part");
  EXPECT_EQ(error_of([] { smtp::check_envelope("a@b.c", {"c@d.e"}, {}, {"x"}); }), "invalid recipient 'x': missing '@'");
  const auto e = smtp::check_envelope("a@b.c", {"c@d.e", "c@d.e"}, {"f@g.h"}, {"hidden@g.h"});
  EXPECT_EQ(e.recipients, (std::vector<std::string>{"c@d.e", "c@d.e", "f@g.h", "hidden@g.h"}));
}

TEST_F(Seams, PlainFormRefusals) {
  EXPECT_EQ(error_of([] { smtp::build_plain("a@b.c", {}, {"c@d.e"}, "s", "b", std::nullopt, {}); }),
            "add at least one recipient");
  EXPECT_EQ(error_of([] { smtp::build_plain("nobody", {"c@d.e"}, {}, "s", "b", std::nullopt, {}); }),
            "invalid From 'nobody': missing '@'");
  EXPECT_EQ(error_of([] { smtp::build_plain("a@b.c", {"c@d.e", "bad"}, {}, "s", "b", std::nullopt, {}); }),
            "invalid recipient 'bad': missing '@'");
  EXPECT_EQ(error_of([] { smtp::build_plain("a@b.c", {"c@d.e"}, {"x@"}, "s", "b", std::nullopt, {}); }),
            "invalid Cc 'x@': empty domain");
}

// A text or HTML line past the 998 octets a mail line may hold (a paragraph typed without
// a line break; the rich editor's HTML is one line) would make the SMTP server refuse the
// signed form or break its lines and the signature: such a part goes quoted-printable and
// decodes to the same text. Short-lined parts stay 8bit as before.
TEST_F(Seams, LongLinesOfTheSignedAndEncryptedFormsTravelQuotedPrintable) {
  const std::string para = "Gr\xC3\xBC\xC3\x9F" "e " + std::string(1200, 'x') + " = end";
  const std::string html = "<p>" + para + "</p><p>" + std::string(900, 'y') + "</p>";
  const std::string body = "short line\n" + para;  // no line end at the end
  std::string signed_part;
  const std::string m = smtp::build_signed_message("a@b.c", {"c@d.e"}, {}, "s", body, html, {},
                                                   [&](std::string_view entity) {
                                                     signed_part = entity;
                                                     return std::string("sig\r\n");
                                                   });
  for (const auto& line : util::split(m, '\n')) EXPECT_LE(line.size(), 999u) << line.substr(0, 40);
  EXPECT_TRUE(only_crlf(m));
  EXPECT_NE(m.find(signed_part), std::string::npos);
  const auto content = mime::extract_content(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()));
  EXPECT_EQ(content.text, "short line\r\n" + para);
  ASSERT_TRUE(content.html.has_value());
  EXPECT_EQ(*content.html, html);
  const std::string inner = smtp::inner_text_part(body, html, {});
  EXPECT_EQ(inner.find("8bit"), std::string::npos);
  EXPECT_NE(inner.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
  // A long line only in the HTML: the text part stays 8bit.
  const std::string mixed = smtp::inner_text_part("Hello\n", html, {});
  EXPECT_NE(mixed.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nHello\n"),
            std::string::npos);
}

// A relay drops blanks at line ends, writes a line that starts "From " as ">From ",
// rewraps long lines and makes a lone CR a line end: a text part holding any of these goes
// quoted-printable, in short lines of printable ASCII that end in no blank and start no
// "From ", and decodes to the same text. Anything else stays 8bit, UTF-8 included.
TEST_F(Seams, TextThatRelaysWouldChangeTravelsQuotedPrintable) {
  struct Case {
    std::string text;
    bool quoted;
  };
  const Case cases[] = {
      {"short lines\nof text\n", false},
      {"Gr\xC3\xBC\xC3\x9F" "e\n", false},
      {std::string(76, 'x') + "\n", false},
      {">From a quote\n", false},
      {"Hello Bob, \nend\n", true},
      {"a signature follows\n-- \nAnn", true},
      {"tab at the end\t", true},
      {"From here on\n", true},
      {std::string(77, 'x'), true},
      {std::string(75, 'a') + "From here, after a soft break\n", true},
      {"a lone\rCR\n", true},
      {"a NUL \0 inside\n"s, true},
  };
  for (const auto& c : cases) {
    for (const bool html : {false, true}) {
      SCOPED_TRACE(c.text + (html ? " (HTML)" : ""));
      const std::optional<std::string> h = html ? std::optional<std::string>(c.text) : std::nullopt;
      const std::string inner = smtp::canonical_inner_text_part(html ? "x" : c.text, h, {});
      const std::string type = html ? "Content-Type: text/html" : "Content-Type: text/plain";
      const auto at = inner.find(type);
      ASSERT_NE(at, std::string::npos);
      const std::string cte = inner.substr(inner.find("Content-Transfer-Encoding: ", at), 43);
      EXPECT_EQ(cte.starts_with("Content-Transfer-Encoding: quoted-printable"), c.quoted) << cte;
      const auto content = mime::extract_content(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()));
      EXPECT_EQ(html ? content.html.value_or("") : content.text, smtp::canonical_crlf(c.text));
      if (!c.quoted) continue;
      const auto body_at = inner.find("\r\n\r\n", at) + 4;
      for (const auto& line : util::split(inner.substr(body_at, inner.find("\r\n--", body_at) - body_at), '\n')) {
        std::string_view l(line);
        if (l.ends_with('\r')) l.remove_suffix(1);
        EXPECT_LE(l.size(), 76u) << l;
        EXPECT_FALSE(l.starts_with("From ")) << l;
        EXPECT_FALSE(!l.empty() && (l.back() == ' ' || l.back() == '\t')) << l;
        for (unsigned char ch : l) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << l;
      }
    }
  }
}

// A picture the composer holds as a data: URL goes as an inline part of a multipart/related
// around the HTML, which refers to it by its Content-ID.
TEST_F(Seams, DataPicturesGoAsRelatedPartsReferredToByContentId) {
  // The picture's Content-ID takes the first random draw, then the alternative, then the
  // related boundary.
  EXPECT_EQ(smtp::canonical_inner_text_part("Hi\n", std::string("<p>Hi<img alt=\"a\" src=\"data:image/png;base64,iVBORw==\"></p>"), {}),
            crlf(R"(Content-Type: multipart/alternative; boundary="020202020202020202020202"

--020202020202020202020202
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: 8bit

Hi

--020202020202020202020202
Content-Type: multipart/related; boundary="030303030303030303030303"; type="text/html"

--030303030303030303030303
Content-Type: text/html; charset=utf-8
Content-Transfer-Encoding: 8bit

<p>Hi<img alt="a" src="cid:010101010101010101010101@inline"></p>
--030303030303030303030303
Content-Type: image/png; name="image-1.png"
Content-Transfer-Encoding: base64
Content-ID: <010101010101010101010101@inline>
Content-Disposition: inline; filename="image-1.png"

iVBORw==
--030303030303030303030303--

--020202020202020202020202--
)"));

  // Which src values become parts: only a base64 data: URL of a picture, in the src of an
  // img element (any case, either quotes or none); one part for each distinct picture.
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  struct Case {
    std::string html;
    std::size_t parts;
  };
  const Case cases[] = {
      {"<img src=\"" + png + "\"><img src=\"" + png + "\">", 1},
      {"<IMG class=x SRC='" + png + "'><img src=data:image/gif;base64,R0lGODlh>", 2},
      {"<img src=\"data:image/jpeg;base64,/9j/\n4AAQ\"><img src=\"data:image/png;base64,AAAA\">", 2},
      {"<img src=\"data:image/svg+xml,%3Csvg%3E\">", 0},
      {"<img src=\"data:image/;base64,AAAA\">", 0},
      {"<img src=\"data:text/html;base64,PGI+\">", 0},
      {"<img src=\"data:image/png;base64,not*base64\">", 0},
      {"<a href=\"" + png + "\">x</a><img alt=\"" + png + "\">", 0},
      {"<p title='<img src=\"" + png + "\">'>x</p><!-- <img src=\"" + png + "\"> -->", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const std::string inner = smtp::inner_text_part("x", c.html, {});
    const auto content = mime::extract_content(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()));
    ASSERT_TRUE(content.html.has_value());
    std::size_t ids = 0;
    for (auto at = inner.find("\r\nContent-ID: <"); at != std::string::npos; at = inner.find("\r\nContent-ID: <", at + 1)) {
      const std::string id = inner.substr(at + 15, inner.find('>', at) - at - 15);
      EXPECT_NE(content.html->find("cid:" + id), std::string::npos) << *content.html;
      ++ids;
    }
    EXPECT_EQ(ids, c.parts);
    EXPECT_EQ(inner.find("multipart/related") != std::string::npos, c.parts > 0);
    if (c.parts > 0) EXPECT_EQ(content.html->find("src=\"data:"), std::string::npos) << *content.html;
    else EXPECT_EQ(*content.html, c.html);
    // Pictures shown in the text are not among what the recipient sees as attachments.
    EXPECT_TRUE(content.attachments.empty());
  }

  // Every form: the plain one, and the signed one with attachments around it.
  const std::string html = "<p>Plan</p><img src=\"" + png + "\">";
  const std::string plain = smtp::build_plain("a@b.c", {"d@e.f"}, {}, "s", "Plan", html, patterned_attachments(10));
  const std::string signed_m = smtp::build_signed_message("a@b.c", {"d@e.f"}, {}, "s", "Plan", html, patterned_attachments(10),
                                                          [](std::string_view) { return std::string("sig\r\n"); });
  for (const std::string& m : {plain, signed_m}) {
    const auto content =
        mime::extract_content(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()));
    ASSERT_TRUE(content.html.has_value()) << m;
    EXPECT_NE(content.html->find("<img src=\"cid:"), std::string::npos) << *content.html;
    EXPECT_NE(m.find("Content-Type: multipart/related; boundary=\""), std::string::npos);
    EXPECT_NE(m.find("Content-Type: image/png; name=\"image-1.png\"\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <"),
              std::string::npos);
    EXPECT_TRUE(only_crlf(m));
    ASSERT_FALSE(content.attachments.empty());
    EXPECT_EQ(content.attachments[0].filename, "r.bin");
    for (const auto& a : content.attachments) EXPECT_NE(a.filename, "image-1.png");
  }
}

TEST_F(Seams, HeaderValuesNeverCarryLineBreaks) {
  // A subject with line breaks stays on one header line in every form; long quoted-printable
  // lines are cut with soft breaks; every line ends with CRLF.
  const std::string body = std::string(100, 'x') + "\xC3\xA4\n";
  const std::string plain =
      smtp::build_plain("a@b.c", {"c@d.e"}, {}, "one\r\ntwo\nthree", body, std::nullopt, {});
  EXPECT_NE(plain.find("\r\nSubject: onetwothree\r\n"), std::string::npos);
  EXPECT_NE(plain.find("\r\n\r\n" + std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "=C3=A4\r\n"),
            std::string::npos);
  EXPECT_TRUE(only_crlf(plain));
  const std::string enc = smtp::build_pgp_mime("a@b.c", {"c\r\n@d.e"}, {}, "one\ntwo", "armour\r\n");
  EXPECT_NE(enc.find("\r\nTo: c@d.e\r\nSubject: onetwo\r\n"), std::string::npos);
  EXPECT_TRUE(only_crlf(enc));

  // Quotes and backslashes are text in a subject, kept in every form (they were dropped from
  // the signed and encrypted ones).
  const std::string quoted = "Re: \"Q3\" plan \\ draft";
  const std::string line = "\r\nSubject: Re: \"Q3\" plan \\ draft\r\n";
  EXPECT_NE(smtp::build_plain("a@b.c", {"c@d.e"}, {}, quoted, "x", std::nullopt, {}).find(line), std::string::npos);
  EXPECT_NE(smtp::build_pgp_mime("a@b.c", {"c@d.e"}, {}, quoted, "armour\r\n").find(line), std::string::npos);
  EXPECT_NE(smtp::build_pgp_mime_signed("a@b.c", {"c@d.e"}, {}, quoted, "part\r\n", "sig\r\n").find(line),
            std::string::npos);
}


// The header block of a message: its lines up to the empty one.
std::vector<std::string> header_lines(const std::string& m) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t end = m.find("\r\n", at); end != std::string::npos && end != at; end = m.find("\r\n", at)) {
    out.push_back(m.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// A header's value with its folds undone (each CRLF before a blank goes).
std::string unfolded(const std::vector<std::string>& lines, std::string_view name) {
  std::string out;
  bool in = false;
  for (const auto& l : lines) {
    if (l.starts_with(name) && l.size() > name.size() && l[name.size()] == ':') {
      out = l.substr(name.size() + 2);
      in = true;
    } else if (in && (l.starts_with(" ") || l.starts_with("\t"))) {
      out += l;
    } else {
      in = false;
    }
  }
  return out;
}

TEST_F(Seams, LongSubjectsAndManyRecipientsKeepHeaderLinesShort) {
  // A mail line holds at most 998 octets (SMTP servers refuse more): a subject of thousands
  // of letters with or without blanks, and a hundred recipients, in every form.
  std::vector<std::string> to;
  for (int i = 0; i < 100; ++i) to.push_back("recipient" + std::to_string(i) + "@example.org");
  const std::vector<std::string> cc(to.begin(), to.begin() + 60);
  for (const std::string& subject : {std::string(3000, 'x'), [] {
                                      std::string t;
                                      for (int i = 0; i < 600; ++i) t += "word ";
                                      return t + "end";
                                    }()}) {
    const std::string forms[] = {
        smtp::build_plain("a@b.c", to, cc, subject, "x", std::nullopt, {}),
        smtp::build_pgp_mime("a@b.c", to, cc, subject, "armour\r\n"),
        smtp::build_pgp_mime_signed("a@b.c", to, cc, subject, "part\r\n", "sig\r\n"),
    };
    for (const auto& m : forms) {
      const auto lines = header_lines(m);
      for (const auto& l : lines) EXPECT_LE(l.size(), 998u) << l.substr(0, 60);
      EXPECT_EQ(mime::decode_word(unfolded(lines, "Subject")), subject);
      std::string want_to, want_cc;
      for (const auto& a : to) want_to += (want_to.empty() ? "" : ", ") + a;
      for (const auto& a : cc) want_cc += (want_cc.empty() ? "" : ", ") + a;
      EXPECT_EQ(unfolded(lines, "To"), want_to);
      EXPECT_EQ(unfolded(lines, "Cc"), want_cc);
    }
  }
}
}  // namespace

namespace {

// A reply's thread headers: ids with or without brackets, what a received header could slip
// in left out, long lists folded between ids.
TEST(Outgoing, ThreadHeadersOfAReply) {
  struct Case {
    const char* what;
    smtp::ThreadIds thread;
    std::string expected;
  };
  const std::string long_id(70, 'a');
  const std::vector<Case> cases = {
      {"no reply id", {"", {"a@x"}}, ""},
      {"blank reply id", {"  <> ", {"a@x"}}, ""},
      {"reply id alone", {"b@x", {}}, "In-Reply-To: <b@x>\r\n"},
      {"brackets and blanks trimmed", {" <b@x> ", {"<a@x>", "b@x"}}, "In-Reply-To: <b@x>\r\nReferences: <a@x> <b@x>\r\n"},
      {"a reply id carrying a line break is no reply id", {"b@x>\r\nBcc: eve@x", {"a@x"}}, ""},
      {"unusable references left out",
       {"c@x", {"a@x", "has blank@x", "in<side@x", "", "b@x\nX-Evil: 1", "\xc3\xa9@x", "b@x"}},
       "In-Reply-To: <c@x>\r\nReferences: <a@x> <b@x>\r\n"},
      {"folded between ids",
       {"c@x", {long_id + "1@x", long_id + "2@x"}},
       "In-Reply-To: <c@x>\r\nReferences: <" + long_id + "1@x>\r\n <" + long_id + "2@x>\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp::thread_headers(c.thread), c.expected) << c.what;
}

}  // namespace

// Every form carries the reply's thread headers among its own, before MIME-Version.
TEST_F(Seams, EveryFormCarriesTheThreadOfAReply) {
  const smtp::ThreadIds thread{"<m2@example.net>", {"m1@example.net", "m2@example.net"}};
  const std::string lines = "\r\nIn-Reply-To: <m2@example.net>\r\nReferences: <m1@example.net> <m2@example.net>\r\nMIME-Version: 1.0\r\n";
  const std::vector<std::string> to{"bob@example.net"};
  const std::string plain = smtp::build_plain("alice@example.org", to, {}, "Re: Hi", "Yes.", std::nullopt, {}, thread);
  const std::string signed_form = smtp::build_signed_message("alice@example.org", to, {}, "Re: Hi", "Yes.", std::nullopt, {},
                                                            [](std::string_view) { return std::string("SIG\r\n"); }, thread);
  const std::string encrypted = smtp::build_pgp_mime("alice@example.org", to, {}, "Re: Hi", "ARMOUR\r\n", thread);
  for (const auto& m : {plain, signed_form, encrypted}) {
    const auto head = m.substr(0, m.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find(lines), std::string::npos) << head;
  }
  // Without a thread the forms are as before.
  EXPECT_EQ(smtp::build_plain("alice@example.org", to, {}, "Hi", "Yes.", std::nullopt, {}).find("In-Reply-To"), std::string::npos);
}
