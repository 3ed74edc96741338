#include "pop/headers.h"

#include <gmime/gmime.h>

#include <cstdio>
#include <cstdlib>

#include "mime/gmime.h"
#include "util/json.h"

namespace pop {
namespace {

// The parser reports a bare address with an empty name, as it does `"" <a@b>`: both are
// taken as no display name, as IMAP's envelope gives NIL for them.
std::optional<std::string> name_of(InternetAddress* a) {
  const char* name = internet_address_get_name(a);
  if (!name || !*name) return std::nullopt;
  return util::json::lossy_utf8(name);
}

void collect(InternetAddressList* list, std::vector<mime::Addr>& out) {
  if (!list) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
    if (!addr || !*addr) continue;
    out.push_back(mime::Addr{util::json::lossy_utf8(addr), name_of(a)});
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

std::vector<mime::Addr> mail_addrs(InternetAddressList* list) {
  std::vector<mime::Addr> out;
  collect(list, out);
  return out;
}

HeaderRecord parse_headers(std::string_view raw) {
  HeaderRecord rec;
  const auto msg = mime::parse_message({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  if (!msg) return rec;
  InternetAddressList* from = g_mime_message_get_from(msg.get());
  if (from && internet_address_list_length(from) > 0) {
    InternetAddress* first = internet_address_list_get_address(from, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
      if (addr) rec.from_email = util::json::lossy_utf8(addr);
    }
    rec.from_name = name_of(first);
  }
  rec.to = mail_addrs(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO));
  rec.cc = mail_addrs(g_mime_message_get_addresses(msg.get(), GMIME_ADDRESS_TYPE_CC));
  if (const char* subject = g_mime_message_get_subject(msg.get())) rec.subject = util::json::lossy_utf8(subject);
  if (GDateTime* date = g_mime_message_get_date(msg.get())) rec.date = rfc3339(date);
  return rec;
}

}  // namespace pop
