// Costs on the request path that run for every service request: the URL check, the jar's
// Cookie header with a realistic number of cookies, and building a multipart body. Each case
// checks what it built once, before the timed loop.
#include <benchmark/benchmark.h>

#include <string>

#include "net/cookie_jar.h"
#include "net/relay.h"
#include "net/request.h"

namespace {

void BM_ValidateApiUrl(benchmark::State& state) {
  const std::string url = "https://api.quorvelle.com/api/mail/messages/abc123/flags?view=full&x=1";
  const net::Url checked = net::validate_api_url(url);
  if (checked.host != "api.quorvelle.com" || checked.path != "/api/mail/messages/abc123/flags" ||
      checked.query != "view=full&x=1")
    state.SkipWithError("the URL came back changed");
  for (auto _ : state) benchmark::DoNotOptimize(net::validate_api_url(url));
}
BENCHMARK(BM_ValidateApiUrl);

void BM_CookieHeader(benchmark::State& state) {
  net::CookieJar jar;
  auto origin = net::parse_url("https://api.quorvelle.com/");
  for (int i = 0; i < state.range(0); ++i)
    jar.store_from_response(origin, "c" + std::to_string(i) + "=value" + std::to_string(i) + "; Path=/" +
                                        (i % 3 ? "api" : "") + "; Secure; HttpOnly");
  auto url = net::parse_url("https://api.quorvelle.com/api/mail/messages");
  // Every cookie's path ("/" or "/api") covers the request's.
  const std::string header = jar.header_for(url);
  for (int i = 0; i < state.range(0); ++i)
    if (header.find("c" + std::to_string(i) + "=value" + std::to_string(i)) == std::string::npos) {
      state.SkipWithError("a cookie is missing from the header");
      break;
    }
  for (auto _ : state) benchmark::DoNotOptimize(jar.header_for(url));
}
BENCHMARK(BM_CookieHeader)->Arg(4)->Arg(32);

void BM_MultipartBody(benchmark::State& state) {
  net::MultipartFilePart part{"blob", "file.bin", "application/octet-stream", ""};
  std::string data(std::size_t(state.range(0)), 'x');
  const net::MultipartBody body = net::build_multipart({{"meta", "{\"v\":1}"}}, {{&part, data}}, "boundary");
  if (body.content_type != "multipart/form-data; boundary=boundary" || body.form_size != data.size() + 7 ||
      body.bytes.find(data) == std::string::npos || !body.bytes.ends_with("--boundary--\r\n"))
    state.SkipWithError("the body is not the form's");
  for (auto _ : state)
    benchmark::DoNotOptimize(net::build_multipart({{"meta", "{\"v\":1}"}}, {{&part, data}}, "boundary"));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MultipartBody)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
