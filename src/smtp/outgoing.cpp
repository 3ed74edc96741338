#include "smtp/outgoing.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "crypto/encrypt.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/random.h"
#include "util/strings.h"

namespace smtp {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Room for `size` bytes in `out`, for a message or entity built in one buffer: a large one
// in whole huge pages (util/memory.h), advised before its first byte is written, and its
// pages up to `size` brought in ahead of the writing for as long as the returned helper
// is kept.
[[nodiscard]] util::FreshPagesAhead reserve_large(std::string& out, std::size_t size) {
  out.reserve(util::huge_page_capacity(size));
  util::prefer_huge_pages(out.data(), out.capacity());
  return util::FreshPagesAhead(out.data() + out.size(), size > out.size() ? size - out.size() : 0);
}

bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string without_line_breaks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Length of the last line of a header value being built (after its last CRLF).
std::size_t tail_length(const std::string& s) {
  const auto nl = s.rfind('\n');
  return nl == std::string::npos ? s.size() : s.size() - nl - 1;
}

// Encoded words of UTF-8 text, each of at most `first_room` (then 75) characters, never
// splitting a UTF-8 sequence.
std::vector<std::string> encoded_words(std::string_view text, std::size_t first_room) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t room = first_room;
  while (i < text.size() || words.empty()) {
    // "=?utf-8?B?" and "?=" take 12; the base64 takes 4 per 3 bytes.
    std::size_t max_bytes = room > 12 + 4 ? (room - 12) / 4 * 3 : 3;
    std::size_t n = std::min(max_bytes, text.size() - i);
    if (i + n < text.size())
      while (n > 1 && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
    words.push_back("=?utf-8?B?" + util::b64_encode(text.substr(i, n)) + "?=");
    i += n;
    room = 75;
    if (text.empty()) break;
  }
  return words;
}

bool needs_encoding(std::string_view text) { return !printable_ascii(text) || text.find("=?") != std::string_view::npos; }

// A parameter value in double quotes: RFC 2047 words (blank-separated) when not ASCII.
std::string quoted_param(std::string_view value, bool escape) {
  std::string inner;
  if (needs_encoding(value)) {
    for (const auto& w : encoded_words(value, 75)) {
      if (!inner.empty()) inner += ' ';
      inner += w;
    }
  } else if (escape) {
    for (char c : value) {
      if (c == '"' || c == '\\') inner += '\\';
      inner += c;
    }
  } else {
    inner = value;
  }
  return "\"" + inner + "\"";
}

// The text of a plain-form part body: 7bit when it is short-lined printable ASCII, else
// (or always, with `force_quoted`) quoted-printable. Line ends become CRLF; the result ends
// with CRLF unless empty.
struct EncodedText {
  const char* encoding;
  std::string body;
};

EncodedText encode_text(std::string_view text, bool force_quoted = false) {
  const std::string canon = canonical_crlf(text);
  const auto lines = util::split(canon, '\n');
  bool seven_bit = true;
  for (const auto& raw : lines) {
    std::string_view line(raw);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 998) seven_bit = false;
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c > 0x7e) seven_bit = false;
  }
  std::string out;
  if (seven_bit && !force_quoted) {
    out = canon;
  } else {
    seven_bit = false;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::string_view line(lines[n]);
      const bool last = n + 1 == lines.size();
      if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (last && line.empty()) break;
      std::string enc;
      std::size_t col = 0;
      for (std::size_t k = 0; k < line.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(line[k]);
        const bool at_end = k + 1 == line.size();
        std::string piece;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_end)) {
          piece = static_cast<char>(c);
        } else {
          piece = {'=', kHex[c >> 4], kHex[c & 15]};
        }
        if (col + piece.size() > 75) {
          enc += "=\r\n";
          col = 0;
        }
        // An encoded line that would start "From " starts "=46rom " instead: mbox-style
        // stores and gateways write such a line ">From ", which would change a signed text.
        if (col == 0 && c == 'F' && line.substr(k).starts_with("From ")) piece = "=46";
        enc += piece;
        col += piece.size();
      }
      out += enc;
      if (!last) out += kCrlf;
    }
  }
  if (!out.empty() && !out.ends_with(kCrlf)) out += kCrlf;
  return {seven_bit ? "7bit" : "quoted-printable", out};
}

std::string text_part(const char* subtype, std::string_view text) {
  EncodedText e = encode_text(text);
  return std::string("Content-Type: text/") + subtype + "; charset=utf-8\r\nContent-Transfer-Encoding: " + e.encoding +
         "\r\n\r\n" + e.body;
}

// "type/subtype" with optional "; attribute=value" parameters (token or quoted string).
bool valid_content_type(std::string_view ct) {
  auto token = [](std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t)
      if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
        return false;
    return true;
  };
  const auto parts = util::split(ct, ';');
  const std::string essence = util::trim(parts[0]);
  const auto slash = essence.find('/');
  if (slash == std::string::npos || !token(essence.substr(0, slash)) || !token(essence.substr(slash + 1))) return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string p = util::trim(parts[i]);
    const auto eq = p.find('=');
    if (eq == std::string::npos || !token(util::trim(p.substr(0, eq)))) return false;
    const std::string v = util::trim(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      if (!printable_ascii(v)) return false;
    } else if (!token(v)) {
      return false;
    }
  }
  return true;
}

// Appends one attachment part (its headers, the base64 lines, a closing CRLF) to `out`.
void append_attachment_part(std::string& out, const std::string& type_text, const std::string& name_param,
                            const std::string& filename_param, const std::vector<std::uint8_t>& content) {
  out += "Content-Type: " + type_text + "; name=" + name_param + "\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "Content-Disposition: attachment; " + filename_param + "\r\n\r\n";
  append_b64_wrapped(out, content);
  out += kCrlf;
}

// Room for the attachments' parts, so that a message is built in one buffer: the base64
// lines with their line ends and some room for each part's headers.
std::size_t attachments_room(const std::vector<OutgoingAttachment>& attachments) {
  std::size_t n = 0;
  for (const auto& a : attachments) n += wrapped_b64_size(a.content.size()) + 512 + 3 * (a.filename.size() + a.content_type.size());
  return n;
}

std::string display_name(std::string_view name) {
  const std::string clean = without_line_breaks(name);
  if (needs_encoding(clean)) {
    std::string out;
    for (const auto& w : encoded_words(clean, 75)) {
      if (!out.empty()) out += "\r\n ";
      out += w;
    }
    return out;
  }
  bool atoms = true;
  for (unsigned char c : clean)
    if (!atext(c) && c != ' ') atoms = false;
  if (atoms && !clean.empty() && clean.front() != ' ' && clean.back() != ' ') return clean;
  std::string out = "\"";
  for (char c : clean) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string mailbox_text(const Mailbox& m) {
  if (!m.name || m.name->empty()) return m.address;
  return display_name(*m.name) + " <" + m.address + ">";
}

// "Name: a, b, c", folded between entries to keep lines within 78 characters.
std::string address_header(std::string_view field, const std::vector<std::string>& items) {
  std::string out = std::string(field) + ": ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      const auto first_line = items[i].find('\r');
      const std::size_t next = first_line == std::string::npos ? items[i].size() : first_line;
      out += tail_length(out) + 2 + next > 78 ? ",\r\n " : ", ";
    }
    out += items[i];
  }
  return out + "\r\n";
}

// From, To, Cc, Subject, Date, Message-ID and MIME-Version of the signed and encrypted forms.
std::string pgp_header_block(std::string_view from, const std::vector<std::string>& to,
                             const std::vector<std::string>& cc, std::string_view subject, const ThreadIds& thread) {
  auto safe_all = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(safe_name(s));
    return out;
  };
  std::string out = "From: " + safe_name(from) + "\r\n";
  // Folded between addresses, so that a long list keeps within the length of a mail line.
  out += address_header("To", safe_all(to));
  if (!cc.empty()) out += address_header("Cc", safe_all(cc));
  // A subject's quotes and backslashes are its own text: only its line breaks go.
  out += "Subject: " + header_text(without_line_breaks(subject), 9) + "\r\n";
  out += "Date: " + date_local(util::clock().now()) + "\r\n";
  out += "Message-ID: " + new_message_id(from) + "\r\n";
  out += thread_headers(thread);
  out += "MIME-Version: 1.0\r\n";
  return out;
}

std::string rfc2822(std::chrono::system_clock::time_point t, bool local) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  const long off = local ? tm.tm_gmtoff / 60 : 0;
  const long abs_off = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, local ? "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld" : "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                off < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
  return buf;
}

}  // namespace

std::string safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '"' && c != '\\') out += c;
  return out;
}

std::string b64_wrap(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_b64_wrapped(out, bytes);
  return out;
}

namespace {
// Appends `text` line by line: what lies between two LFs is copied whole, and each LF goes
// out as CR LF (a CR already before it is part of that line end, not copied twice).
void append_crlf(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    const std::size_t end = nl > from && text[nl - 1] == '\r' ? nl - 1 : nl;
    out.append(text.data() + from, end - from).append("\r\n");
    from = nl + 1;
  }
  out.append(text.data() + from, text.size() - from);
}

}  // namespace

std::string canonical_crlf(std::string_view text) {
  std::string out;
  const auto ahead = reserve_large(out, text.size() + text.size() / 32);
  append_crlf(out, text);
  return out;
}

std::string canonical_crlf(std::string&& text) {
  if (util::is_canonical_crlf(text)) return std::move(text);
  return canonical_crlf(std::string_view(text));
}

std::string new_boundary() {
  std::uint8_t raw[12];
  util::random_bytes(raw, sizeof raw);
  return util::to_hex(raw, sizeof raw);
}

std::string new_message_id(std::string_view from_address) {
  std::string domain;
  const auto at = from_address.rfind('@');
  if (at != std::string_view::npos)
    for (char c : from_address.substr(at + 1))
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-')
        domain += c;
  if (domain.empty()) domain = "localhost";
  return "<" + new_boundary() + "@" + domain + ">";
}

namespace {
// The id inside its angle brackets, or "" when it can't go into a header as one word: blank,
// holding white space, a control or non-ASCII byte or another bracket, or too long for a
// mail line.
std::string bracketed_id(std::string_view id) {
  const std::string trimmed = util::trim(id);
  std::string_view v = trimmed;
  if (!v.empty() && v.front() == '<') v.remove_prefix(1);
  if (!v.empty() && v.back() == '>') v.remove_suffix(1);
  if (v.empty() || v.size() > 900) return "";
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>') return "";
  return "<" + std::string(v) + ">";
}
}  // namespace

std::string thread_headers(const ThreadIds& thread) {
  const std::string reply = bracketed_id(thread.in_reply_to);
  if (reply.empty()) return "";
  std::string out = "In-Reply-To: " + reply + "\r\n";
  std::string refs;
  std::size_t line = 12;  // "References: " minus the blank before the first id
  for (const auto& r : thread.references) {
    const std::string id = bracketed_id(r);
    if (id.empty()) continue;
    if (!refs.empty() && line + 1 + id.size() > 78) {
      refs += "\r\n";
      line = 0;
    }
    refs += refs.empty() ? "" : " ";
    refs += id;
    line += 1 + id.size();
  }
  if (!refs.empty()) out += "References: " + refs + "\r\n";
  return out;
}

std::string date_local(std::chrono::system_clock::time_point t) { return rfc2822(t, true); }
std::string date_utc(std::chrono::system_clock::time_point t) { return rfc2822(t, false); }

// Printable ASCII folded before blanks so that lines keep within 78 characters where the
// words allow; "" when a word is too long for the 998 octets a mail line may hold.
std::string folded_ascii(std::string_view text, std::size_t used) {
  std::string out;
  std::size_t line = used;
  std::size_t at = 0;
  while (at < text.size()) {
    // The next piece: a blank (unless at the start) and the word after it.
    std::size_t end = text.find(' ', at + 1);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    if (at > 0 && piece.front() == ' ' && line + piece.size() > 78) {
      out += "\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
    if (line > 998) return "";
    at = end;
  }
  return out;
}

std::string header_text(std::string_view text, std::size_t used) {
  if (!needs_encoding(text)) {
    if (used + text.size() <= 78) return std::string(text);
    // A long value: folded at its blanks, else (a word too long for a line) as encoded words.
    if (std::string folded = folded_ascii(text, used); !folded.empty()) return folded;
  }
  std::string out;
  for (const auto& w : encoded_words(text, used < 66 ? 78 - used : 12 + 4)) {
    if (!out.empty()) out += "\r\n ";
    out += w;
  }
  return out;
}

std::string parse_bare_address(std::string_view text) {
  if (text.empty()) throw util::Error("empty address");
  if (!printable_ascii(text)) throw util::Error("only printable ASCII is accepted in an address");
  if (text.size() > 254) throw util::Error("address too long");
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) throw util::Error("missing '@'");
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty()) throw util::Error("empty local part");
  if (local.size() > 64) throw util::Error("local part too long");
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') throw util::Error("invalid local part");
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      if (local[i] == '\\') {
        if (++i + 1 >= local.size()) throw util::Error("invalid local part");
      } else if (local[i] == '"') {
        throw util::Error("invalid local part");
      }
    }
  } else {
    bool dot_ok = false;
    for (unsigned char c : local) {
      if (c == '.') {
        if (!dot_ok) throw util::Error("invalid local part");
        dot_ok = false;
      } else if (atext(c)) {
        dot_ok = true;
      } else {
        throw util::Error("invalid local part");
      }
    }
    if (!dot_ok) throw util::Error("invalid local part");
  }
  if (domain.empty()) throw util::Error("empty domain");
  if (domain.front() == '[') {
    if (domain.size() < 3 || domain.back() != ']' ||
        domain.substr(1, domain.size() - 2).find_first_of("[]\\ ") != std::string_view::npos)
      throw util::Error("invalid domain");
  } else {
    for (const auto& label : util::split(domain, '.')) {
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        throw util::Error("invalid domain");
      for (unsigned char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
          throw util::Error("invalid domain");
    }
  }
  return std::string(text);
}

Mailbox parse_mailbox(std::string_view text) {
  const std::string t = util::trim(text);
  if (t.empty()) throw util::Error("empty address");
  if (t.back() != '>') return Mailbox{std::nullopt, parse_bare_address(t)};
  // The '<' that opens the address: the first one outside a quoted display name.
  bool quoted = false;
  std::size_t lt = std::string::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (quoted && t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && t[i] == '<') {
      lt = i;
      break;
    }
  }
  if (lt == std::string::npos) throw util::Error(quoted ? "unbalanced quotes in display name" : "missing '<'");
  Mailbox m;
  m.address = parse_bare_address(std::string_view(t).substr(lt + 1, t.size() - lt - 2));
  std::string name = util::trim(std::string_view(t).substr(0, lt));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string plain;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      plain += name[i];
    }
    name = plain;
  } else if (name.find('"') != std::string::npos) {
    throw util::Error("unbalanced quotes in display name");
  }
  if (!name.empty()) m.name = name;
  return m;
}

namespace {
// Appends `text` to `out`, with each LF as CRLF when `canonical` (a CR already before it is
// kept as part of that line end), else as it is.
void append_text(std::string& out, std::string_view text, bool canonical) {
  if (canonical) append_crlf(out, text);
  else out += text;
}

// The multipart boundaries of the inner entity, drawn in the order it uses them: the
// alternative's (with an HTML text), then the mixed one's (with attachments).
struct EntityBoundaries {
  std::string alternative, mixed;
  std::string related;  // with pictures taken out of the HTML
};
EntityBoundaries entity_boundaries(const std::optional<std::string>& html,
                                   const std::vector<OutgoingAttachment>& attachments, bool pictures = false) {
  EntityBoundaries b;
  if (html && !html->empty()) b.alternative = new_boundary();
  if (pictures && !b.alternative.empty()) b.related = new_boundary();
  if (!attachments.empty()) b.mixed = new_boundary();
  return b;
}

// Whether the text would not reach its reader byte for byte as 8bit, so that a signature
// over it breaks on the way: a line (without its line end) longer than 76 octets (past the
// 998 a mail line may hold SMTP servers refuse the message or break the line, and gateways
// rewrap long lines), a line that ends in a blank or a tab (relays drop them), a line that
// starts "From " (mbox-style relays write ">From "), or a control character other than a
// tab, a lone CR among them (relays make it a line end).
bool needs_quoting(std::string_view text) {
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::size_t len = nl - from;
    if (len > 0 && nl < text.size() && text[nl - 1] == '\r') --len;
    const std::string_view line = text.substr(from, len);
    if (line.size() > 76 || line.starts_with("From ")) return true;
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return true;
    for (unsigned char c : line)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    from = nl + 1;
  }
  return false;
}

// One text part's headers and content: 8bit as the text comes, or quoted-printable (the
// same text once decoded, in short lines of printable ASCII that relays leave alone) when
// the text would not travel unchanged. With `canonical`, the 8bit text's line ends are
// made CRLF as it goes in (the quoted-printable one has them already).
void append_text_part(std::string& out, const char* subtype, std::string_view text, bool canonical) {
  out += "Content-Type: text/";
  out += subtype;
  out += "; charset=utf-8\r\nContent-Transfer-Encoding: ";
  if (!needs_quoting(text)) {
    out += "8bit\r\n\r\n";
    append_text(out, text, canonical);
    return;
  }
  out += "quoted-printable\r\n\r\n";
  std::string encoded = encode_text(text, true).body;
  // A text without a last line end gets none here either: the CRLF that follows belongs to
  // the next delimiter.
  if (!text.ends_with('\n') && encoded.ends_with(kCrlf)) encoded.resize(encoded.size() - 2);
  out += encoded;
}

// A picture the HTML held inline as a data: URL, to go as a part of its own that the HTML
// refers to by its Content-ID: many mail readers show no data: URLs.
struct InlineImage {
  std::string content_id;  // without the angle brackets
  std::string type;        // "image/..." in lower case
  std::vector<std::uint8_t> bytes;
};
struct RelatedHtml {
  std::optional<std::string> html;  // the HTML that refers to them; only with pictures
  std::vector<InlineImage> images;
};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The picture of a data: URL of an image type in base64 ("data:image/png;base64,...", blanks
// and line breaks in the base64 allowed); none for any other URL or content that doesn't
// decode, which then stays as it was.
std::optional<InlineImage> data_url_image(std::string_view value) {
  const std::string head = util::to_lower_ascii(value.substr(0, std::min<std::size_t>(value.size(), 128)));
  if (!head.starts_with("data:image/")) return std::nullopt;
  const auto comma = value.find(',');
  if (comma == std::string_view::npos || comma > head.size()) return std::nullopt;
  const std::string meta = head.substr(5, comma - 5);
  if (!meta.ends_with(";base64")) return std::nullopt;
  std::string type = meta.substr(0, meta.find(';'));
  if (type.size() <= 6) return std::nullopt;  // "image/" without a subtype
  for (unsigned char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  std::string b64;
  b64.reserve(value.size() - comma);
  for (char c : value.substr(comma + 1))
    if (!ascii_space(c)) b64 += c;
  try {
    return InlineImage{"", std::move(type), util::b64_decode_strict(b64)};
  } catch (const util::Error&) {
    // not base64 after all: the URL is left in the HTML as it was written
    return std::nullopt;
  }
}

// The HTML with the src of every img element that holds a data: URL of a picture replaced by
// "cid:" and the Content-ID of that picture's part (one part for each distinct URL). Tags
// are read with their quoted attribute values and comments are skipped, so that text that
// only looks like an img element inside them is left alone.
RelatedHtml with_cid_images(std::string_view html) {
  RelatedHtml out;
  std::string rewritten;
  std::vector<std::pair<std::string_view, std::size_t>> seen;  // URL, index of its picture
  std::size_t copied = 0;  // html[0, copied) is in `rewritten`
  std::size_t i = 0;
  auto name_char = [](char c) { return !ascii_space(c) && c != '/' && c != '>' && c != '='; };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i).starts_with("<!--")) {
      const auto end = html.find("-->", i + 4);
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    std::size_t k = i + 1;
    while (k < html.size() && name_char(html[k])) ++k;
    const bool img = util::to_lower_ascii(html.substr(i + 1, k - i - 1)) == "img";
    // The attributes up to the tag's end.
    while (k < html.size() && html[k] != '>') {
      if (ascii_space(html[k]) || html[k] == '/') {
        ++k;
        continue;
      }
      const std::size_t name_at = k;
      while (k < html.size() && name_char(html[k])) ++k;
      if (k == name_at) ++k;  // a stray "=": skipped
      const std::string name = util::to_lower_ascii(html.substr(name_at, k - name_at));
      std::size_t v = k;
      while (v < html.size() && ascii_space(html[v])) ++v;
      if (v >= html.size() || html[v] != '=') continue;
      ++v;
      while (v < html.size() && ascii_space(html[v])) ++v;
      std::size_t value_at = v, value_end;
      if (v < html.size() && (html[v] == '"' || html[v] == '\'')) {
        value_at = v + 1;
        value_end = html.find(html[v], value_at);
        if (value_end == std::string_view::npos) value_end = html.size();
        k = std::min(html.size(), value_end + 1);
      } else {
        value_end = v;
        while (value_end < html.size() && !ascii_space(html[value_end]) && html[value_end] != '>') ++value_end;
        k = value_end;
      }
      if (!img || name != "src") continue;
      std::string_view value = html.substr(value_at, value_end - value_at);
      while (!value.empty() && ascii_space(value.front())) value.remove_prefix(1);
      std::size_t index = out.images.size();
      bool known = false;
      for (const auto& [url, n] : seen)
        if (url == value) {
          index = n;
          known = true;
        }
      if (!known) {
        auto image = data_url_image(value);
        if (!image) continue;
        image->content_id = new_boundary() + "@inline";
        out.images.push_back(std::move(*image));
        seen.emplace_back(value, index);
      }
      rewritten.append(html.substr(copied, value_at - copied));
      rewritten += "cid:" + out.images[index].content_id;
      copied = value_end;
    }
    i = k;
  }
  // Without pictures the HTML is used as it is: no copy of it here.
  if (!out.images.empty()) {
    rewritten.append(html.substr(copied));
    out.html = std::move(rewritten);
  }
  return out;
}

// "image-{n}.{subtype}" for the n-th picture (from 1), the subtype cut to its letters and
// digits ("svg+xml" gives "svg").
std::string image_file_name(const InlineImage& image, std::size_t n) {
  std::string ext;
  for (char c : image.type.substr(image.type.find('/') + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) break;
    ext += c;
  }
  if (ext == "jpeg") ext = "jpg";
  return "image-" + std::to_string(n) + (ext.empty() ? "" : "." + ext);
}

// Room for the pictures' parts.
std::size_t images_room(const std::vector<InlineImage>& images) {
  std::size_t n = 0;
  for (const auto& im : images) n += wrapped_b64_size(im.bytes.size()) + 256 + im.type.size();
  return n;
}

// multipart/related of the HTML part (written by `html_part`, ending with CRLF or not)
// and the pictures it refers to, each an inline part with its Content-ID; the entity ends
// with CRLF.
void append_related(std::string& out, const std::string& boundary, const std::vector<InlineImage>& images,
                    const std::function<void(std::string&)>& html_part) {
  out += "Content-Type: multipart/related; boundary=\"" + boundary + "\"; type=\"text/html\"\r\n\r\n--" + boundary +
         "\r\n";
  html_part(out);
  if (!out.ends_with(kCrlf)) out += kCrlf;
  out.reserve(out.size() + images_room(images));
  for (std::size_t n = 0; n < images.size(); ++n) {
    const auto& im = images[n];
    const std::string name = image_file_name(im, n + 1);
    out += "--" + boundary + "\r\nContent-Type: " + im.type + "; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <" + im.content_id +
           ">\r\nContent-Disposition: inline; filename=\"" + name + "\"\r\n\r\n";
    append_b64_wrapped(out, im.bytes);
    out += kCrlf;
  }
  out += "--" + boundary + "--\r\n";
}

// The inner entity's text: the plain text part, or the alternative of it and the HTML one.
// With `canonical`, the texts' line ends are made CRLF as they go in (what else goes in has
// CRLF line ends already), so the whole entity is canonical without a second copy.
// The HTML (already with its pictures taken out, `images`) goes in a multipart/related with
// them when there are any.
std::string entity_text(std::string_view body, const std::optional<std::string>& html, bool canonical,
                        const EntityBoundaries& b, const std::vector<InlineImage>& images = {}) {
  std::string text;
  if (b.alternative.empty()) {
    append_text_part(text, "plain", body, canonical);
    return text;
  }
  const std::string& b1 = b.alternative;
  text = "Content-Type: multipart/alternative; boundary=\"" + b1 + "\"\r\n\r\n";
  text += "--" + b1 + "\r\n";
  append_text_part(text, "plain", body, canonical);
  text += kCrlf;
  text += "--" + b1 + "\r\n";
  if (b.related.empty()) {
    append_text_part(text, "html", *html, canonical);
  } else {
    append_related(text, b.related, images, [&](std::string& out) { append_text_part(out, "html", *html, canonical); });
  }
  text += kCrlf;
  text += "--" + b1 + "--\r\n";
  return text;
}

// The data: pictures of the HTML, if any (none without HTML), and the HTML the entity then
// carries: the given one, or the one that refers to its pictures by cid.
RelatedHtml related_html(const std::optional<std::string>& html) {
  if (!html || html->empty()) return {};
  return with_cid_images(*html);
}
const std::optional<std::string>& html_of(const std::optional<std::string>& html, const RelatedHtml& rel) {
  return rel.images.empty() ? html : rel.html;
}

// The bytes the whole entity takes at most, around its text.
std::size_t entity_room(const std::string& text, const std::vector<OutgoingAttachment>& attachments) {
  return attachments.empty() ? text.size() : text.size() + attachments_room(attachments) + 256;
}

// Appends the whole entity to `out`: the text alone, or the multipart/mixed of it and the
// attachments.
void append_entity(std::string& out, const std::string& text, const std::vector<OutgoingAttachment>& attachments,
                   const EntityBoundaries& b) {
  if (attachments.empty()) {
    out += text;
    return;
  }
  const std::string& b2 = b.mixed;
  out += "Content-Type: multipart/mixed; boundary=\"" + b2 + "\"\r\n\r\n--" + b2 + "\r\n";
  out += text;
  out += kCrlf;
  for (const auto& a : attachments) {
    const std::string name = quoted_param(safe_name(a.filename), false);
    out += "--" + b2 + "\r\n";
    append_attachment_part(out, safe_name(a.content_type), name, "filename=" + name, a.content);
  }
  out += "--" + b2 + "--\r\n";
}

std::string inner_entity(std::string_view body, const std::optional<std::string>& html,
                         const std::vector<OutgoingAttachment>& attachments, bool canonical) {
  RelatedHtml rel = related_html(html);
  const EntityBoundaries b = entity_boundaries(html, attachments, !rel.images.empty());
  std::string text = entity_text(body, html_of(html, rel), canonical, b, rel.images);
  if (attachments.empty()) return text;
  std::string out;
  const auto ahead = reserve_large(out, entity_room(text, attachments));
  append_entity(out, text, attachments, b);
  return out;
}
}  // namespace

std::string inner_text_part(std::string_view body, const std::optional<std::string>& html,
                            const std::vector<OutgoingAttachment>& attachments) {
  return inner_entity(body, html, attachments, false);
}

std::string canonical_inner_text_part(std::string_view body, const std::optional<std::string>& html,
                                      const std::vector<OutgoingAttachment>& attachments) {
  return inner_entity(body, html, attachments, true);
}

namespace {
// The armoured text as the last part's body: its line ends made CRLF as it goes in, and a
// CRLF after it unless it ends with a line end.
void append_armour(std::string& out, std::string_view text) {
  append_crlf(out, text);
  if (!text.ends_with('\n')) out += kCrlf;
}
// Room for an armoured text once its line ends are CRLF: armour lines carry 64 characters,
// so a CR for every 32 is more than enough (a text of shorter lines only makes the buffer
// grow).
std::size_t armour_room(std::string_view text) { return text.size() + text.size() / 32 + 2; }
}  // namespace

namespace {
// The signed form up to its first part: the header block, the multipart/signed type, the
// preamble and the first delimiter line.
std::string signed_head(std::string_view from, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                        std::string_view subject, const std::string& b, const ThreadIds& thread) {
  std::string out = pgp_header_block(from, to, cc, subject, thread);
  out += "Content-Type: multipart/signed; micalg=\"pgp-sha512\"; protocol=\"application/pgp-signature\"; boundary=\"";
  out += b;
  out += "\"\r\n\r\nThis is an OpenPGP/MIME signed message (RFC 3156).\r\n--";
  out += b;
  out += kCrlf;
  return out;
}
// After the signed part: the signature part and the closing delimiter.
void append_signed_tail(std::string& out, const std::string& b, std::string_view signature) {
  out += "\r\n--";
  out += b;
  out += "\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
         "Content-Description: OpenPGP digital signature\r\n"
         "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n";
  append_armour(out, signature);
  out += "--";
  out += b;
  out += "--\r\n";
}
// The signature part's bytes apart from the armour.
constexpr std::size_t kSignedTailRoom = 256;
// An armoured signature of the largest keys is under 4 KiB.
constexpr std::size_t kSignatureRoom = 8192;
}  // namespace

std::string build_pgp_mime_signed(std::string_view from, const std::vector<std::string>& to,
                                  const std::vector<std::string>& cc, std::string_view subject,
                                  std::string_view signed_part, std::string_view signature,
                                  const ThreadIds& thread) {
  const std::string b = new_boundary();
  std::string out = signed_head(from, to, cc, subject, b, thread);
  // One buffer for the whole: the signed part is copied once, never moved by growth.
  const auto ahead = reserve_large(out, out.size() + signed_part.size() + kSignedTailRoom + armour_room(signature));
  out += signed_part;
  append_signed_tail(out, b, signature);
  return out;
}

std::string build_signed_message(std::string_view from, const std::vector<std::string>& to,
                                 const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                                 const std::optional<std::string>& html,
                                 const std::vector<OutgoingAttachment>& attachments,
                                 const std::function<std::string(std::string_view)>& sign,
                                 const ThreadIds& thread) {
  // The whole message in one buffer of its size: the head, then the entity, written once
  // where it stays and signed there, then the signature part. The boundaries and the
  // Message-ID are drawn in the order of the parts: the entity's, then the message's.
  RelatedHtml rel = related_html(html);
  const EntityBoundaries eb = entity_boundaries(html, attachments, !rel.images.empty());
  const std::string text = entity_text(body, html_of(html, rel), true, eb, rel.images);
  const std::string b = new_boundary();
  std::string out = signed_head(from, to, cc, subject, b, thread);
  const std::size_t head = out.size();
  const auto ahead = reserve_large(out, head + entity_room(text, attachments) + kSignedTailRoom + kSignatureRoom);
  append_entity(out, text, attachments, eb);
  const std::string signature = sign(std::string_view(out).substr(head));
  append_signed_tail(out, b, signature);
  return out;
}

namespace {
// The encrypted form up to the armour: the header block, the multipart/encrypted type, the
// version part and the headers of the part the armour is the body of.
std::string encrypted_head(std::string_view from, const std::vector<std::string>& to,
                           const std::vector<std::string>& cc, std::string_view subject, const std::string& b,
                           const ThreadIds& thread) {
  std::string out = pgp_header_block(from, to, cc, subject, thread);
  out += "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"";
  out += b;
  out += "\"\r\n\r\nThis is an OpenPGP/MIME encrypted message (RFC 3156).\r\n--";
  out += b;
  out += "\r\nContent-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version identification\r\n\r\n"
         "Version: 1\r\n--";
  out += b;
  out += "\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n"
         "Content-Description: OpenPGP encrypted message\r\n"
         "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
  return out;
}
}  // namespace

std::string build_pgp_mime(std::string_view from, const std::vector<std::string>& to,
                           const std::vector<std::string>& cc, std::string_view subject, std::string_view armored,
                           const ThreadIds& thread) {
  const std::string b = new_boundary();
  std::string out = encrypted_head(from, to, cc, subject, b, thread);
  const auto ahead = reserve_large(out, out.size() + armour_room(armored) + b.size() + 8);
  append_armour(out, armored);
  out += "--";
  out += b;
  out += "--\r\n";
  return out;
}

std::string build_encrypted_message(std::string_view from, const std::vector<std::string>& to,
                                    const std::vector<std::string>& cc, std::string_view subject,
                                    std::span<const std::uint8_t> packets, const ThreadIds& thread) {
  const std::string b = new_boundary();
  std::string out = encrypted_head(from, to, cc, subject, b, thread);
  // The armour is written straight into the message (it ends with its line end).
  const auto ahead = reserve_large(out, out.size() + crypto::armoured_message_size(packets.size()) + b.size() + 8);
  crypto::append_armoured_message(out, packets);
  out += "--";
  out += b;
  out += "--\r\n";
  return out;
}

std::string build_plain(std::string_view from, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                        std::string_view subject, std::string_view body, const std::optional<std::string>& html,
                        const std::vector<OutgoingAttachment>& attachments, const ThreadIds& thread) {
  if (to.empty()) throw util::Error("add at least one recipient");
  Mailbox sender;
  try {
    sender = parse_mailbox(from);
  } catch (const util::Error& e) {
    throw util::Error("invalid From '" + std::string(from) + "': " + e.outer());
  }
  auto mailboxes = [](const std::vector<std::string>& list, const char* what) {
    std::vector<std::string> out;
    for (const auto& entry : list) {
      try {
        out.push_back(mailbox_text(parse_mailbox(entry)));
      } catch (const util::Error& e) {
        throw util::Error(std::string(what) + " '" + entry + "': " + e.outer());
      }
    }
    return out;
  };
  const auto to_items = mailboxes(to, "invalid recipient");
  const auto cc_items = mailboxes(cc, "invalid Cc");

  std::string out = address_header("From", {mailbox_text(sender)});
  out += address_header("To", to_items);
  if (!cc_items.empty()) out += address_header("Cc", cc_items);
  out += "Subject: " + header_text(without_line_breaks(subject), 9) + "\r\n";
  out += "Date: " + date_utc(util::clock().now()) + "\r\n";
  out += "Message-ID: " + new_message_id(sender.address) + "\r\n";
  out += thread_headers(thread);
  out += "MIME-Version: 1.0\r\n";

  std::string entity;
  const bool has_html = html && !html->empty();
  if (!has_html) {
    entity = text_part("plain", body);
  } else {
    const RelatedHtml rel = with_cid_images(*html);
    const std::string b1 = new_boundary();
    entity = "Content-Type: multipart/alternative; boundary=\"" + b1 + "\"\r\n\r\n";
    entity += "--" + b1 + "\r\n" + text_part("plain", body);
    entity += "--" + b1 + "\r\n";
    if (rel.images.empty()) {
      entity += text_part("html", *html);
    } else {
      append_related(entity, new_boundary(), rel.images, [&](std::string& out) { out += text_part("html", *rel.html); });
    }
    entity += "--" + b1 + "--\r\n";
  }
  // The message is built in one buffer sized for it: the attachments are encoded straight
  // into it.
  const auto ahead = reserve_large(out, out.size() + entity.size() + attachments_room(attachments) + 256);
  if (attachments.empty()) {
    out += entity;
    return out;
  }
  {
    const std::string b2 = new_boundary();
    std::string& mixed = out;
    mixed += "Content-Type: multipart/mixed; boundary=\"" + b2 + "\"\r\n\r\n";
    mixed += "--" + b2 + "\r\n" + entity;
    for (const auto& a : attachments) {
      const std::string type = util::trim(a.content_type);
      const std::string name = without_line_breaks(a.filename);
      std::string filename_param;
      if (needs_encoding(name)) {
        // RFC 2231 for the file name, RFC 2047 words in the older name parameter.
        filename_param = "filename*=utf-8''";
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (unsigned char c : name) {
          const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
          if (plain) {
            filename_param += static_cast<char>(c);
          } else {
            filename_param += {'%', kHex[c >> 4], kHex[c & 15]};
          }
        }
      } else {
        filename_param = "filename=" + quoted_param(name, true);
      }
      mixed += "--" + b2 + "\r\n";
      append_attachment_part(mixed, valid_content_type(type) ? type : "application/octet-stream",
                             quoted_param(name, true), filename_param, a.content);
    }
    mixed += "--" + b2 + "--\r\n";
  }
  return out;
}

}  // namespace smtp
