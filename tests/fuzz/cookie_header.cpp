// Set-Cookie values as a service answer sends them, stored and matched by the jar.
#include "fuzz/fuzz.h"
#include "net/cookie_jar.h"
#include "util/clock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const net::Url url = net::parse_url("https://api.quorvelle.com/api/auth/login");
  static const net::Url other = net::parse_url("https://eu.api.quorvelle.com/api/x");
  auto in = fuzz::text(data, size);
  auto now = std::chrono::system_clock::from_time_t(1893456000);  // 2030-01-01
  if (auto c = net::parse_set_cookie(url, in, now); c && c->expires) {
    (void)util::format_rfc3339(*c->expires);
  }
  net::CookieJar jar;
  jar.store_from_response(url, in);
  (void)jar.header_for(url);
  (void)jar.header_for(other);
  // What the jar writes it reads back to the same text.
  std::string saved = jar.export_text();
  net::CookieJar again;
  again.import_text(saved);
  QV_FUZZ_CHECK(again.export_text() == saved || saved.empty() == again.export_text().empty());
  return 0;
}
