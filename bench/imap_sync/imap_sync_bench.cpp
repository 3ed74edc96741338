// The header fetch of a large inbox against a headers-only peer (mbsync making placeholders
// of every message, so that only their headers travel) and against mbsync pulling the whole
// folder, in the same run.
//
// A test Dovecot (IMAPS on loopback, tests/fakes) gets an inbox of 10,000 generated
// messages written straight into its maildir: realistic sizes (a 1-3 KiB header block with
// Received lines, text bodies of 1-30 KiB, one in ten multipart/alternative with HTML, one
// in twenty with a 40-400 KiB attachment, and 25 with attachments of 1-4 MiB), a third
// unread, some subjects and names RFC 2047-encoded. Then, as the median of repetitions:
//
// - ours: `imapsync::fetch_into_store` (what `imap_fetch` does for an IMAP account: log in,
//   LIST, EXAMINE, one UID FETCH of every header, the folder and message rows written into a
//   fresh encrypted store);
// - ours, fetch only: the same fetch without the store (where the time goes);
// - mbsync, headers only: `mbsync` (Debian package isync) with "MaxSize 1" pulling the same
//   inbox over the same IMAPS port into an empty local maildir with "FSync no": every message
//   is over the limit, so mbsync fetches its header block alone and writes a placeholder;
// - mbsync, the whole folder: the same without MaxSize (every body too, so not like with
//   like: shown for scale).
// (curl's custom IMAP command is no peer here: it drops the literals of the answers, such as
// a display name in UTF-8, and stops reading after them.)
//
// All run once untimed first, so Dovecot's index and the page cache are warm for all. Before
// the timing, the placeholders are read back and must carry the same subjects and senders as
// our fetch, and every timed run checks its count. The runs go in turns (ours, its split,
// mbsync headers only, mbsync listing, the whole pull), so a busy machine slows all alike,
// and each figure is the median of its turns. Beside the whole run the report splits off what
// is not the fetch: ours connecting and logging in (TLS and LOGIN, then LOGOUT) against
// mbsync starting, logging in and listing the mailboxes ("mbsync -l"); the store's opening
// (raw key, no unlock) is outside our timing and printed on its own.
// Printed at the end: ours / mbsync headers only (median wall time), goal <= 1.5, the same
// without the start-up on either side, and ours / the whole pull.
// Usage: bench_imap_sync [turns] (default 7).
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <algorithm>
#include <string>

#include "fakes/mail_servers.h"
#include "imapsync/envelope.h"
#include "mime/words.h"
#include "imapsync/fetch.h"
#include "store/open.h"
#include "store/state.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 10000;

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string message(int n) {
    std::string from_name = pick(kFirst) + " " + pick(kLast);
    if (chance(0.1)) from_name = "=?UTF-8?Q?J=C3=BCrgen_" + pick(kLast) + "?=";
    const std::string from = "\"" + from_name + "\" <" + lower(pick(kLast)) + std::to_string(n % 97) + "@" +
                             pick(kDomains) + ">";
    std::string subject = words(3 + uniform(0, 8));
    if (chance(0.1)) subject = "=?UTF-8?B?R3LDvMOfZSBhdXMgQmVybg==?= " + words(2);
    if (chance(0.3)) subject = "Re: " + subject;
    std::string h;
    for (int i = 0, hops = uniform(2, 6); i < hops; ++i)
      h += "Received: from mx" + std::to_string(uniform(1, 40)) + "." + pick(kDomains) + " (mx." + pick(kDomains) +
           " [10.0." + std::to_string(uniform(0, 255)) + "." + std::to_string(uniform(0, 255)) +
           "])\r\n\tby mail.example.org (Postfix) with ESMTPS id " + hex(10) + "\r\n\tfor <alice@example.org>; Mon, " +
           std::to_string(uniform(1, 28)) + " Dec 2026 10:" + two(uniform(0, 59)) + ":" + two(uniform(0, 59)) +
           " +0000\r\n";
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + pick(kDomains) + "; s=s1;\r\n\th=from:to:subject:date;"
         " bh=" + hex(44) + ";\r\n\tb=" + hex(70) + "\r\n\t" + hex(70) + "\r\n\t" + hex(60) + "\r\n";
    h += "From: " + from + "\r\nTo: Alice <alice@example.org>";
    for (int i = 0, more = uniform(0, 3); i < more; ++i) h += ", " + pick(kFirst) + " <" + lower(pick(kLast)) + "@" + pick(kDomains) + ">";
    h += "\r\n";
    if (chance(0.3)) h += "Cc: " + pick(kFirst) + " " + pick(kLast) + " <" + lower(pick(kLast)) + "@" + pick(kDomains) + ">\r\n";
    h += "Subject: " + subject + "\r\nDate: Mon, " + std::to_string(uniform(1, 28)) + " Dec 2026 10:" + two(uniform(0, 59)) +
         ":00 +0100\r\nMessage-ID: <" + hex(24) + "@" + pick(kDomains) + ">\r\nMIME-Version: 1.0\r\n";
    const std::string text = paragraphs(uniform(1000, 30000));
    const bool big = n % (kMessages / 25) == 7;
    const bool attached = big || chance(0.05);
    const bool html = chance(0.1);
    if (!attached && !html) return h + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
    const std::string b = "=_b" + hex(16);
    std::string body = "Content-Type: multipart/" + std::string(attached ? "mixed" : "alternative") + "; boundary=\"" + b +
                       "\"\r\n\r\n--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n";
    if (html) body += "--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n";
    if (attached) {
      const std::size_t size = big ? uniform(1 << 20, 4 << 20) : uniform(40 << 10, 400 << 10);
      body += "--" + b + "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
              "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(size);
    }
    return h + body + "--" + b + "--\r\n";
  }

 private:
  static inline const std::vector<std::string> kFirst = {"Anna", "Ben", "Chloé", "David", "Eva", "Farid", "Greta", "Hugo", "Ines", "Jonas"};
  static inline const std::vector<std::string> kLast = {"Meier", "Okafor", "Larsen", "Rossi", "Nguyen", "Schmid", "Dubois", "Kowalski"};
  static inline const std::vector<std::string> kDomains = {"example.org", "example.net", "mail.example.com", "lists.example.org"};
  static inline const std::vector<std::string> kWords = {
      "meeting", "report", "budget", "quarter", "draft", "review", "please", "thanks", "schedule", "project",
      "invoice", "update", "team", "notes", "agenda", "deadline", "release", "customer", "feedback", "plan"};

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  const std::string& pick(const std::vector<std::string>& v) { return v[static_cast<std::size_t>(uniform(0, static_cast<int>(v.size()) - 1))]; }
  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }
  std::string hex(int n) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += k[uniform(0, 15)];
    return s;
  }
  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + pick(kWords);
    return s;
  }
  std::string paragraphs(std::size_t size) {
    std::string s;
    while (s.size() < size) {
      std::string line = words(uniform(8, 12));
      s += line + "\r\n";
      if (chance(0.15)) s += "\r\n";
    }
    return s;
  }
  std::string base64_lines(std::size_t bytes) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    const std::size_t chars = (bytes + 2) / 3 * 4;
    s.reserve(chars + chars / 76 * 2 + 2);
    for (std::size_t i = 0; i < chars; ++i) {
      s += k[rng_() & 63];
      if (i % 76 == 75) s += "\r\n";
    }
    return s + "\r\n";
  }

  std::mt19937 rng_;
};

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct World {
  fakes::Dovecot dovecot;
  fs::path dir = dovecot.dir() / "bench";
  std::string mbsync_conf;
  std::int64_t bytes = 0;
  store::ExternalAccountInput account;

  World() {
    fs::create_directories(dir);
    // The inbox, written as the maildir Dovecot reads (owned by the mail user).
    const fs::path home = dovecot.dir() / "home" / fakes::Dovecot::kUser;
    const fs::path maildir = home / "Maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    Generator gen(20261215);
    for (int i = 0; i < kMessages; ++i) {
      const std::string m = gen.message(i);
      bytes += static_cast<std::int64_t>(m.size());
      const bool seen = i % 3 != 0;
      write_file(maildir / "cur" / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.bench,S=" +
                                    std::to_string(m.size()) + (seen ? ":2,S" : ":2,")),
                 m);
    }
    const passwd* nobody = getpwnam("nobody");
    for (const auto& e : fs::recursive_directory_iterator(home)) ::chown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    ::chown(home.c_str(), nobody->pw_uid, nobody->pw_gid);

    account.label = "Bench";
    account.email = "alice@example.org";
    account.protocol = "imap";
    account.in_host = "localhost";
    account.in_port = dovecot.imaps;
    account.in_security = "tls";
    account.in_username = fakes::Dovecot::kUser;
    account.in_password = fakes::Dovecot::kPassword;
    account.tls_pinned_cert = dovecot.certs().der;

    write_file(dir / "pass", fakes::Dovecot::kPassword);
    mbsync_conf = (dir / "mbsyncrc").string();
    write_file(mbsync_conf,
               "FSync no\n\n"
               "IMAPAccount bench\nHost localhost\nPort " + std::to_string(dovecot.imaps) + "\nUser " + fakes::Dovecot::kUser +
                   "\nPassCmd \"cat " + (dir / "pass").string() + "\"\nSSLType IMAPS\nCertificateFile " +
                   (dovecot.dir() / "ca.pem").string() + "\nSystemCertificates no\nAuthMechs LOGIN\n\n"
                   "IMAPStore remote\nAccount bench\n\n"
                   "MaildirStore local\nPath " + (dir / "local").string() + "/\nInbox " + (dir / "local" / "INBOX").string() +
                   "\n\nChannel pull\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\nExpunge None\n"
                   "SyncState " + (dir / "state").string() + "/\n\n"
                   "MaildirStore headers\nPath " + (dir / "headers").string() + "/\nInbox " +
                   (dir / "headers" / "INBOX").string() +
                   "\n\nChannel heads\nFar :remote:\nNear :headers:\nPatterns INBOX\nCreate Near\nSync Pull\nExpunge None\n"
                   "MaxSize 1\nSyncState " + (dir / "heads-state").string() + "/\n");
  }

  // A fresh encrypted store, opened outside the timing.
  void fresh_store(store::StoreState& state, int n) {
    const fs::path p = dir / ("store-" + std::to_string(n) + ".db");
    state.install(store::open(p, bench_key()));
  }
  void drop_stores() {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("store-", 0) == 0) fs::remove_all(e.path());
  }
  void fresh_local() {
    fs::remove_all(dir / "local");
    fs::remove_all(dir / "state");
    fs::create_directories(dir / "local");
    fs::create_directories(dir / "state");
  }
  void fresh_headers() {
    fs::remove_all(dir / "headers");
    fs::remove_all(dir / "heads-state");
    fs::create_directories(dir / "headers");
    fs::create_directories(dir / "heads-state");
  }
  int run_mbsync(const char* channel = "pull", const char* option = "-q") {
    const std::string cmd = "mbsync " + std::string(option) + " -c '" + mbsync_conf + "' " + channel + " >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // The subject and sender address of every placeholder, read from its header block.
  std::vector<std::pair<std::string, std::string>> placeholder_heads() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* sub : {"cur", "new"}) {
      const fs::path d = dir / "headers" / "INBOX" / sub;
      if (!fs::exists(d)) continue;
      for (const auto& e : fs::directory_iterator(d)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string subject, from, line, *last = nullptr;
        while (std::getline(in, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) break;
          if ((line[0] == ' ' || line[0] == '\t') && last) {
            *last += line;
          } else if (line.rfind("Subject: ", 0) == 0) {
            subject = line.substr(9), last = &subject;
          } else if (line.rfind("From: ", 0) == 0) {
            from = line.substr(6), last = &from;
          } else {
            last = nullptr;
          }
        }
        // mbsync marks the subject of a placeholder.
        if (subject.rfind("[placeholder] ", 0) == 0) subject.erase(0, 14);
        const auto lt = from.rfind('<'), gt = from.rfind('>');
        out.emplace_back(mime::decode_word(subject), lt != std::string::npos && gt > lt ? from.substr(lt + 1, gt - lt - 1) : from);
      }
    }
    return out;
  }
  std::size_t headers_count() {
    std::size_t n = 0;
    for (const char* sub : {"cur", "new"})
      if (fs::exists(dir / "headers" / "INBOX" / sub))
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "headers" / "INBOX" / sub)) ++n;
    return n;
  }
  std::size_t local_count() {
    std::size_t n = 0;
    for (const char* sub : {"cur", "new"})
      if (fs::exists(dir / "local" / "INBOX" / sub))
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "local" / "INBOX" / sub)) ++n;
    return n;
  }

  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  static bool warm = [] {
    store::StoreState s;
    w.fresh_store(s, 0);
    const auto n = imapsync::fetch_into_store(s, "bench", w.account);
    s.close();
    w.drop_stores();
    w.fresh_local();
    const int rc = w.run_mbsync();
    std::printf("inbox: %d messages, %.1f MiB; warm-up: ours fetched %zu headers, mbsync (exit %d) pulled %zu messages\n",
                kMessages, static_cast<double>(w.bytes) / (1 << 20), n, rc, w.local_count());
    // The peer must have fetched what we fetch: the same messages with the same headers.
    w.fresh_headers();
    const int hrc = w.run_mbsync("heads");
    auto theirs = w.placeholder_heads();
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& m : imapsync::fetch_inbox(w.account, std::nullopt).headers) ours.emplace_back(m.subject, m.from_email);
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    std::printf("mbsync headers only (exit %d): %zu placeholders; subjects and senders %s ours (%zu)\n", hrc, theirs.size(),
                theirs == ours ? "the same as" : "DIFFERENT from", ours.size());
    if (hrc != 0 || theirs != ours || ours.size() != static_cast<std::size_t>(kMessages)) {
      std::fprintf(stderr, "the headers-only peer did not fetch the same headers\n");
      std::exit(1);
    }
    return true;
  }();
  (void)warm;
  return w;
}

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// This thread's CPU time, which a loaded machine disturbs less than the wall time.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench_imap_sync: %s\n", what);
  std::exit(1);
}

// The figures of every turn, by row.
std::map<std::string, std::vector<double>> g_rows;

// Ours as `imap_fetch` runs it, on a fresh store opened outside the timing.
void turn_ours(World& w, int n) {
  store::StoreState s;
  auto t0 = Clock::now();
  w.fresh_store(s, n);
  g_rows["store open"].push_back(ms_since(t0));
  t0 = Clock::now();
  const double c0 = cpu_ms();
  const auto fetched = imapsync::fetch_into_store(s, "bench", w.account);
  g_rows["ours"].push_back(ms_since(t0));
  g_rows["ours (cpu)"].push_back(cpu_ms() - c0);
  if (fetched != static_cast<std::size_t>(kMessages)) fail("short fetch");
  s.close();
  w.drop_stores();
}

// The same work in its parts: connecting and logging in alone; the fetch over its own
// connection (log in, LIST, EXAMINE, UID FETCH, LOGOUT); the rows written into a fresh store.
void turn_split(World& w, int n) {
  auto t0 = Clock::now();
  {
    imapsync::Session session = imapsync::do_login(
        imapsync::connect(w.account.in_host, static_cast<std::uint16_t>(w.account.in_port), w.account.in_security,
                          w.account.tls_pinned_cert),
        w.account.in_username, w.account.in_password);
    session.logout();
  }
  g_rows["ours login"].push_back(ms_since(t0));
  t0 = Clock::now();
  double c0 = cpu_ms();
  auto fetched = imapsync::fetch_inbox(w.account, std::nullopt);
  g_rows["ours network and parsing"].push_back(ms_since(t0));
  g_rows["ours network and parsing (cpu)"].push_back(cpu_ms() - c0);
  if (fetched.headers.size() != static_cast<std::size_t>(kMessages)) fail("short fetch");
  store::StoreState s;
  w.fresh_store(s, n);
  t0 = Clock::now();
  c0 = cpu_ms();
  s.with_db([&](store::Db& db) {
    imapsync::write_folder_list(db, "bench", w.account, fetched.folders);
    imapsync::upsert_external_messages(db, "bench", fetched.headers);
  });
  g_rows["ours store writes"].push_back(ms_since(t0));
  g_rows["ours store writes (cpu)"].push_back(cpu_ms() - c0);
  const auto rows = s.with_db([&](store::Db& db) { return db.query_int("SELECT count(*) FROM messages"); });
  if (rows != kMessages) fail("short store");
  s.close();
  w.drop_stores();
}

void turn_mbsync_heads(World& w) {
  w.fresh_headers();
  const auto t0 = Clock::now();
  const int rc = w.run_mbsync("heads");
  g_rows["mbsync headers only"].push_back(ms_since(t0));
  if (rc != 0 || w.headers_count() != static_cast<std::size_t>(kMessages)) fail("mbsync failed");
}

// mbsync's start-up: the process, its login and the mailbox list, no fetch.
void turn_mbsync_list(World& w) {
  const auto t0 = Clock::now();
  const int rc = w.run_mbsync("heads", "-l");
  g_rows["mbsync start-up"].push_back(ms_since(t0));
  if (rc != 0) fail("mbsync -l failed");
}

void turn_mbsync_pull(World& w) {
  w.fresh_local();
  const auto t0 = Clock::now();
  const int rc = w.run_mbsync();
  g_rows["mbsync whole folder"].push_back(ms_since(t0));
  if (rc != 0 || w.local_count() != static_cast<std::size_t>(kMessages)) fail("mbsync failed");
}

void ratio_line(const char* what, double ours, double peer, double goal) {
  std::printf("%-44s %8.0f ms / %8.0f ms = %.2f", what, ours, peer, peer > 0 ? ours / peer : 0.0);
  if (goal > 0) std::printf("  (goal <= %.1f: %s)", goal, peer > 0 && ours / peer <= goal ? "met" : "NOT MET");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (std::system("command -v mbsync >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "bench_imap_sync needs mbsync: apt-get install isync\n");
    return 2;
  }
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  auto& w = world();
  for (int t = 0; t < turns; ++t) {
    turn_ours(w, 2 * t + 1);
    turn_mbsync_heads(w);
    turn_split(w, 2 * t + 2);
    turn_mbsync_list(w);
    turn_mbsync_pull(w);
    std::fprintf(stderr, "turn %d of %d done\n", t + 1, turns);
  }
  std::printf("\nmedians of %d turns (min .. max):\n", turns);
  for (const auto& [name, v] : g_rows)
    std::printf("  %-28s %8.1f ms  (%.1f .. %.1f)\n", name.c_str(), median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  const double ours = median(g_rows["ours"]), heads = median(g_rows["mbsync headers only"]),
               login = median(g_rows["ours login"]), start = median(g_rows["mbsync start-up"]),
               net = median(g_rows["ours network and parsing"]), writes = median(g_rows["ours store writes"]),
               pull = median(g_rows["mbsync whole folder"]);
  std::printf("\n");
  ratio_line("ours / mbsync headers only:", ours, heads, 1.5);
  ratio_line("  without start-up (login; start, login, LIST):", ours - login, heads - start, 1.5);
  ratio_line("  network and parsing alone / mbsync:", net, heads, 0);
  ratio_line("  store writes alone / mbsync:", writes, heads, 0);
  ratio_line("ours / mbsync, whole folder (for scale):", ours, pull, 0);
  return 0;
}
