// Decoding a received message the way a body fetch does: a text and HTML body with one
// attachment of 1, 5, 25 or 100 MiB, as plain MIME and as PGP/MIME encrypted to the
// reader's key. Each case checks the attachment it decoded. The peer is Python's standard
// email package (parse, walk, decode every part) on the same bytes in the same run, timed
// inside its own process (the decoding alone, as ours is timed without the check of its
// output); its median is reported beside ours as "peer_ms" (up to 25 MiB:
// it takes seconds a MiB beyond), or -1 when its decoded attachment is not the right size. After the run, the time per byte over the sizes, with a
// flag where it grows over 2x. `bench_mail_decode turns` times 1 and 25 MiB in turns
// instead (support/ladder.h).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "crypto/keygen.h"
#include "crypto/session.h"
#include "mime/decode.h"
#include "util/base64.h"
#include "../support/ladder.h"

namespace {

constexpr const char* kPass = "bench passphrase";

std::vector<std::uint8_t> payload(std::size_t size) {
  std::vector<std::uint8_t> b(size);
  std::uint32_t x = 2463534242u;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

std::string base64_lines(const std::vector<std::uint8_t>& b) {
  const std::string flat = util::b64_encode(b);
  std::string out;
  out.reserve(flat.size() + flat.size() / 38);
  for (std::size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

std::string entity(const std::vector<std::uint8_t>& attachment) {
  return "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
         "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe scan is attached.\r\n"
         "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The scan is <b>attached</b>.</p>\r\n--a--\r\n"
         "--m\r\nContent-Type: application/pdf; name=\"scan.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"scan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64_lines(attachment) + "--m--\r\n";
}

const std::string kHead = "From: Sam <sam@example.org>\r\nTo: ann@example.org\r\nSubject: scan\r\nMIME-Version: 1.0\r\n";

struct Reader {
  crypto::GeneratedKey key = crypto::generate_key("Ann <ann@example.org>", kPass);
  crypto::Session session = crypto::Session::unlock(key.private_key_armored, kPass);
};
Reader& reader() {
  static Reader r;
  return r;
}

std::string message(std::size_t size, bool encrypted) {
  const auto att = payload(size);
  const std::string inner = entity(att);
  if (!encrypted) return kHead + inner;
  const std::string armored =
      crypto::encrypt(nullptr, {reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()}, false,
                      {reader().key.public_key_armored}, false, false);
  return kHead +
         "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\r\n\r\n"
         "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
         "--e\r\nContent-Type: application/octet-stream\r\n\r\n" +
         armored + "\r\n--e--\r\n";
}

// Python's email package on the same bytes: the median of five in-process runs, in ms; -1
// when it failed or its largest decoded part is not the attachment's size.
double peer_ms(const std::string& raw, bool encrypted, std::size_t attachment) {
  if (encrypted) return 0;  // the package opens no OpenPGP; only the plain form compares
  const auto path = std::filesystem::temp_directory_path() / ("qv-bench-decode-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary) << raw;
  const std::string script =
      "import email,email.policy,sys,time\n"
      "raw=open(sys.argv[1],'rb').read();ts=[]\n"
      "for _ in range(5):\n"
      " t=time.perf_counter();m=email.message_from_bytes(raw,policy=email.policy.default)\n"
      " n=max(len(p.get_payload(decode=True) or b'') for p in m.walk() if not p.is_multipart())\n"
      " ts.append(time.perf_counter()-t)\n"
      "ts.sort();print(ts[2]*1000,n)\n";
  const std::string cmd = "/usr/bin/python3 -c \"$QV_PEER\" " + path.string();
  ::setenv("QV_PEER", script.c_str(), 1);
  FILE* p = ::popen(cmd.c_str(), "r");
  double ms = 0;
  unsigned long long largest = 0;
  if (!p || std::fscanf(p, "%lf %llu", &ms, &largest) != 2 || largest != attachment) ms = -1;
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  return ms;
}

void BM_Decode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  const std::string raw = message(size, encrypted);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  const std::vector<std::string> signers;
  const auto expected = payload(size);
  const auto& session = reader().session;  // the key is made before the clock runs
  bench_ladder::Clock clock;
  for (auto _ : state) {
    auto d = mime::decode_body(bytes, mime::decrypt_step(session, signers),
                                   mime::signature_step(signers));
    // Every decoding is checked, outside the time: comparing the attachment whole reads
    // twice its size again, which is no part of decoding it.
    state.PauseTiming();
    clock.pause();
    if (d.attachments.size() != 1 || d.attachments[0].bytes != expected || d.text != "The scan is attached.")
      state.SkipWithError("wrong decoding");
    clock.resume();
    state.ResumeTiming();
    benchmark::DoNotOptimize(d);
  }
  clock.done(encrypted ? "decode encrypted" : "decode plain", size, raw.size(), state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  static std::map<std::pair<std::size_t, bool>, double> peer;  // once per case
  const auto key = std::make_pair(size, encrypted);
  if (!peer.count(key)) peer[key] = size <= (25u << 20) ? peer_ms(raw, encrypted, size) : 0;
  state.counters["peer_ms"] = peer[key];
}
BENCHMARK(BM_Decode)
    ->ArgsProduct({{1 << 20, 5 << 20, 25 << 20, 100 << 20}, {0, 1}})
    ->ArgNames({"bytes", "encrypted"})
    ->Unit(benchmark::kMillisecond);

// The turns mode's cases: the same decoding as BM_Decode, checked once when prepared.
std::function<void()> decode_run(std::uint64_t size, bool encrypted) {
  auto raw = std::make_shared<const std::string>(message(size, encrypted));
  const auto& session = reader().session;
  auto run = [raw, &session] {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size());
    return mime::decode_body(bytes, mime::decrypt_step(session, {}), mime::signature_step({}));
  };
  const auto d = run();
  if (d.attachments.size() != 1 || d.attachments[0].bytes != payload(size) || d.text != "The scan is attached.")
    throw std::runtime_error("wrong decoding");
  return [run] { benchmark::DoNotOptimize(run()); };
}
BENCH_LADDER_TURNS("decode plain", [](std::uint64_t size) { return decode_run(size, false); });
BENCH_LADDER_TURNS("decode encrypted", [](std::uint64_t size) { return decode_run(size, true); });

}  // namespace

BENCH_LADDER_MAIN()
