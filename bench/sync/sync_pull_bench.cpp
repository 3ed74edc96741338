// Applying the change feed: 10,000 changed messages with distinct header blobs encrypted to
// the account key, in batches of 500, each batch one transaction on a SQLCipher store file.
// The figure is changes per second (items_per_second); header decryption is included, as
// it is in the pull. Each round checks what it stored: every message, each with the subject
// its header blob carried.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "crypto/session.h"
#include "store/open.h"
#include "syncing/pull.h"

namespace {

// Measures batch application against fresh store files, with the feed prepared once and shared by
// the rounds. Feed has gpg make a key, unlocks a session with it and encrypts the headers to that
// session's public key, so the same session can decrypt them while the batches are applied. Store
// creation, the count checks and file removal happen with the timer paused.
constexpr int kChanges = 10'000;
// Must divide kChanges evenly: 10,000 / 500 gives 20 batches, while a remainder would never be
// generated and the stored count would miss kChanges.
constexpr int kBatch = 500;
constexpr const char* kPass = "bench pass";

std::string run(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, so the child can't block on a full pipe; a
  // nonzero status throws.
  if (::pclose(p) != 0) throw std::runtime_error("failed: " + cmd);
  return out;
}

// A throw-away account key made by the gpg tool.
std::string make_key(const std::string& home) {
  const std::string g = "gpg --homedir '" + home + "' --batch --yes --pinentry-mode loopback --passphrase '" + kPass + "' ";
  run(g + "--quick-gen-key 'Bench <bench@example.org>' ed25519 sign,cert never 2>/dev/null");
  std::string colons = run(g + "--with-colons --list-keys bench@example.org 2>/dev/null");
  // The first fpr record belongs to the primary key. Dropping the line's final colon lets rfind
  // find the one before the fingerprint: "fpr:::::::::ABCD:" yields "ABCD".
  auto pos = colons.find("\nfpr:");
  std::string line = colons.substr(pos + 1, colons.find('\n', pos + 1) - pos - 1);
  line.pop_back();
  std::string fpr = line.substr(line.rfind(':') + 1);
  // The primary key only signs and certifies, so encryption needs this subkey, added before the
  // export so that the export includes it.
  run(g + "--quick-add-key " + fpr + " cv25519 encr never 2>/dev/null");
  return run(g + "--armor --export-secret-keys " + fpr + " 2>/dev/null");
}

struct Feed {
  std::filesystem::path dir;
  std::optional<crypto::Session> session;
  std::vector<syncing::DeltaResponse> batches;

  Feed() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qv-bench-sync-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    ::chmod(tmpl, 0700);
    session.emplace(crypto::Session::unlock(make_key(make_home()), kPass));
    const std::vector<std::string> to{session->public_key_armored()};
    for (int b = 0; b < kChanges / kBatch; ++b) {
      syncing::DeltaResponse batch;
      for (int i = 0; i < kBatch; ++i) {
        // Unique across the feed: batch 3, entry 7 gives 1507, hence id "msg-1507" and subject
        // "Message 1507", a pairing the check in BM_ApplyFeed relies on.
        const int n = b * kBatch + i;
        std::string headers = R"({"from":[{"name":"Sender )" + std::to_string(n % 97) + R"(","email":"s)" +
                              std::to_string(n % 97) + R"(@example.org"}],"to":[{"email":"me@example.org"}],"subject":"Message )" +
                              std::to_string(n) + R"("})";
        syncing::DeltaMessage m;
        m.id = "msg-" + std::to_string(n);
        m.folder = n % 5 == 0 ? "Sent" : "Inbox";
        m.mailbox_id = "acct";
        m.is_read = n % 3 == 0;
        m.received_at = "2025-06-01T10:00:00Z";
        m.headers_blob = crypto::encrypt(nullptr, {reinterpret_cast<const std::uint8_t*>(headers.data()), headers.size()},
                                         false, to, false, false);
        batch.changes.push_back(std::move(m));
      }
      batch.next_seq = b + 1;
      batches.push_back(std::move(batch));
    }
  }
  std::string make_home() {
    auto home = dir / "gnupg";
    std::filesystem::create_directories(home);
    ::chmod(home.c_str(), 0700);
    return home.string();
  }
  // The agent serving this home directory is stopped before its files are removed.
  ~Feed() {
    (void)std::system(("gpgconf --homedir '" + (dir / "gnupg").string() + "' --kill gpg-agent >/dev/null 2>&1").c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

void BM_ApplyFeed(benchmark::State& state) {
  // Built on the first call, before the timed loop, and kept until exit.
  static Feed feed;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = feed.dir / ("store-" + std::to_string(round++) + ".db");
    auto db = store::open(path, bench_key());
    db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Work','me@example.org','quorvelle_box')");
    state.ResumeTiming();
    for (const auto& batch : feed.batches) syncing::apply_batch(db, *feed.session, batch);
    state.PauseTiming();
    // SQL's substr counts from 1, so position 5 skips "msg-" and leaves the number.
    if (db.query_int("SELECT count(*) FROM messages") != kChanges ||
        db.query_int("SELECT count(*) FROM messages WHERE subject = 'Message ' || substr(id, 5)") != kChanges)
      state.SkipWithError("the stored messages are not the feed's");
    // Closed before the database and its WAL side files are deleted.
    db.close();
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_ApplyFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
