// The cookie session text read back from disk (one JSON object per cookie and line).
#include "fuzz/fuzz.h"
#include "net/cookie_jar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::CookieJar jar;
  if (!fuzz::refused_or([&] { jar.import_text(fuzz::text(data, size)); })) {
    QV_FUZZ_CHECK(!jar.has_cookies());  // a refused text leaves the jar untouched
    return 0;
  }
  std::string saved = jar.export_text();
  net::CookieJar again;
  again.import_text(saved);
  QV_FUZZ_CHECK(again.export_text() == saved);
  (void)jar.header_for(net::parse_url("https://api.quorvelle.com/"));
  return 0;
}
