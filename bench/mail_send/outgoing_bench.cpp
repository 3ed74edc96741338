// Building outgoing messages whole in memory: the plain form and the canonical inner entity
// of the signed form around one attachment of 1, 5, 25 or 100 MiB, each with CRLF line ends
// as a send builds it for the SMTP transaction or for signing; then the signed and the
// encrypted message whole as a send hands them to the server (the entity, its signature
// or encryption, the form around it), and the plain message's DATA section
// as the SMTP transaction writes it (dot-stuffed, in pieces). The signed and encrypted rows
// use the account's key unlocked once; the unlock alone has its own row. Each case checks the size and the
// line ends of what it built; after the run, the time per byte over the sizes, with a flag
// where it grows over 2x. `bench_outgoing turns` times 1 and 25 MiB in turns instead
// (support/ladder.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/keygen.h"
#include "crypto/session.h"
#include "smtp/outgoing.h"
#include "smtp/send.h"
#include "smtp/smtp.h"
#include "../support/ladder.h"

namespace {

std::vector<smtp::OutgoingAttachment> attachment(std::int64_t size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return {smtp::OutgoingAttachment{"report.pdf", "application/pdf", std::move(bytes)}};
}

const std::string kBody = "Hello,\n\nthe report is attached.\n.\nRegards\n";

// The request of every whole message: text, HTML and the attachment.
smtp::SendRequest request() {
  smtp::SendRequest req;
  req.to = {"bob@example.net"};
  req.subject = "Report";
  req.body = kBody;
  req.body_html = "<p>Hello</p>";
  return req;
}

// Every LF follows a CR, and the text ends with CRLF.
bool wire_ready(const std::string& m) {
  if (!m.ends_with("\r\n")) return false;
  for (std::size_t nl = m.find('\n'); nl != std::string::npos; nl = m.find('\n', nl + 1))
    if (nl == 0 || m[nl - 1] != '\r') return false;
  return true;
}

// The plain form, as send_message builds it for the server (in wire form as built).
void BM_PlainWithAttachment(benchmark::State& state) {
  const auto att = attachment(state.range(0));
  const std::size_t b64 = smtp::wrapped_b64_size(att[0].content.size());
  const smtp::SendRequest req = request();
  bool checked = false;
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    auto m = smtp::build_for_account("ann@example.org", std::nullopt, req, att);
    if (m.size() < b64 || m.size() > b64 + 4096 || !m.ends_with("--\r\n")) state.SkipWithError("wrong message");
    if (!checked && !(checked = wire_ready(m))) state.SkipWithError("not in wire form");
    benchmark::DoNotOptimize(m);
  }
  clock.done("build plain", state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWithAttachment)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_SignedInnerEntity(benchmark::State& state) {
  const auto att = attachment(state.range(0));
  const std::size_t b64 = smtp::wrapped_b64_size(att[0].content.size());
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    auto inner = smtp::canonical_inner_text_part(kBody, std::string("<p>Hello</p>"), att);
    if (inner.size() < b64 || inner.size() > b64 + 4096 || inner.find("\r\n\r\n") == std::string::npos ||
        !inner.ends_with("--\r\n"))
      state.SkipWithError("wrong entity");
    benchmark::DoNotOptimize(inner);
  }
  clock.done("signed inner entity", state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SignedInnerEntity)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_DataSection(benchmark::State& state) {
  const auto att = attachment(state.range(0));
  const std::string wire = smtp::build_for_account("ann@example.org", std::nullopt, request(), att);
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    std::size_t bytes = 0;
    smtp::data_section(wire, [&](std::string_view piece, bool) {
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
    });
    // One dot-stuffed body line (".\r\n" in the text) and the closing line.
    if (bytes != wire.size() + 4 || smtp::has_eight_bit(wire)) state.SkipWithError("wrong section");
  }
  clock.done("data section", state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DataSection)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// The account's own key, made once for every case.
const smtp::ExternalKeyText& own_key() {
  static const smtp::ExternalKeyText key = [] {
    const auto k = crypto::generate_key("Ann <ann@example.org>", "bench pass");
    return smtp::ExternalKeyText{k.private_key_armored, "bench pass", k.public_key_armored};
  }();
  return key;
}

// The same key unlocked once for every case: a send unlocks it for its one message (the
// row BM_KeyUnlock), a fixed cost that would hide how the building grows with the size.
// Each signature still decrypts the signing key for its one use (the signing key is never
// kept decrypted), so the signed and encrypted rows keep that one derivation per message.
const crypto::Session& own_session() {
  static const crypto::Session session = crypto::Session::unlock(own_key().private_key, own_key().passphrase);
  return session;
}

void BM_KeyUnlock(benchmark::State& state) {
  const auto& key = own_key();
  for (auto _ : state) {
    auto s = crypto::Session::unlock(key.private_key, key.passphrase);
    if (s.decryption_key_count() == 0) state.SkipWithError("no decryption key");
  }
  state.SetLabel("once per signed or encrypted send, not in the rows below");
}
BENCHMARK(BM_KeyUnlock)->Unit(benchmark::kMillisecond)->Iterations(5);

// The signed (no recipients' keys) or the encrypted and signed message, as send_message
// builds it for the server once the key is unlocked.
void whole_message(benchmark::State& state, bool encrypted, const char* name) {
  const auto att = attachment(state.range(0));
  const std::size_t b64 = smtp::wrapped_b64_size(att[0].content.size());
  smtp::SendRequest req = request();
  if (encrypted) req.encrypt_to = {own_key().public_key};
  const auto& own = own_session();
  bool checked = false;
  const bench_ladder::Clock clock;
  for (auto _ : state) {
    auto m = smtp::build_with_key("ann@example.org", &own, own_key().public_key, req, att);
    if (m.size() < b64 || m.size() > (encrypted ? b64 * 3 / 2 + 8192 : b64 + 8192)) state.SkipWithError("wrong message");
    if (!checked && !(checked = wire_ready(m))) state.SkipWithError("not in wire form");
    benchmark::DoNotOptimize(m);
  }
  clock.done(name, state.range(0), state.range(0), state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_SignedMessage(benchmark::State& state) { whole_message(state, false, "signed message"); }
BENCHMARK(BM_SignedMessage)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

void BM_EncryptedMessage(benchmark::State& state) { whole_message(state, true, "encrypted message"); }
BENCHMARK(BM_EncryptedMessage)->Arg(1 << 20)->Arg(5 << 20)->Arg(25 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond);

// The turns mode's cases: the same builds as the rows above, each checked once when
// prepared.
std::function<void()> checked(std::function<std::size_t()> build, std::size_t least, std::size_t most) {
  const std::size_t n = build();
  if (n < least || n > most) throw std::runtime_error("wrong build");
  return [build] { benchmark::DoNotOptimize(build()); };
}
BENCH_LADDER_TURNS("build plain", [](std::uint64_t size) {
  auto att = std::make_shared<const std::vector<smtp::OutgoingAttachment>>(attachment(std::int64_t(size)));
  auto req = std::make_shared<const smtp::SendRequest>(request());
  const std::size_t b64 = smtp::wrapped_b64_size(size);
  return checked([att, req] { return smtp::build_for_account("ann@example.org", std::nullopt, *req, *att).size(); },
                 b64, b64 + 4096);
});
BENCH_LADDER_TURNS("signed inner entity", [](std::uint64_t size) {
  auto att = std::make_shared<const std::vector<smtp::OutgoingAttachment>>(attachment(std::int64_t(size)));
  const std::size_t b64 = smtp::wrapped_b64_size(size);
  return checked([att] { return smtp::canonical_inner_text_part(kBody, std::string("<p>Hello</p>"), *att).size(); },
                 b64, b64 + 4096);
});
BENCH_LADDER_TURNS("data section", [](std::uint64_t size) {
  auto wire = std::make_shared<const std::string>(
      smtp::build_for_account("ann@example.org", std::nullopt, request(), attachment(std::int64_t(size))));
  const std::size_t n = wire->size() + 4;  // one dot-stuffed body line and the closing line
  return checked(
      [wire] {
        std::size_t bytes = 0;
        smtp::data_section(*wire, [&](std::string_view piece, bool) {
          bytes += piece.size();
          benchmark::DoNotOptimize(piece.data());
        });
        return bytes;
      },
      n, n);
});
BENCH_LADDER_TURNS("signed message", [](std::uint64_t size) {
  auto att = std::make_shared<const std::vector<smtp::OutgoingAttachment>>(attachment(std::int64_t(size)));
  auto req = std::make_shared<const smtp::SendRequest>(request());
  const std::size_t b64 = smtp::wrapped_b64_size(size);
  return checked(
      [att, req] {
        return smtp::build_with_key("ann@example.org", &own_session(), own_key().public_key, *req, *att).size();
      },
      b64, b64 + 8192);
});
BENCH_LADDER_TURNS("encrypted message", [](std::uint64_t size) {
  auto att = std::make_shared<const std::vector<smtp::OutgoingAttachment>>(attachment(std::int64_t(size)));
  auto req = std::make_shared<smtp::SendRequest>(request());
  req->encrypt_to = {own_key().public_key};
  const std::size_t b64 = smtp::wrapped_b64_size(size);
  return checked(
      [att, req] {
        return smtp::build_with_key("ann@example.org", &own_session(), own_key().public_key, *req, *att).size();
      },
      b64, b64 * 3 / 2 + 8192);
});

}  // namespace

BENCH_LADDER_MAIN()
