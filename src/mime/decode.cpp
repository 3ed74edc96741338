#include "mime/decode.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "crypto/signatures.h"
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

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence at s[i] and its scalar value (input is valid UTF-8).
std::size_t next_scalar(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Text of an HTML body for a message without a text body: tags (and stray angle
// brackets) dropped, white space folded into single blanks. Entities stay as written.
std::string text_from_html(std::string_view html) {
  std::string bare;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) bare += c;
  }
  std::string out, word;
  for (std::size_t i = 0; i < bare.size();) {
    char32_t c;
    const std::size_t n = next_scalar(bare, i, c);
    if (is_unicode_space(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(bare, i, n);
    }
    i += n;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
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
  if (text_part) c.text = mime::text_of(GMIME_PART(text_part));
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
