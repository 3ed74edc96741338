// Decoding of received messages without keys: real .eml files from fixtures/ (plain,
// HTML, attachments, charsets, RFC 2047 names, bare LF, text that only quotes OpenPGP),
// and the rules the decoder applies on top of the MIME parser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mime/decode.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/json.h"

namespace {

using crypto::SigStatus;
using mime::Decoded;

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QV_MAIL_FIXTURES) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// No key here: a decryption attempt fails the way a foreign key does.
Decoded decode(const std::string& raw) {
  const std::vector<std::string> signers;
  return mime::decode_body(
      bytes(raw), [](std::string_view) -> crypto::Decrypted { throw util::Error("start decryptor"); },
      mime::signature_step(signers));
}

struct Att {
  std::string filename, mime, content;
};

struct Case {
  const char* file;
  std::string text;
  std::optional<std::string> html;
  std::vector<Att> attachments;
  bool encrypted = false;
};

const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(DecodeFixtures, EachFileDecodesToItsTextHtmlAndAttachments) {
  const std::string notice(mime::kUndecryptableNotice);
  const std::vector<Case> cases = {
      {"plain.eml", "Gr\u00fc\u00dfe aus K\u00f6ln,\r\neine sehr lange Zeile, die mit einem weichen Umbruch weitergeht.\r\n"},
      {"latin1.eml", "Caf\u00e9 cr\u00e8me\r\n"},
      {"undeclared_8bit.eml", "UTF-8 stays: \u00e9, a stray byte does not: \uFFFD.\r\n"},
      {"alternative.eml", "Plain words.", "<p>HTML <b>words</b>.</p>"},
      {"html_only.eml", "Hello World\n\nagain", "<p>Hello&nbsp;<b>World</b></p>\r\n<p>again</p>\r\n"},
      {"attachments.eml",
       "See",
       "<p>See <img src=\"cid:logo@x\"></p>",
       {
           {"Pr\u00fcfung.pdf", "application/pdf", kPdf},
           {"\u20ac-notes.txt", "text/plain", "Euro notes"},
           {"shot.png", "image/png", kPng},
           {"attachment", "application/octet-stream", std::string("\0\1\2", 3)},
           {"", "application/x-blank-name", "x"},
           {"no-type.dat", "application/octet-stream", "raw"},
           // A forwarded message: listed whole, not entered.
           {"message.eml", "message/rfc822", "From: someone@example.org\nSubject: forwarded\n\ninner text"},
       }},
      {"only_pdf.eml", std::string(mime::kNoReadableText), std::nullopt, {{"scan.pdf", "application/pdf", kPdf}}},
      {"bare_lf.eml", "Only LF here.", std::nullopt, {{"t.csv", "text/csv", "a,b"}}},
      {"not_mime.eml", "no header block at all, just \uFFFD bytes\r\n"},
      // A reply quoting an armoured block: the block is found, cannot be opened, and the
      // whole message gives way to the notice.
      {"quoted_block.eml", notice, std::nullopt, {}, true},
      {"begin_without_end.eml", "-----BEGIN PGP MESSAGE-----\r\ntruncated\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Decoded d = decode(fixture(c.file));
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.html, c.html);
    EXPECT_EQ(d.encrypted, c.encrypted);
    EXPECT_EQ(d.sig, SigStatus::None);
    ASSERT_EQ(d.attachments.size(), c.attachments.size());
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(d.attachments[i].filename, c.attachments[i].filename) << i;
      EXPECT_EQ(d.attachments[i].mime, c.attachments[i].mime) << i;
      EXPECT_EQ(std::string(d.attachments[i].bytes.begin(), d.attachments[i].bytes.end()), c.attachments[i].content)
          << i;
    }
  }
}

// A message with only an HTML body keeps as its text what the HTML shows: entities
// decoded, blocks and line breaks on lines of their own, scripts, styles and the head left
// out, blanks collapsed as HTML lays them out (preformatted text keeps its own).
TEST(DecodeRules, HtmlOnlyMailReadsAsTheTextItShows) {
  const struct {
    std::string html, text;
  } cases[] = {
      {"<p>Fish &amp; chips&nbsp;&amp;&nbsp;peas</p>", "Fish & chips & peas"},
      {"It&#8217;s &#x201C;here&#x201d; &lt;now&gt; &quot;ok&quot; &apos;q&apos; &copy; &euro;5 &hellip;",
       "It\u2019s \u201chere\u201d <now> \"ok\" 'q' \u00a9 \u20ac5 \u2026"},
      // Unknown names, an ampersand without a name, and code points that can't be text.
      {"AT&T &bogus; a & b &#0; &#xD800; &#1114112; &#150;", "AT&T &bogus; a & b \uFFFD \uFFFD \uFFFD \u2013"},
      {"<div>one</div><div>two<br>three</div>", "one\ntwo\nthree"},
      {"<p>first\r\n   paragraph</p>\r\n\r\n<p>second</p><ul><li>a</li><li>b</li></ul>end",
       "first paragraph\n\nsecond\n\na\nb\n\nend"},
      {"<html><head><title>T</title><style>p{color:red}</style></head><body><script>var a = '<p>x</p>';</script>"
       "<p>Seen</p><!-- a <p>comment</p> --></body></html>",
       "Seen"},
      {"<p>x</p><pre>\n  two  blanks\r\n  kept</pre>", "x\n\n  two  blanks\n  kept"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a\tb\nc"},
      {"<P CLASS=x>Upper</P><BR/>case", "Upper\n\ncase"},
      {"a < b and c > d", "a < b and c > d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(decode("Content-Type: text/html; charset=utf-8\r\n\r\n" + c.html).text, c.text);
  }
}

// Why an armoured block did not open decides the notice: a message that would expand past
// the plaintext cap (a compressed bomb, an error of the kind TooLarge, whatever context it
// gathered) says so; every other failure reads as a key that does not fit, even one whose
// text reads like the cap's.
TEST(DecodeRules, TheNoticeSaysWhyTheBlockDidNotOpen) {
  const std::string raw = "Subject: x\r\n\r\n-----BEGIN PGP MESSAGE-----\r\nowGb\r\n-----END PGP MESSAGE-----\r\n";
  const struct {
    util::Error failure;
    std::string_view notice;
  } cases[] = {
      {util::Error(util::ErrorKind::TooLarge, "plaintext over the limit").context(crypto::cap_message()),
       mime::kTooLargeNotice},
      {util::Error(util::ErrorKind::TooLarge, "plaintext over the limit").context(crypto::cap_message()).context("decrypt"),
       mime::kTooLargeNotice},
      {util::Error("start decryptor"), mime::kUndecryptableNotice},
      {util::Error("invalid utf-8").context("decrypt utf-8"), mime::kUndecryptableNotice},
      {util::Error(crypto::cap_message()).context("decrypt body"), mime::kUndecryptableNotice},
      {util::Error(crypto::cap_message()), mime::kUndecryptableNotice},
  };
  const std::vector<std::string> signers;
  for (const auto& c : cases) {
    const Decoded d = mime::decode_body(
        bytes(raw), [&](std::string_view) -> crypto::Decrypted { throw c.failure; }, mime::signature_step(signers));
    EXPECT_EQ(d.text, c.notice) << c.failure.outer();
    EXPECT_TRUE(d.encrypted);
    EXPECT_EQ(d.sig, SigStatus::None);
    EXPECT_TRUE(d.attachments.empty());
  }
  EXPECT_EQ(crypto::cap_message(), "decrypted output exceeds 600 MiB and was refused (possible decompression bomb)");
}

// Attachment names given as raw bytes that are not UTF-8: each invalid sequence becomes
// U+FFFD, nothing is dropped; valid UTF-8 and encoded names read as ever.
TEST(DecodeRules, RawHeaderBytesBecomeReplacementCharacters) {
  const struct {
    std::string header, filename;
  } cases[] = {
      {"Content-Disposition: attachment; filename=\"r\xE9sum\xE9.pdf\"", "r\uFFFDsum\uFFFD.pdf"},
      {"Content-Disposition: attachment; filename=\"end\xC3\"", "end\uFFFD"},
      {"Content-Disposition: attachment; filename=\"\xC3\xA9t\xE9.txt\"", "\u00E9t\uFFFD.txt"},
      {"Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"", "r\u00E9sum\u00E9.pdf"},
      {"Content-Disposition: attachment\r\nContent-Type: application/pdf; name=\"n\xFF.pdf\"", "n\uFFFD.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string raw =
        "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
        "--b\r\n" + c.header + "\r\n\r\ndata\r\n--b--\r\n";
    const Decoded d = decode(raw);
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(d.attachments[0].filename, c.filename);
  }
}

// A text attachment is kept as its UTF-8 text where that loses nothing (UTF-8, or a
// declared charset converted), and as the bytes sent where it would turn bytes into U+FFFD
// (a windows-1252 CSV that declares no charset, or declares UTF-8): the saved file is the
// sent one.
TEST(DecodeRules, TextAttachmentsLoseNoBytes) {
  const std::string latin = "Gr\xF6\xDF" "e;Preis\r\n\xC4pfel;2,50\r\n";
  const struct {
    std::string type, content, saved;
  } cases[] = {
      {"text/csv", latin, latin},
      {"text/csv; charset=utf-8", latin, latin},
      {"text/csv; charset=x-unknown-set", latin, latin},
      {"text/csv; charset=iso-8859-1", latin, "Gr\u00F6\u00DFe;Preis\r\n\u00C4pfel;2,50\r\n"},
      {"text/plain", "\u00C4 ok \uFFFD kept\r\n", "\u00C4 ok \uFFFD kept\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string raw =
        "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
        "--b\r\nContent-Type: " + c.type + "\r\nContent-Disposition: attachment; filename=\"prices.csv\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" + util::b64_encode(c.content) + "\r\n--b--\r\n";
    const Decoded d = decode(raw);
    ASSERT_EQ(d.attachments.size(), 1u);
    EXPECT_EQ(std::string(d.attachments[0].bytes.begin(), d.attachments[0].bytes.end()), c.saved);
  }
}

// A charset name that iconv reads as its own lenient UTF-8, which lets code points past
// U+10FFFF through: the text still comes out as valid UTF-8.
TEST(DecodeRules, ConvertedTextIsAlwaysUtf8) {
  const std::string raw =
      "Content-Type: text/plain; charset=\"ut\xff\xff" "f-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "a\xf5\xbc\x90\x91z";
  const std::string text = decode(raw).text;
  EXPECT_EQ(util::json::lossy_utf8(text), text);
  EXPECT_EQ(text.front(), 'a');
  EXPECT_EQ(text.back(), 'z');
}

TEST(DecodeRules, MimeTestLooksAtTheFirst25LinesOnly) {
  std::string late;
  for (int i = 0; i < 25; ++i) late += "line\r\n";
  const struct {
    std::string text;
    bool mime;
  } cases[] = {
      {"Content-Type: text/plain\n\nhi", true},
      {"X-Other: 1\r\nmime-version: 1.0\r\n", true},
      {"CONTENT-TYPE:text/plain", true},
      {" Content-Type: text/plain", false},
      {"Content-Type : text/plain", false},
      {"Hello\nContent-Typo: x", false},
      {"", false},
      {late + "Content-Type: text/plain\r\n", false},
      {late.substr(6) + "Content-Type: text/plain", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::looks_like_mime(c.text), c.mime) << c.text;
}

TEST(DecodeRules, ArmouredBlockIsTheFirstBeginToTheNextEnd) {
  const std::string raw =
      "Subject: x\r\n\r\n<p>-----BEGIN PGP MESSAGE-----<br>\r\nabc=3D\r\n-----END PGP MESSAGE-----</p>\r\n"
      "-----BEGIN PGP MESSAGE-----\r\nsecond\r\n-----END PGP MESSAGE-----\r\n";
  EXPECT_EQ(mime::find_pgp_message(bytes(raw)),
            "-----BEGIN PGP MESSAGE-----<br>\r\nabc=3D\r\n-----END PGP MESSAGE-----");
  EXPECT_EQ(mime::find_pgp_message(bytes("-----END PGP MESSAGE-----\n-----BEGIN PGP MESSAGE-----\n")),
            std::nullopt);
}

TEST(DecodeRules, SignedRegionIsTheFirstPartAsTheStructureDelimitsIt) {
  const std::string head = "Content-Type: multipart/signed; boundary=b\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    std::optional<std::string> region;
  } cases[] = {
      {"plain", head + "--b\r\nA: 1\r\n\r\nbody\r\n--b\r\nsig\r\n--b--\r\n", "A: 1\r\n\r\nbody"},
      {"preamble and padding", head + "preamble\r\n--b \t\r\nbody\r\n\r\n--b  \r\nsig\r\n--b--", "body\r\n"},
      {"delimiter at the very start of the body", head + "--b\r\nx\r\n--b--", "x"},
      {"boundary text inside a line", head + "see --b\r\nfake\r\n--b\r\nreal\r\n--b--\r\n", "real"},
      {"longer boundary is no delimiter", head + "--bb\r\nno\r\n--b\r\nyes\r\n--bX\r\nstill\r\n--b--", "yes\r\n--bX\r\nstill"},
      {"boundary in the header block", "Subject: --b\r\n" + head + "--b\r\nx\r\n--b--", "x"},
      {"bare LF", "Content-Type: multipart/signed; boundary=b\n\n--b\nx\n--b--\n", std::nullopt},
      {"no second delimiter", head + "--b\r\nx\r\n", std::nullopt},
      {"no header block", "--b\r\nx\r\n--b--\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = mime::signed_region(bytes(c.raw), "b");
    std::optional<std::string> got;
    if (r) got = c.raw.substr(r->begin, r->end - r->begin);
    EXPECT_EQ(got, c.region) << c.name;
  }
}

// A message may repeat the start of its own boundary over and over: a part of 8 MiB of
// dashes under a boundary of a MiB of dashes. The delimiter lines are still found, and the
// search looks at each byte about once (a search that stopped at every dash and compared
// the boundary there would make trillions of byte comparisons: many minutes).
TEST(DecodeRules, SignedRegionOfARunThatRepeatsTheBoundary) {
  const std::string boundary = std::string(1 << 20, '-') + "z";
  const std::string part = "x" + std::string(8 << 20, '-');
  const std::string raw = "Content-Type: multipart/signed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
                          "\r\n" + part + "\r\n--" + boundary + "\r\nsig\r\n--" + boundary + "--\r\n";
  const auto r = mime::signed_region(bytes(raw), boundary);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->end - r->begin, part.size());
  EXPECT_EQ(raw.compare(r->begin, part.size(), part), 0);
}

// Plain text sent as format=flowed reads as its paragraphs: the lines its sender broke with a
// trailing space are joined again (without that space under DelSp=yes), stuffing is undone,
// quoted lines join only with lines of their own depth and the signature keeps its line.
// Any other text, a flowed text attachment included, stays as sent.
TEST(DecodeRules, FlowedTextReadsAsItsParagraphs) {
  struct FlowCase {
    const char* name;
    std::string raw;
    std::string text;
  };
  const std::string flowed = "Content-Type: text/plain; charset=utf-8; format=flowed\n\n";
  const std::string delsp = "Content-Type: text/plain; charset=utf-8; format=flowed; delsp=yes\n\n";
  const std::vector<FlowCase> cases = {
      {"soft breaks joined", flowed + "The meeting moves to \nThursday at ten.\nBring the notes.\n",
       "The meeting moves to Thursday at ten.\nBring the notes.\n"},
      {"DelSp=yes drops the space", delsp + "An extraordi \nnary day, \nreally.\n", "An extraordinary day,really.\n"},
      {"parameters in any case", "Content-Type: text/plain; Format=Flowed; DelSp=Yes\n\nextraordi \nnary\n",
       "extraordinary\n"},
      {"stuffing undone", flowed + " From here \n >on.\n  two\n", "From here >on.\n two\n"},
      {"quote depth kept",
       flowed + "> first quoted \n> line\n> > deeper \n> > still\n>> again \n>> joined\n> back \nplain \ntext\n",
       "> first quoted line\n> > deeper still\n>> again joined\n> back \nplain text\n"},
      {"a soft line before another depth stays hard", flowed + "> quoted \nmine\n", "> quoted \nmine\n"},
      {"signature separator stays a line", flowed + "Thanks, \nAnn \n-- \nAnn Lee \nKiln Works\n",
       "Thanks, Ann \n-- \nAnn Lee Kiln Works\n"},
      {"CR LF kept", "Content-Type: text/plain; format=flowed\r\n\r\nOne long \r\nline.\r\nNext.\r\n",
       "One long line.\r\nNext.\r\n"},
      {"flowed part of a multipart",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain; format=flowed; delsp=yes\n\n"
       "Hel \nlo there\n--b\nContent-Type: text/html\n\n<p>Hello there</p>\n--b--\n",
       "Hello there"},
      {"not flowed: untouched", "Content-Type: text/plain; charset=utf-8\n\n > The meeting moves to \nThursday.\n-- \n",
       " > The meeting moves to \nThursday.\n-- \n"},
      {"fixed format: untouched", "Content-Type: text/plain; format=fixed\n\nsoft \nbreak\n", "soft \nbreak\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.raw).text, c.text) << c.name;

  const auto attached = decode(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n--b\n"
      "Content-Type: text/plain; format=flowed\nContent-Disposition: attachment; filename=n.txt\n\nsoft \nbreak\n--b--\n");
  ASSERT_EQ(attached.attachments.size(), 1u);
  EXPECT_EQ(std::string(attached.attachments[0].bytes.begin(), attached.attachments[0].bytes.end()), "soft \nbreak");
}

}  // namespace
