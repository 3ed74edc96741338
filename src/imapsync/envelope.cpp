/*
 * Turns parsed server answers and raw mailbox names into what the rest of the program shows; the
 * functions share no state. For a message, fetched_message walks the FETCH items and passes the
 * ENVELOPE lists to envelope_addrs and the date to internal_date_rfc3339. A part that cannot be
 * read leaves its field empty, while a missing UID drops the record. For a name,
 * folder_display_name runs decode_imap_utf7, which sends each encoded run through
 * decode_modified_base64 and then utf16_to_utf8; a nullopt from either keeps the run as written.
 */
#include "imapsync/envelope.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "imapsync/names.h"
#include "mime/words.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace imapsync {
namespace {

// UTF-16 units to UTF-8; nullopt on a lone surrogate.
std::optional<std::string> utf16_to_utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Each half of the pair carries ten bits above the 0x10000 base: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      util::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      util::append_utf8(out, u);
    }
  }
  return out;
}

// Null past the end, so an ENVELOPE with too few fields leaves the later ones unset instead of
// being read out of bounds.
const Value* item(const std::vector<Value>& items, std::size_t i) { return i < items.size() ? &items[i] : nullptr; }

// Matches in any letter case and gives 1 to 12; 0 means no such month, which the date check
// rejects.
int month_number(std::string_view m) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = util::to_lower_ascii(m);
  for (int i = 0; i < 12; ++i)
    if (lower == kMonths[i]) return i + 1;
  return 0;
}

bool digits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<mime::Addr> envelope_addrs(const Value& list) {
  std::vector<mime::Addr> out;
  if (list.kind != Value::Kind::List) return out;
  for (const auto& a : list.items) {
    // An entry is (name, route, mailbox, host); the route at index 1 is not used.
    if (a.kind != Value::Kind::List || a.items.size() < 4) continue;
    const Value& name = a.items[0];
    const Value& mailbox = a.items[2];
    const Value& host = a.items[3];
    mime::Addr addr;
    if (mailbox.kind != Value::Kind::Nil && mailbox.kind != Value::Kind::List) {
      addr.email = util::json::lossy_utf8(mailbox.text);
      // With a NIL host the address is the bare mailbox, without "@".
      if (host.kind != Value::Kind::Nil && host.kind != Value::Kind::List)
        addr.email += "@" + util::json::lossy_utf8(host.text);
    }
    if (addr.email.empty()) continue;
    if (name.kind != Value::Kind::Nil && name.kind != Value::Kind::List) addr.name = mime::decode_word(name.text);
    out.push_back(std::move(addr));
  }
  return out;
}

std::optional<std::string> internal_date_rfc3339(std::string_view s) {
  // "dd-Mon-yyyy hh:mm:ss +hhmm", the day possibly space-padded or one digit.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  const auto dash1 = s.find('-');
  if (dash1 == std::string_view::npos) return std::nullopt;
  std::string day(s.substr(0, dash1));
  // "7" becomes "07", so the two-digit check below accepts it and the output keeps its fixed
  // width.
  if (day.size() == 1) day = "0" + day;
  const auto dash2 = s.find('-', dash1 + 1);
  if (dash2 == std::string_view::npos) return std::nullopt;
  const int month = month_number(s.substr(dash1 + 1, dash2 - dash1 - 1));
  const auto sp1 = s.find(' ', dash2 + 1);
  if (sp1 == std::string_view::npos) return std::nullopt;
  const std::string_view year = s.substr(dash2 + 1, sp1 - dash2 - 1);
  const auto sp2 = s.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view time = s.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view zone = s.substr(sp2 + 1);
  // These checks must come before the formatting, which reads fixed offsets such as zone.data() +
  // 3 and relies on the lengths proved here.
  if (!digits(day, 2) || month == 0 || !digits(year, 4) || time.size() != 8 || time[2] != ':' || time[5] != ':' ||
      !digits(time.substr(0, 2), 2) || !digits(time.substr(3, 2), 2) || !digits(time.substr(6, 2), 2) ||
      zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !digits(zone.substr(1), 4))
    return std::nullopt;
  char out[32];
  // The views are not NUL-terminated, so every text field has a precision that stops the read at
  // its end. The result is 25 characters, which fits the buffer.
  std::snprintf(out, sizeof out, "%.*s-%02d-%.2sT%.*s%c%.2s:%.2s", 4, year.data(), month, day.c_str(), 8, time.data(),
                zone[0], zone.data() + 1, zone.data() + 3);
  return std::string(out);
}

std::optional<FetchedMessage> fetched_message(const Response& r, const std::string& folder) {
  // The data of "* 12 FETCH (...)" is the number, the atom FETCH and the item list.
  if (r.kind != Response::Kind::Untagged || r.is_status() || r.data.size() < 3 || !r.data[1].is_atom("FETCH") ||
      r.data[2].kind != Value::Kind::List)
    return std::nullopt;
  const auto& items = r.data[2].items;
  FetchedMessage m;
  m.folder = folder;
  bool have_uid = false;
  // Items come as key and value in turn, in whatever order the server chose; a last key without a
  // value is ignored.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const Value& key = items[i];
    const Value& value = items[i + 1];
    if (key.is_atom("UID")) {
      if (auto n = value.number()) {
        m.uid = *n;
        have_uid = true;
      }
    } else if (key.is_atom("FLAGS")) {
      for (const auto& f : value.items)
        if (f.is_atom("\\Seen")) m.seen = true;
    } else if (key.is_atom("INTERNALDATE")) {
      // A date that does not parse is stored as empty, the same as an absent one, and the message
      // is kept.
      if (value.kind != Value::Kind::Nil) m.internal_date = internal_date_rfc3339(value.text).value_or("");
    } else if (key.is_atom("ENVELOPE") && value.kind == Value::Kind::List) {
      // Positions are fixed by the ENVELOPE format: 1 subject, 2 from, 5 to, 6 cc. Only the first
      // usable from address is kept.
      const auto& env = value.items;
      if (const Value* subject = item(env, 1); subject && subject->kind == Value::Kind::String)
        m.subject = mime::decode_word(subject->text);
      if (const Value* from = item(env, 2)) {
        auto addrs = envelope_addrs(*from);
        if (!addrs.empty()) {
          m.from_email = std::move(addrs.front().email);
          m.from_name = std::move(addrs.front().name);
        }
      }
      if (const Value* to = item(env, 5)) m.to = envelope_addrs(*to);
      if (const Value* cc = item(env, 6)) m.cc = envelope_addrs(*cc);
    }
  }
  if (!have_uid) return std::nullopt;
  return m;
}

std::optional<std::vector<std::uint16_t>> decode_modified_base64(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    const int v = modified_base64_value(c);
    if (v < 0) return std::nullopt;
    // At most 6 bits wait from earlier characters, so 12 are pending after this step and the
    // 24-bit mask drops only bits already written out.
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> nbits) & 0xFF));
    }
  }
  // Two bytes make one unit: "AOk" is 18 bits, giving bytes 00 E9 and the unit 0x00E9 (é), with
  // the last 2 bits dropped.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    units.push_back(static_cast<std::uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  return units;
}

std::string decode_imap_utf7(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '&') {
      out += raw[i++];
      continue;
    }
    const auto dash = raw.find('-', i + 1);
    // Without a closing "-" the run reaches to the end of the name and is still decoded.
    const std::size_t end = dash == std::string_view::npos ? raw.size() : dash;
    const std::size_t next = dash == std::string_view::npos ? raw.size() : dash + 1;
    if (dash == i + 1) {
      out += '&';
    } else if (i + 1 == raw.size()) {
      // A lone "&" as the last character has no run to decode and stands for itself.
      out += '&';
    } else {
      const std::string_view run = raw.substr(i + 1, end - i - 1);
      std::optional<std::string> decoded;
      if (auto units = decode_modified_base64(run)) decoded = utf16_to_utf8(*units);
      if (decoded) {
        out += *decoded;
      } else {
        out += '&';
        out += run;
        // The "-" was consumed as the terminator, so it is put back only if the name had one.
        if (dash != std::string_view::npos) out += '-';
      }
    }
    i = next;
  }
  // Done once over the whole name, because raw bytes were copied one at a time and a multi-byte
  // character is complete only here.
  return util::json::lossy_utf8(out);
}

std::string folder_display_name(std::string_view raw) {
  if (util::to_lower_ascii(raw) == "inbox") return "Inbox";
  // Controls are replaced after decoding, since a run can hide one: "&AAo-" decodes to a line
  // feed.
  return without_controls(decode_imap_utf7(raw));
}

std::vector<std::string> sort_folder_names(std::vector<std::string> names) {
  struct Keyed {
    unsigned rank;
    std::string lower;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  // Braced initialisers are evaluated left to right, so the rank and the lower-case key are taken
  // before the name is moved from.
  for (auto& n : names) keyed.push_back({external_folder_rank(n), util::to_lower_ascii(n), std::move(n)});
  // Stability is what keeps the server's order for names that differ only in ASCII case.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return std::lexicographical_compare(a.lower.begin(), a.lower.end(), b.lower.begin(), b.lower.end(),
                                        [](char x, char y) {
                                          // Where char is signed, bytes from 0x80 up would
                                          // otherwise compare as negative and sort before ASCII.
                                          return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                        });
  });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.name));
  return out;
}

}  // namespace imapsync
