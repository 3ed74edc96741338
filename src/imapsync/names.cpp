/*
 * Builds and splits the colon-joined ids of folders and messages, looks mailbox names up in a
 * fixed table, and converts names between IMAP's modified UTF-7 and UTF-8. Ids carry the raw name,
 * so decoding serves display and never feeds back into an id. The message id is "ext:", the folder
 * id, ":" and the UID text, and the splitting functions depend on exactly that layout. Nothing
 * here keeps state between calls, so calls need no order.
 */
#include "imapsync/names.h"
#include "util/json.h"

#include <charconv>

#include "mailstream/stream.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace imapsync {
namespace {

struct FolderRow {
  const char* name;
  unsigned rank;
  const char* glyph;
  bool sent;
  bool trash;
};

// Keys must be lower case, since the lookup lower-cases only the name it is given. The columns are
// independent: "sent mail" counts as sent, yet has the glyph and rank of an ordinary folder.
constexpr FolderRow kFolders[] = {
    {"inbox", 0, "inbox", false, false},
    {"drafts", 1, "draft", false, false},
    {"sent", 2, "sent", true, false},
    {"sent items", 2, "sent", true, false},
    {"[gmail]/sent mail", 2, "sent", true, false},
    {"sent mail", 10, "folder", true, false},
    {"junk", 3, "junk", false, false},
    {"spam", 3, "junk", false, false},
    {"archive", 4, "folder", false, false},
    {"trash", 5, "trash", false, true},
    {"bin", 5, "trash", false, true},
    {"deleted", 5, "trash", false, true},
    {"deleted items", 5, "trash", false, true},
    {"deleted messages", 5, "trash", false, true},
    {"[gmail]/trash", 5, "trash", false, true},
    {"[gmail]/bin", 5, "trash", false, true},
};
constexpr FolderRow kOther{"", 10, "folder", false, false};

const FolderRow& folder_row(std::string_view raw) {
  const std::string lower = util::to_lower_ascii(raw);
  for (const auto& row : kFolders)
    if (lower == row.name) return row;
  return kOther;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Code points of valid UTF-8 text.
std::vector<std::uint32_t> code_points(std::string_view utf8) {
  // The loop below checks neither lead bytes nor sequence lengths, so it relies on this cleaned
  // copy; on raw input a cut-off sequence could read past the end.
  const std::string clean = util::json::lossy_utf8(utf8);
  std::vector<std::uint32_t> out;
  const auto* b = reinterpret_cast<const unsigned char*>(clean.data());
  for (std::size_t i = 0; i < clean.size();) {
    unsigned char c = b[i];
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

int modified_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}


std::string folder_id(std::string_view account, std::string_view mailbox) {
  return std::string(account) + ":" + std::string(mailbox);
}

std::string inbox_folder_id(std::string_view account) { return folder_id(account, "INBOX"); }

std::string message_id(std::string_view account, std::string_view mailbox, std::uint32_t uid) {
  return message_id(account, mailbox, std::to_string(uid));
}

std::string message_id(std::string_view account, std::string_view mailbox, std::string_view unique_id) {
  return "ext:" + std::string(account) + ":" + std::string(mailbox) + ":" + std::string(unique_id);
}

std::optional<std::uint32_t> parse_uid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t n = 0;
  const char* e = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), e, n);
  // The whole text must be consumed: "12a" stops early, 4294967296 overflows, and "++5" still has
  // a sign after one is stripped, so all three give none.
  if (text.empty() || ec != std::errc() || p != e) return std::nullopt;
  return n;
}

// The answer is a view into `id` and lives no longer than it. For "ext:a:INBOX:x:y", folder
// "a:INBOX" gives "x:y", while an unrelated folder gives "y".
std::string_view message_uid_text(std::string_view id, std::string_view folder_id) {
  const std::string prefix = "ext:" + std::string(folder_id) + ":";
  if (id.starts_with(prefix)) return id.substr(prefix.size());
  const auto last = id.rfind(':');
  return last == std::string_view::npos ? id : id.substr(last + 1);
}

std::optional<MessageRef> parse_message_id(std::string_view id, std::optional<std::string_view> folder_id) {
  if (!id.starts_with("ext:")) return std::nullopt;
  const std::string_view rest = id.substr(4);
  const auto first = rest.find(':');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::string_view account = rest.substr(0, first);
  // A folder of another account is ignored. The empty view passed instead makes the prefix
  // "ext::", which cannot match because the account was found non-empty, so the last ":" decides.
  const bool own_folder = folder_id && folder_id->starts_with(std::string(account) + ":");
  const std::string_view uid_text = message_uid_text(id, own_folder ? *folder_id : std::string_view());
  // The mailbox is what stands between the account and the UID part.
  const std::size_t mailbox_end = rest.size() - uid_text.size();
  // "a:INBOX:7" has first = 1 and mailbox_end = 8, leaving "INBOX" between. "a:7" has mailbox_end
  // = 2, below 3, and is refused; "a::7" passes with an empty mailbox.
  if (mailbox_end < first + 2 || rest[mailbox_end - 1] != ':') return std::nullopt;
  MessageRef ref;
  ref.account = std::string(account);
  ref.mailbox = std::string(rest.substr(first + 1, mailbox_end - 1 - (first + 1)));
  ref.uid_text = std::string(uid_text);
  ref.uid = parse_uid(ref.uid_text);
  return ref;
}

std::string normalize_mailbox(std::string_view raw) {
  if (util::to_lower_ascii(raw) == "inbox") return "INBOX";
  return std::string(raw);
}

unsigned external_folder_rank(std::string_view raw) { return folder_row(raw).rank; }
const char* external_folder_glyph(std::string_view raw) { return folder_row(raw).glyph; }
bool is_sent_name(std::string_view raw) { return folder_row(raw).sent; }
bool is_trash_name(std::string_view raw) { return folder_row(raw).trash; }

std::optional<std::string> decode_mailbox_name(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto end = raw.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::optional<std::uint32_t> high;
    // Six bits arrive per character and a UTF-16 unit leaves once 16 are held. "&AOk-" brings 0,
    // 14, 36: 18 bits worth 932, so the unit is 932 >> 2 = 0xE9 and two zero bits remain.
    for (std::size_t k = i + 1; k < end; ++k) {
      const int v = modified_base64_value(raw[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        const std::uint32_t unit = (bits >> nbits) & 0xFFFF;
        bits &= (1u << nbits) - 1;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (high) return std::nullopt;
          high = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          if (!high) return std::nullopt;
          // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
          util::append_utf8(out, 0x10000 + ((*high - 0xD800) << 10) + (unit - 0xDC00));
          high.reset();
        } else {
          // A high surrogate must be followed directly by its low half. A zero unit is refused
          // too, so "&AAA-" does not decode and is displayed in its raw form.
          if (high || unit == 0) return std::nullopt;
          util::append_utf8(out, unit);
        }
      }
    }
    // Leftover bits must be padding (fewer than six, all zero); no half surrogate pair.
    if (high || nbits >= 6 || bits != 0) return std::nullopt;
    i = end + 1;
  }
  return out;
}

std::string encode_mailbox_name(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> run;
  // Writes the pending UTF-16 units as one "&...-" section; with none pending it adds nothing, so
  // it can be called before every ASCII character.
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::uint16_t u : run) {
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out += kB64[(bits >> nbits) & 0x3F];
      }
      bits &= (1u << nbits) - 1;
    }
    // Pads the last bits with zeros on the right: 0xE9 leaves 1001 after "AO", which becomes
    // 100100 = 36, "k", giving "&AOk-".
    if (nbits > 0) out += kB64[(bits << (6 - nbits)) & 0x3F];
    out += '-';
    run.clear();
  };
  for (std::uint32_t cp : code_points(utf8)) {
    if (cp >= 0x20 && cp <= 0x7e) {
      // Pending units come earlier in the name, so they must be written before this character.
      flush();
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      run.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  flush();
  return out;
}

std::string display_mailbox_name(std::string_view raw) {
  auto decoded = decode_mailbox_name(raw);
  return without_controls(decoded ? *decoded : util::json::lossy_utf8(raw));
}

std::string without_controls(std::string_view utf8) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x20 || c == 0x7F) {
      // C2 is never a continuation byte in UTF-8, so the two-byte test below cannot match inside
      // another character; C3 80 passes unchanged.
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      out += kReplacement;  // U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace imapsync
