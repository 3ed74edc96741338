// Peak resident memory of the body fetch of one large message, against the goal of twice
// the message plus a fixed amount, and of reading its source back from the store.
//
// The scripted IMAP server (tests/fakes) serves each message as one FETCH literal; the
// fetch runs the command's own path (fetch_body: fetch, decode, one transaction into a
// real SQLCipher store file). The peak is the process's VmHWM, reset (clear_refs 5)
// before each phase, less the resident size before it. Each case then reads the stored
// source back in two phases, each with its own peak: the store's read alone
// (store::get_raw, checked equal to the server's bytes), and the command as the page calls
// it (store_get_raw through the registry and the dispatcher, up to the answer's text as the
// shell hands it to the page, checked against the source's JSON text). The store's
// integrity check runs last, measured apart.
//
//   bench_mail_bounds [case...]     cases: text25m attach300m text590m (default: all)
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "crypto/keygen.h"
#include "crypto/session.h"
#include "crypto/state.h"
#include "fakes/mail_servers.h"
#include "imapsync/body.h"
#include "ipc/dispatcher.h"
#include "ipc/message.h"
#include "store/external_accounts.h"
#include "store/mail.h"
#include "store/open.h"
#include "store/state.h"

namespace {

using nlohmann::ordered_json;

std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One measured phase: how far the peak rose over the resident size before it, and its time.
struct Phase {
  double grew_bytes = 0;
  double secs = 0;
};
template <typename Fn>
Phase measure(Fn&& fn) {
  const std::uint64_t before = status_kib("VmRSS:");
  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  Phase p;
  p.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.grew_bytes = static_cast<double>(status_kib("VmHWM:") - before) * 1024.0;
  return p;
}

// Each read-back phase starts from an empty page cache with freed memory given back, so
// that none is measured on pages, or in memory, that an earlier one left behind.
void start_cold(store::StoreState& stores) {
  stores.with_db([](store::Db& db) { sqlite3_db_release_memory(db.handle()); });
  ::malloc_trim(0);
}

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> t) override { t(); }
};

// The text the page receives for an answer, made as the shell makes it (shell/messages.cpp):
// the answer's line, and that line in ASCII when it is not already.
std::string page_text(ipc::Answer a) {
  std::string text = ipc::envelope_text(std::move(a));
  if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    if (auto ascii = ipc::ascii_json(text)) text = std::move(*ascii);
  return text;
}

// A message as the server sends it: a head, one line repeated, a tail.
struct Message {
  const char* name;
  std::string head;
  std::string line;
  std::uint64_t count = 0;
  std::string tail;
  std::uint64_t size() const { return head.size() + line.size() * count + tail.size(); }
};

const std::string kFrom = "From: Sam <sam@example.org>\r\nTo: ann@example.org\r\nMIME-Version: 1.0\r\n";
const std::string kWords = "The quarterly figures are attached below for review by every team lead today\r\n";

Message text_message(const char* name, std::uint64_t bytes) {
  Message m{name, kFrom + "Subject: long text\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", kWords, 0, "\r\n"};
  m.count = (bytes - m.head.size() - m.tail.size()) / m.line.size();
  return m;
}

Message attachment_message(const char* name, std::uint64_t payload) {
  Message m{name,
            kFrom + "Subject: scan\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\nThe scan is attached.\r\n--m\r\n"
                    "Content-Type: application/octet-stream; name=\"scan.bin\"\r\n"
                    "Content-Disposition: attachment; filename=\"scan.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n",
            // 76 base64 characters: 57 bytes each.
            "QmVuY2ggcGF5bG9hZCBieXRlcyAwMTIzNDU2Nzg5IGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6\r\n", 0, "--m--\r\n"};
  m.count = (payload + 56) / 57;
  return m;
}

bool equals_message(const std::string& got, const Message& m) {
  if (got.size() != m.size()) return false;
  if (got.compare(0, m.head.size(), m.head) != 0) return false;
  std::size_t at = m.head.size();
  for (std::uint64_t i = 0; i < m.count; ++i, at += m.line.size())
    if (std::memcmp(got.data() + at, m.line.data(), m.line.size()) != 0) return false;
  return got.compare(at, m.tail.size(), m.tail) == 0;
}

// Whether `got` is the page's answer text of the message's source: {"ok":"..."} around the
// JSON text of each of its parts (ASCII, so the pieces escape alone as in the whole).
bool equals_answer(const std::string& got, const Message& m) {
  auto inner = [](const std::string& part) {
    const std::string quoted = ordered_json(part).dump();
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::string head = "{\"ok\":\"" + inner(m.head), line = inner(m.line), tail = inner(m.tail) + "\"}";
  if (got.size() != head.size() + line.size() * m.count + tail.size()) return false;
  if (got.compare(0, head.size(), head) != 0) return false;
  std::size_t at = head.size();
  for (std::uint64_t i = 0; i < m.count; ++i, at += line.size())
    if (std::memcmp(got.data() + at, line.data(), line.size()) != 0) return false;
  return got.compare(at, tail.size(), tail) == 0;
}

std::array<std::uint8_t, 32> store_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 11 + 5);
  return k;
}

void run_case(const Message& m, const std::filesystem::path& dir) {
  fakes::ScriptServer server;
  const std::string prefix = "* 1 FETCH (UID 5 BODY[] {" + std::to_string(m.size()) + "}\r\n";
  server.set_script(ordered_json::array({ordered_json::array({
      {{"send", "* OK ready\r\n"}},
      {{"readUntil", "A0001"}},
      {{"send", "A0001 OK logged in\r\n"}},
      {{"readUntil", "A0002"}},
      {{"send", "* 1 EXISTS\r\nA0002 OK done\r\n"}},
      {{"readUntil", "A0003"}},
      {{"send", prefix + m.head}},
      {{"sendRepeat", m.line}, {"count", m.count}},
      {{"send", m.tail + ")\r\nA0003 OK done\r\n"}},
      {{"readUntil", "A0004"}},
      {{"send", "A0004 OK bye\r\n"}},
      {{"stall", true}},
  })}));

  const auto db_path = dir / (std::string(m.name) + ".db");
  store::StoreState stores;
  stores.install(store::open(db_path, store_key()));
  const std::string id = "ext:acct:INBOX:5";
  stores.with_db([&](store::Db& db) {
    store::ExternalAccountInput in;
    in.label = "Bench";
    in.email = "ann@example.org";
    in.protocol = "imap";
    in.in_host = "127.0.0.1";
    in.in_port = server.port;
    in.in_security = "none";
    in.in_username = "ann";
    in.in_password = "pw";
    in.smtp_host = "127.0.0.1";
    in.smtp_port = 25;
    in.smtp_security = "none";
    store::insert_external_account(db, "acct", in);
    db.run("INSERT INTO accounts(id,label,address,kind) VALUES('acct','Bench','ann@example.org','external')");
    db.run("INSERT INTO messages(id,account_id,folder_id,received_at,from_email,subject) "
           "VALUES(?1,'acct','acct:INBOX','2026-12-16T04:00:00+00:00','sam@example.org','s')",
           id);
  });
  crypto::CryptoState keys;
  const auto key = crypto::generate_key("Ann <ann@example.org>", "bench pass");
  keys.session.emplace(crypto::Session::unlock(key.private_key_armored, "bench pass"));

  const std::uint64_t before = status_kib("VmRSS:");
  reset_peak();
  const auto t0 = std::chrono::steady_clock::now();
  std::string text;
  std::string error;
  try {
    text = imapsync::fetch_body(stores, keys, id);
  } catch (const std::exception& e) {
    error = e.what();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t peak = status_kib("VmHWM:");
  const std::uint64_t text_size = text.size();
  std::string().swap(text);

  bool same = false;
  start_cold(stores);
  const Phase read = measure([&] {
    stores.with_db([&](store::Db& db) {
      auto raw = store::get_raw(db, id);
      same = raw && equals_message(*raw, m);
    });
  });

  ipc::Registry registry = app::build_registry();
  ipc::Services services;
  services.store = &stores;
  services.crypto = &keys;
  InlineTasks tasks;
  ipc::Dispatcher dispatcher(registry, services, tasks);
  const auto args = std::make_shared<const ordered_json>(ordered_json{{"id", id}});
  bool answered = false;
  start_cold(stores);
  const Phase command = measure([&] {
    std::string page;
    dispatcher.invoke("store_get_raw", args, nullptr, nullptr, [&](ipc::Answer a) { page = page_text(std::move(a)); });
    answered = equals_answer(page, m);
  });

  std::string integrity;
  start_cold(stores);
  const Phase check = measure(
      [&] { stores.with_db([&](store::Db& db) { integrity = db.query_opt_text("PRAGMA integrity_check").value_or("?"); }); });

  const double mib = 1024.0 * 1024.0;
  const double msg = static_cast<double>(m.size());
  const double grew = static_cast<double>(peak - before) * 1024.0;
  std::printf("%-10s %9.1f MiB  text %8.1f MiB  peak +%8.1f MiB  = %.2fx message (goal 2x + fixed)  %6.1f s%s%s\n",
              m.name, msg / mib, static_cast<double>(text_size) / mib, grew / mib, grew / msg, secs,
              error.empty() ? "" : "  error: ", error.c_str());
  std::printf("%-10s read-back: store read peak +%8.1f MiB = %.2fx  %5.1f s  (source %s);  command peak +%8.1f MiB "
              "= %.2fx  %5.1f s  (answer %s);  integrity %s  peak +%6.1f MiB  %5.1f s\n",
              m.name, read.grew_bytes / mib, read.grew_bytes / msg, read.secs, same ? "equal" : "DIFFERS",
              command.grew_bytes / mib, command.grew_bytes / msg, command.secs, answered ? "equal" : "DIFFERS",
              integrity.c_str(), check.grew_bytes / mib, check.secs);
  std::fflush(stdout);
  stores.close();
  std::error_code ec;
  for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(db_path.string() + ext, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Message> all = {
      text_message("text25m", 25ull << 20),
      attachment_message("attach300m", 300000000ull),
      text_message("text590m", 590ull << 20),
  };
  std::vector<std::string> wanted(argv + 1, argv + argc);
  char tmpl[] = "/tmp/qv-bench-bounds-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  for (const auto& m : all) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), m.name) == wanted.end()) continue;
    run_case(m, dir);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
