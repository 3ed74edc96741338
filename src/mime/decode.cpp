#include "mime/decode.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "crypto/signatures.h"
#include "mime/flowed.h"
#include "mime/gmime.h"
#include "store/content.h"
#include "store/mail.h"
#include "util/error.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace mime {

const std::string_view kUndecryptableNotice =
    "\xF0\x9F\x94\x92 This message is PGP-encrypted, but it couldn't be decrypted with your key here (it may be "
    "encrypted to a different key).";
const std::string_view kNoReadableText = "(This message has no readable text part.)";
const std::string_view kTooLargeNotice =
    "\xF0\x9F\x94\x92 This message is PGP-encrypted, but it expands to more than 600 MiB when decrypted, more than "
    "this app opens, so it was not opened.";

namespace {

constexpr std::string_view kBegin = "-----BEGIN PGP MESSAGE-----";
constexpr std::string_view kEnd = "-----END PGP MESSAGE-----";

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_lwsp(std::uint8_t c) { return c == ' ' || c == '\t'; }

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

// The named character references mail programs write: Latin-1 (160–255, in order), the
// markup characters, typography, Greek, arrows and a few symbols.
constexpr std::string_view kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
static_assert(std::size(kLatin1Names) == 96);

struct NamedRef {
  std::string_view name;
  char32_t c;
};
constexpr NamedRef kOtherNames[] = {
    {"amp", '&'},        {"lt", '<'},         {"gt", '>'},         {"quot", '"'},       {"apos", '\''},
    {"OElig", 0x152},    {"oelig", 0x153},    {"Scaron", 0x160},   {"scaron", 0x161},   {"Yuml", 0x178},
    {"fnof", 0x192},     {"circ", 0x2C6},     {"tilde", 0x2DC},    {"ensp", 0x2002},    {"emsp", 0x2003},
    {"thinsp", 0x2009},  {"zwnj", 0x200C},    {"zwj", 0x200D},     {"lrm", 0x200E},     {"rlm", 0x200F},
    {"ndash", 0x2013},   {"mdash", 0x2014},   {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"sbquo", 0x201A},
    {"ldquo", 0x201C},   {"rdquo", 0x201D},   {"bdquo", 0x201E},   {"dagger", 0x2020},  {"Dagger", 0x2021},
    {"bull", 0x2022},    {"hellip", 0x2026},  {"permil", 0x2030},  {"prime", 0x2032},   {"Prime", 0x2033},
    {"lsaquo", 0x2039},  {"rsaquo", 0x203A},  {"oline", 0x203E},   {"frasl", 0x2044},   {"euro", 0x20AC},
    {"trade", 0x2122},   {"larr", 0x2190},    {"uarr", 0x2191},    {"rarr", 0x2192},    {"darr", 0x2193},
    {"harr", 0x2194},    {"minus", 0x2212},   {"infin", 0x221E},   {"asymp", 0x2248},   {"ne", 0x2260},
    {"le", 0x2264},      {"ge", 0x2265},      {"loz", 0x25CA},     {"spades", 0x2660},  {"clubs", 0x2663},
    {"hearts", 0x2665},  {"diams", 0x2666},   {"check", 0x2713},   {"Tab", '\t'},       {"NewLine", '\n'},
    {"Alpha", 0x391},    {"Beta", 0x392},     {"Gamma", 0x393},    {"Delta", 0x394},    {"Epsilon", 0x395},
    {"Zeta", 0x396},     {"Eta", 0x397},      {"Theta", 0x398},    {"Iota", 0x399},     {"Kappa", 0x39A},
    {"Lambda", 0x39B},   {"Mu", 0x39C},       {"Nu", 0x39D},       {"Xi", 0x39E},       {"Omicron", 0x39F},
    {"Pi", 0x3A0},       {"Rho", 0x3A1},      {"Sigma", 0x3A3},    {"Tau", 0x3A4},      {"Upsilon", 0x3A5},
    {"Phi", 0x3A6},      {"Chi", 0x3A7},      {"Psi", 0x3A8},      {"Omega", 0x3A9},    {"alpha", 0x3B1},
    {"beta", 0x3B2},     {"gamma", 0x3B3},    {"delta", 0x3B4},    {"epsilon", 0x3B5},  {"zeta", 0x3B6},
    {"eta", 0x3B7},      {"theta", 0x3B8},    {"iota", 0x3B9},     {"kappa", 0x3BA},    {"lambda", 0x3BB},
    {"mu", 0x3BC},       {"nu", 0x3BD},       {"xi", 0x3BE},       {"omicron", 0x3BF},  {"pi", 0x3C0},
    {"rho", 0x3C1},      {"sigmaf", 0x3C2},   {"sigma", 0x3C3},    {"tau", 0x3C4},      {"upsilon", 0x3C5},
    {"phi", 0x3C6},      {"chi", 0x3C7},      {"psi", 0x3C8},      {"omega", 0x3C9},
};

std::optional<char32_t> named_ref(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLatin1Names); ++i)
    if (kLatin1Names[i] == name) return static_cast<char32_t>(0xA0 + i);
  for (const auto& r : kOtherNames)
    if (r.name == name) return r.c;
  return std::nullopt;
}

// What a numeric reference stands for: windows-1252's characters for 0x80–0x9F (as mail
// programs mean them), U+FFFD for zero, surrogates and anything past U+10FFFF.
char32_t numeric_ref(std::uint32_t n) {
  static constexpr char16_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x192,  0x201E, 0x2026, 0x2020, 0x2021,
                                           0x2C6,  0x2030, 0x160,  0x2039, 0x152,  0x8D,   0x17D,  0x8F,
                                           0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x2DC,  0x2122, 0x161,  0x203A, 0x153,  0x9D,   0x17E,  0x178};
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return 0xFFFD;
  if (n >= 0x80 && n <= 0x9F) return kCp1252[n - 0x80];
  return n;
}

// The character reference at s[i] ('&'): the text it stands for and its length, or none
// when the ampersand is only an ampersand.
std::optional<std::pair<char32_t, std::size_t>> char_ref(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    const std::size_t digits = j;
    std::uint32_t n = 0;
    for (; j < s.size(); ++j) {
      const char c = s[j];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') v = (c | 0x20) - 'a' + 10;
      if (v < 0) break;
      if (n <= 0x10FFFF) n = n * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
    }
    if (j == digits) return std::nullopt;
    if (j < s.size() && s[j] == ';') ++j;
    return std::pair{numeric_ref(n), j - i};
  }
  while (j < s.size() && j - i <= 32 && ascii_alnum(s[j])) ++j;
  const std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return std::nullopt;
  const bool closed = j < s.size() && s[j] == ';';
  // Without the semicolon only the old markup names count, as browsers take them.
  if (!closed && name != "amp" && name != "lt" && name != "gt" && name != "quot" && name != "nbsp") return std::nullopt;
  const auto c = named_ref(name);
  if (!c) return std::nullopt;
  return std::pair{*c, j - i + (closed ? 1 : 0)};
}

std::string decode_refs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (const auto r = char_ref(s, i)) {
        util::append_utf8(out, r->first);
        i += r->second;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Where the first "</tag" (any case) at or after `from` starts; npos when none.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view tag) {
  for (auto at = html.find("</", from); at != std::string_view::npos; at = html.find("</", at + 2)) {
    if (at + 2 + tag.size() > html.size()) return std::string_view::npos;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) same = static_cast<char>(html[at + 2 + k] | 0x20) == tag[k];
    if (same) return at;
  }
  return std::string_view::npos;
}

bool html_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// How many line breaks an element asks for before and after it: a paragraph, heading,
// quotation, preformatted block or outer list is set apart by a blank line, the other
// blocks start a line of their own, everything else flows.
int block_breaks(std::string_view tag, int list_depth) {
  static constexpr std::string_view kSpaced[] = {"p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "figure"};
  static constexpr std::string_view kLines[] = {
      "div",     "li",       "tr",     "table",      "thead",   "tbody",  "tfoot", "caption", "figcaption",
      "hr",      "address",  "article", "aside",     "center",  "dd",     "dl",    "dt",      "details",
      "summary", "fieldset", "legend", "footer",     "header",  "hgroup", "main",  "nav",     "section",
      "form",    "menu",     "option", "body",       "html"};
  for (auto t : kSpaced)
    if (t == tag) return 2;
  if (tag == "ul" || tag == "ol") return list_depth <= 1 ? 2 : 1;
  for (auto t : kLines)
    if (t == tag) return 1;
  return 0;
}

// Text of an HTML body for a message without a text body: the text the HTML shows.
// Character references decoded (named and numeric), blocks and <br> on lines of their own
// (a blank line around paragraphs, headings, quotations and outer lists), table cells
// apart by tabs, scripts, styles, the title and comments left out, blanks and line ends of
// the markup collapsed into one blank as HTML lays them out, preformatted text as written.
// A non-breaking space is a blank.
std::string text_from_html(std::string_view html) {
  std::string out;
  int wanted = 0;         // line breaks owed before the next text
  bool space = false;     // a collapsed blank owed before the next text on this line
  int pre = 0, lists = 0;
  bool cell_in_row = false;
  bool pre_start = false;  // just after <pre>: its first line end is not shown
  int trail = 0;  // line ends at the end of `out`, never more than two (one blank line)
  const auto at_line_start = [&] { return out.empty() || out.back() == '\n'; };
  const auto line_end = [&] {
    if (trail < 2) out += '\n';
    trail = std::min(trail + 1, 2);
  };
  const auto flush = [&] {
    if (wanted > 0 && !out.empty())
      while (trail < wanted) line_end();
    wanted = 0;
  };
  const auto need = [&](int n) {
    wanted = std::max(wanted, n);
    space = false;
  };
  const auto write = [&](std::string_view t) {
    if (t.empty()) return;
    flush();
    if (space && !at_line_start()) out += ' ';
    space = false;
    for (const char c : t) {
      if (c == '\n') {
        line_end();
      } else {
        out += c;
        trail = 0;
      }
    }
  };
  const auto text = [&](std::string_view raw) {
    const std::string t = decode_refs(raw);
    std::string run;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (pre > 0) {
        if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        const char shown = c == '\r' ? '\n' : c;
        if (pre_start && shown == '\n' && run.empty()) {
          pre_start = false;
          continue;
        }
        pre_start = false;
        run += shown;
      } else if (html_blank(c)) {
        write(run);
        run.clear();
        space = true;
      } else if (c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') {
        run += ' ';
        ++i;
      } else {
        run += c;
      }
    }
    write(run);
  };

  std::size_t i = 0, text_from = 0;
  while (i < html.size()) {
    if (html[i] != '<' || i + 1 >= html.size()) {
      ++i;
      continue;
    }
    const char next = html[i + 1];
    const bool closing = next == '/';
    const std::size_t name_at = i + (closing ? 2 : 1);
    const bool named = name_at < html.size() && ((html[name_at] | 0x20) >= 'a' && (html[name_at] | 0x20) <= 'z');
    if (!named && next != '!' && next != '?') {
      ++i;  // a lone '<' is text
      continue;
    }
    text(html.substr(text_from, i - text_from));
    if (html.compare(i, 4, "<!--") == 0) {
      const auto end = html.find("-->", i + 4);
      i = text_from = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    if (!named) {  // <!DOCTYPE …>, <?xml …?>, a bogus closing tag
      const auto end = html.find('>', i);
      i = text_from = end == std::string_view::npos ? html.size() : end + 1;
      continue;
    }
    std::size_t j = name_at;
    while (j < html.size() && (ascii_alnum(html[j]) || html[j] == '-' || html[j] == ':')) ++j;
    const std::string tag = ascii_lower(html.substr(name_at, j - name_at));
    // The tag's end, past attribute values in quotes.
    char quote = 0;
    for (; j < html.size(); ++j) {
      const char c = html[j];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    i = text_from = j < html.size() ? j + 1 : html.size();
    if (!closing && (tag == "script" || tag == "style" || tag == "title" || tag == "template" || tag == "head")) {
      // Their content is never shown: skip to the closing tag.
      const auto end = find_end_tag(html, i, tag);
      const auto close = end == std::string_view::npos ? end : html.find('>', end);
      i = text_from = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (tag == "br") {
      flush();
      line_end();
      space = false;
      continue;
    }
    if (tag == "td" || tag == "th") {
      if (!closing) {
        if (cell_in_row) {
          flush();
          out += '\t';
          trail = 0;
          space = false;
        }
        cell_in_row = true;
      }
      continue;
    }
    if (tag == "tr") cell_in_row = false;
    if ((tag == "ul" || tag == "ol") && !closing) ++lists;
    const int breaks = block_breaks(tag, lists);
    if ((tag == "ul" || tag == "ol") && closing && lists > 0) --lists;
    if (tag == "pre") {
      if (closing) pre = std::max(0, pre - 1);
      else {
        ++pre;
        pre_start = true;
      }
    }
    if (breaks > 0) need(breaks);
  }
  text(html.substr(text_from));

  // At most one blank line anywhere, none at the ends, no blank at a line's end.
  std::string tidy;
  tidy.reserve(out.size());
  int newlines = 0;
  for (char c : out) {
    if (c == '\n') {
      while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
      if (++newlines > 2) continue;
    } else {
      newlines = 0;
    }
    tidy += c;
  }
  const auto first = tidy.find_first_not_of(" \t\n");
  if (first == std::string::npos) return {};
  const auto last = tidy.find_last_not_of(" \t\n");
  return tidy.substr(first, last - first + 1);
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::size_t replacements(std::string_view s) {
  std::size_t n = 0;
  for (auto at = s.find(kReplacement); at != std::string_view::npos; at = s.find(kReplacement, at + kReplacement.size()))
    ++n;
  return n;
}

bool ieq(const char* a, std::string_view b) { return a && util::to_lower_ascii(a) == util::to_lower_ascii(b); }

bool has_attachment_disposition(GMimeObject* o) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
  return d && g_mime_content_disposition_is_attachment(d);
}

void collect_leaves(GMimeObject* o, std::vector<GMimeObject*>& out) {
  if (GMIME_IS_MULTIPART(o)) {
    GMimeMultipart* m = GMIME_MULTIPART(o);
    const int n = g_mime_multipart_get_count(m);
    for (int i = 0; i < n; ++i) collect_leaves(g_mime_multipart_get_part(m, i), out);
    return;
  }
  out.push_back(o);  // leaf parts and nested messages (not entered)
}

bool is_body_candidate(GMimeObject* o, const char* subtype) {
  return GMIME_IS_TEXT_PART(o) && g_mime_content_type_is_type(g_mime_object_get_content_type(o), "text", subtype) &&
         !has_attachment_disposition(o);
}

// The text of the body part, its soft line breaks undone when it was sent as flowed text.
std::string body_text(GMimeObject* o) {
  std::string t = mime::text_of(GMIME_PART(o));
  const char* format = g_mime_object_get_content_type_parameter(o, "format");
  if (!format || !ieq(format, "flowed")) return t;
  const char* delsp = g_mime_object_get_content_type_parameter(o, "delsp");
  return mime::unflow(t, delsp && ieq(delsp, "yes"));
}

std::string attachment_name(GMimeObject* o) {
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(o)) {
    if (const char* f = g_mime_content_disposition_get_parameter(d, "filename")) return util::json::lossy_utf8(f);
  }
  if (mime::has_header(o, "Content-Type")) {
    if (const char* n = g_mime_object_get_content_type_parameter(o, "name")) return util::json::lossy_utf8(n);
  }
  return "attachment";
}

// The first delimiter line at or after `from` that starts the body or follows CR LF:
// "--" boundary, blanks, then CR LF (or, with `closing_ok`, also the close delimiter and
// the end of the input). Answers the position of the line's "--" and the end of the line
// (past its CR LF).
struct DelimiterLine {
  std::size_t at = 0, after = 0;
  bool closing = false;
};
std::optional<DelimiterLine> find_delimiter(std::string_view s, std::string_view delim, std::size_t body,
                                            std::size_t from) {
  const auto line_at = [&](std::size_t i) -> std::optional<DelimiterLine> {
    std::size_t j = i + delim.size();
    bool closing = false;
    if (s.substr(j, 2) == "--") {
      closing = true;
      j += 2;
    }
    while (j < s.size() && is_lwsp(static_cast<std::uint8_t>(s[j]))) ++j;
    if (s.substr(j, 2) == "\r\n") return DelimiterLine{i, j + 2, closing};
    if (j == s.size() && closing) return DelimiterLine{i, j, closing};
    return std::nullopt;
  };
  if (from <= body && s.substr(body, delim.size()) == delim)
    if (auto line = line_at(body)) return line;
  // Only the places after a CR LF are tried, the CR LF searched with the delimiter: a
  // search for the delimiter alone would stop at every byte of a long run that repeats the
  // start of a long boundary, and compare most of the boundary there each time.
  const std::string after_crlf = "\r\n" + std::string(delim);
  const std::size_t start = std::max(from, body + 2) - 2;
  for (std::size_t p = s.find(after_crlf, start); p != std::string_view::npos; p = s.find(after_crlf, p + 1))
    if (auto line = line_at(p + 2)) return line;
  return std::nullopt;
}

// Where the body begins: after the first empty line (LF or CR LF). None without one.
std::optional<std::size_t> body_start(std::string_view s) {
  for (std::size_t line = 0; line < s.size();) {
    const std::size_t nl = s.find('\n', line);
    if (nl == std::string_view::npos) return std::nullopt;
    if (nl == line || (nl == line + 1 && s[line] == '\r')) return nl + 1;
    line = nl + 1;
  }
  return std::nullopt;
}

// Whether the header block opening `raw` declares multipart/signed with a boundary, read
// from that block alone: a message that is not signed is not parsed whole a second time.
// Without a blank line ending the header block nothing can be delimited (signed_region).
bool declares_signed(std::span<const std::uint8_t> raw) {
  const auto body = body_start(as_text(raw));
  if (!body) return false;
  auto head = mime::parse_message(raw.first(*body));
  GMimeObject* top = head ? g_mime_message_get_mime_part(head.get()) : nullptr;
  GMimeContentType* ct = top ? g_mime_object_get_content_type(top) : nullptr;
  return ct && ieq(g_mime_content_type_get_media_type(ct), "multipart") &&
         ieq(g_mime_content_type_get_media_subtype(ct), "signed") && g_mime_content_type_get_parameter(ct, "boundary");
}

// The first armoured block of the bytes, both marker lines included, as it lies in them.
std::optional<std::string_view> pgp_block(std::span<const std::uint8_t> raw) {
  const std::string_view text = as_text(raw);
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(begin, end + kEnd.size() - begin);
}

}  // namespace

std::optional<std::string> find_pgp_message(std::span<const std::uint8_t> raw) {
  // Replacing invalid UTF-8 never touches an ASCII byte, so the markers stand at the same
  // places in the raw bytes as in their text form: only the block itself is converted.
  const auto block = pgp_block(raw);
  if (!block) return std::nullopt;
  if (util::valid_utf8(*block)) return std::string(*block);
  return util::json::lossy_utf8(*block);
}

bool looks_like_mime(std::string_view text) {
  std::size_t start = 0;
  for (int line = 0; line < 25 && start < text.size(); ++line) {
    std::size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::string lower = util::to_lower_ascii(l.substr(0, 13));
    if (lower == "content-type:" || lower == "mime-version:") return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

Content extract_content(std::span<const std::uint8_t> bytes) {
  Content c;
  auto message = mime::parse_message(bytes);
  GMimeObject* top = message ? g_mime_message_get_mime_part(message.get()) : nullptr;
  if (!top) {
    c.text = util::json::lossy_utf8(as_text(bytes));
    return c;
  }
  std::vector<GMimeObject*> leaves;
  collect_leaves(top, leaves);
  GMimeObject* text_part = nullptr;
  GMimeObject* html_part = nullptr;
  for (GMimeObject* o : leaves) {
    if (!text_part && is_body_candidate(o, "plain")) text_part = o;
    if (!html_part && is_body_candidate(o, "html")) html_part = o;
  }
  if (html_part) c.html = mime::text_of(GMIME_PART(html_part));
  if (text_part) c.text = body_text(text_part);
  else if (c.html) c.text = text_from_html(*c.html);
  else c.text = std::string(kNoReadableText);

  for (GMimeObject* o : leaves) {
    if (o == text_part || o == html_part) continue;
    if (GMIME_IS_MESSAGE_PART(o)) {
      // A message sent as an attachment ("forward as attachment", a bounce's original):
      // listed whole, so that it can be opened and saved, rather than lost from view.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(o));
      if (!inner) continue;
      const std::string whole = mime::serialize(GMIME_OBJECT(inner));
      if (whole.empty()) continue;
      Attachment a;
      a.bytes.assign(whole.begin(), whole.end());
      a.filename = attachment_name(o);
      if (a.filename == "attachment") a.filename = "message.eml";
      a.mime = mime::declared_media_type(o).value_or("message/rfc822");
      c.attachments.push_back(std::move(a));
      continue;
    }
    if (!GMIME_IS_PART(o)) continue;
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(o);
    // Pictures the HTML refers to by Content-ID.
    if (d && mime::has_header(o, "Content-ID") && ieq(g_mime_content_disposition_get_disposition(d), "inline")) continue;
    Attachment a;
    if (GMIME_IS_TEXT_PART(o)) {
      std::string t = mime::text_of(GMIME_PART(o));
      // The UTF-8 text, unless making it replaced bytes that do not read in the declared
      // charset (or in UTF-8, when none is declared: a CSV written in windows-1252 without
      // saying so): then the bytes as sent, so that the saved file is the one sent.
      if (t.find(kReplacement) != std::string::npos) {
        auto raw = mime::decoded_content(GMIME_PART(o));
        if (replacements(as_text(raw)) < replacements(t)) {
          a.bytes = std::move(raw);
          t.clear();
        }
      }
      if (a.bytes.empty()) a.bytes.assign(t.begin(), t.end());
    } else {
      a.bytes = mime::decoded_content(GMIME_PART(o));
    }
    if (a.bytes.empty()) continue;
    a.filename = attachment_name(o);
    a.mime = mime::declared_media_type(o).value_or("application/octet-stream");
    c.attachments.push_back(std::move(a));
  }
  return c;
}

std::optional<ByteRange> signed_region(std::span<const std::uint8_t> raw, std::string_view boundary) {
  const std::string_view s = as_text(raw);
  const auto body = body_start(s);
  if (!body) return std::nullopt;
  const std::string delim = "--" + std::string(boundary);
  auto open = find_delimiter(s, delim, *body, *body);
  if (!open || open->closing) return std::nullopt;
  const std::size_t begin = open->after;
  // The next delimiter line must follow CR LF; that CR LF belongs to it.
  auto next = find_delimiter(s, delim, *body, begin);
  if (!next || next->at < begin + 2) return std::nullopt;
  return ByteRange{begin, next->at - 2};
}

std::optional<Detached> extract_detached(std::span<const std::uint8_t> raw) {
  if (!declares_signed(raw)) return std::nullopt;
  auto message = mime::parse_message(raw);
  if (!message) return std::nullopt;
  GMimeObject* top = g_mime_message_get_mime_part(message.get());
  if (!top || !GMIME_IS_MULTIPART(top)) return std::nullopt;
  GMimeContentType* ct = g_mime_object_get_content_type(top);
  if (!ct || !ieq(g_mime_content_type_get_media_type(ct), "multipart") ||
      !ieq(g_mime_content_type_get_media_subtype(ct), "signed"))
    return std::nullopt;
  const char* boundary = g_mime_content_type_get_parameter(ct, "boundary");
  if (!boundary) return std::nullopt;
  GMimeMultipart* signed_mp = GMIME_MULTIPART(top);
  if (g_mime_multipart_get_count(signed_mp) != 2) return std::nullopt;
  GMimeObject* first = g_mime_multipart_get_part(signed_mp, 0);
  GMimeObject* second = g_mime_multipart_get_part(signed_mp, 1);
  if (!GMIME_IS_PART(second)) return std::nullopt;
  GMimeContentType* sct = g_mime_object_get_content_type(second);
  if (!sct || !ieq(g_mime_content_type_get_media_type(sct), "application") ||
      !ieq(g_mime_content_type_get_media_subtype(sct), "pgp-signature"))
    return std::nullopt;
  const auto region = signed_region(raw, boundary);
  if (!region) return std::nullopt;
  const auto signed_bytes = raw.subspan(region->begin, region->end - region->begin);
  // The bytes that are checked must be the part that is shown: GMime's first part and the
  // region read on its own must come out the same.
  auto alone = mime::parse_part(signed_bytes);
  if (!alone || mime::serialize(alone.get()) != mime::serialize(first)) return std::nullopt;
  Detached d;
  d.signed_bytes.assign(signed_bytes.begin(), signed_bytes.end());
  d.signature = mime::decoded_content(GMIME_PART(second));
  return d;
}

crypto::SigStatus verify_detached_mime(std::span<const std::uint8_t> raw, const std::vector<std::string>& signers) {
  const auto d = extract_detached(raw);
  if (!d) return crypto::SigStatus::None;
  // Without a key of the sender nothing was checked: an unknown signer is not a bad one.
  if (!crypto::any_signer_key(signers)) return crypto::SigStatus::None;
  return crypto::verify_detached(d->signed_bytes, d->signature, signers) ? crypto::SigStatus::Good
                                                                          : crypto::SigStatus::Failed;
}

Decoded decode_body(std::span<const std::uint8_t> raw, const DecryptStep& decrypt, const SignatureStep& verify) {
  Decoded out;
  const auto block = pgp_block(raw);
  if (!block) {
    Content c = extract_content(raw);
    out.text = std::move(c.text);
    out.html = std::move(c.html);
    out.attachments = std::move(c.attachments);
    out.sig = verify(raw);
    return out;
  }
  // Only the block counts from here on: text around it is not shown.
  out.encrypted = true;
  crypto::Decrypted d;
  try {
    // The block is handed over where it lies when it is UTF-8 already (an armoured block
    // is ASCII), as find_pgp_message would give it.
    if (util::valid_utf8(*block)) d = decrypt(*block);
    else d = decrypt(util::json::lossy_utf8(*block));
  } catch (const util::Error& e) {
    // A compressed bomb is refused at the cap: say so, not that the key was wrong.
    out.text = std::string(e.kind() == util::ErrorKind::TooLarge ? kTooLargeNotice : kUndecryptableNotice);
    return out;
  } catch (...) {
    out.text = std::string(kUndecryptableNotice);
    return out;
  }
  const std::string_view plain = d.plaintext.view();
  if (!looks_like_mime(plain)) {
    out.text = std::string(plain);
    out.sig = d.sig;
    return out;
  }
  Content c = extract_content(as_bytes(plain));
  out.text = std::move(c.text);
  out.html = std::move(c.html);
  out.attachments = std::move(c.attachments);
  out.sig = d.sig;
  if (out.sig == crypto::SigStatus::None) {
    // The plaintext comes with LF line ends; a multipart/signed inside it was signed with
    // CR LF ones, which the region needs, so it is checked in that form. Only a plaintext
    // whose header block declares multipart/signed can hold such a signature: the header
    // block in CR LF form is the start of the whole in that form, ending at the same blank
    // line, so the rest is converted only for a signed one.
    const auto body = body_start(plain);
    if (body && declares_signed(as_bytes(crypto::canonical_text(plain.substr(0, *body))))) {
      const std::string canonical = crypto::canonical_text(plain);
      out.sig = verify(as_bytes(canonical));
    }
  }
  return out;
}

DecryptStep decrypt_step(const crypto::Session& session, const std::vector<std::string>& signers) {
  return [&session, &signers](std::string_view armored) {
    return crypto::decrypt_to_text_verified(session, as_bytes(armored), signers);
  };
}

SignatureStep signature_step(const std::vector<std::string>& signers) {
  return [&signers](std::span<const std::uint8_t> bytes) { return verify_detached_mime(bytes, signers); };
}

void store_decoded(store::Db& db, const std::string& id, std::string& raw, Decoded& decoded) {
  std::string replaced;
  if (!util::valid_utf8(raw)) replaced = util::json::lossy_utf8(raw);
  std::vector<store::AttachmentInput> rows;
  rows.reserve(decoded.attachments.size());
  for (auto& a : decoded.attachments) rows.push_back({std::move(a.filename), std::move(a.mime), std::move(a.bytes)});
  store::MessageContent content;
  content.text = decoded.text;
  content.text_nul_terminated = true;
  if (decoded.html) content.html = *decoded.html;
  content.raw = replaced.empty() ? std::string_view(raw) : std::string_view(replaced);
  content.encrypted = decoded.encrypted;
  content.sig_status = crypto::sig_status_word(decoded.sig);
  content.attachments = rows;
  content.raw_stored = [&] {
    std::string().swap(raw);
    std::string().swap(replaced);
  };
  store::write_message_content(db, id, content);
}

}  // namespace mime
