// The URL parser: a parsed URL serialises to text that parses to the same URL.
#include "fuzz/fuzz.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::text(data, size);
  fuzz::refused_or([&] {
    net::Url u = net::parse_url(in);
    std::string href = u.href();
    net::Url again = net::parse_url(href);
    QV_FUZZ_CHECK(again.href() == href);
    QV_FUZZ_CHECK(again.host == u.host);
    QV_FUZZ_CHECK(again.path == u.path);
    (void)u.effective_port();
  });
  fuzz::refused_or([&] {
    std::string seg = net::path_segment(in);
    net::Url u = net::parse_url("https://api.quorvelle.com/api/files/" + seg);
    QV_FUZZ_CHECK(u.path == "/api/files/" + seg);  // the id stays one segment
  });
  return 0;
}
