#include "pop/headers.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <charconv>
#include <cstdlib>

#include "mime/gmime.h"
#include "mime/words.h"
#include "util/strings.h"
#include "util/json.h"

namespace pop {
namespace {

// A header's raw values (unfolded later by the word reader), every occurrence in order.
std::string raw_values(GMimeObject* object, const char* name) {
  std::string out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  const int n = list ? g_mime_header_list_get_count(list) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(h), name) != 0) continue;
    const char* v = g_mime_header_get_raw_value(h);
    if (!v) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The address list of a header, its display names read by the encoded-word reader: GMime
// reads the structure with every encoded word masked as a plain atom, and the words are put
// back into the names before decoding (GMime's own decoding drops text next to a word it
// cannot decode).
struct Masked {
  std::string text;
  std::vector<std::string> words;
};
constexpr std::string_view kMaskOpen = "qvmaskword", kMaskClose = "ksamvq";

Masked mask_words(std::string_view raw) {
  Masked m;
  if (raw.find(kMaskOpen) != std::string_view::npos) {  // never seen in mail; then GMime's names
    m.text = raw;
    return m;
  }
  std::size_t at = 0;
  for (const auto& [begin, end] : mime::encoded_word_ranges(raw)) {
    m.text.append(raw.substr(at, begin - at));
    m.text += std::string(kMaskOpen) + std::to_string(m.words.size()) + std::string(kMaskClose);
    m.words.emplace_back(raw.substr(begin, end - begin));
    at = end;
  }
  m.text.append(raw.substr(at));
  return m;
}

std::string unmask(std::string_view name, const std::vector<std::string>& words) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = name.find(kMaskOpen, at);
    if (open == std::string_view::npos) break;
    const std::size_t digits = open + kMaskOpen.size();
    const std::size_t close = name.find(kMaskClose, digits);
    if (close == std::string_view::npos) break;
    std::size_t index = 0;
    const auto [p, ec] = std::from_chars(name.data() + digits, name.data() + close, index);
    if (ec != std::errc() || p != name.data() + close || index >= words.size()) break;
    out.append(name.substr(at, open - at));
    out += words[index];
    at = close + kMaskClose.size();
  }
  out.append(name.substr(at));
  return out;
}

// The parser reports a bare address with an empty name, as it does `"" <a@b>`: both are
// taken as no display name, as IMAP's envelope gives NIL for them.
std::optional<std::string> name_of(InternetAddress* a, const std::vector<std::string>& words) {
  const char* name = internet_address_get_name(a);
  if (!name || !*name) return std::nullopt;
  return mime::decode_word(unmask(name, words));
}

void collect(InternetAddressList* list, const std::vector<std::string>& words, std::vector<mime::Addr>& out) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), words, out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (!addr || !*addr) continue;
    out.push_back(mime::Addr{util::json::lossy_utf8(addr), name_of(a, words)});
  }
}

std::string rfc3339(GDateTime* d) {
  char buf[40];
  const int year = g_date_time_get_year(d);
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, g_date_time_get_month(d),
                g_date_time_get_day_of_month(d), g_date_time_get_hour(d), g_date_time_get_minute(d),
                g_date_time_get_second(d));
  std::string out = buf;
  const long long offset_min = g_date_time_get_utc_offset(d) / G_TIME_SPAN_MINUTE;
  if (offset_min == 0) return out + "Z";
  const long long a = std::llabs(offset_min);
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset_min < 0 ? '-' : '+', a / 60, a % 60);
  return out + buf;
}

}  // namespace

HeaderRecord parse_headers(std::string_view raw) {
  HeaderRecord rec;
  const auto msg = mime::parse_message({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  if (!msg) return rec;
  GMimeObject* object = GMIME_OBJECT(msg.get());
  auto addresses = [&](const char* header, std::vector<mime::Addr>* all) {
    const Masked m = mask_words(raw_values(object, header));
    auto list = mime::address_list(m.text);
    if (list && all) collect(list.get(), m.words, *all);
    if (list && !all && internet_address_list_length(list.get()) > 0) {
      InternetAddress* first = internet_address_list_get_address(list.get(), 0);
      if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
        if (addr) rec.from_email = util::json::lossy_utf8(addr);
      }
      rec.from_name = name_of(first, m.words);
    }
  };
  addresses("From", nullptr);
  addresses("To", &rec.to);
  addresses("Cc", &rec.cc);
  if (g_mime_message_get_subject(msg.get())) rec.subject = util::trim(mime::decode_word(raw_values(object, "Subject")));
  if (GDateTime* date = g_mime_message_get_date(msg.get())) rec.date = rfc3339(date);
  return rec;
}

}  // namespace pop
