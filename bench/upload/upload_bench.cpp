// Peak memory of large uploads from the store: a 64 MiB blob file goes to the fake service
// through `http_upload_file_from_store` (chunked session, 4 MiB chunks), and an 8 MiB one
// in one streamed multipart request. The content must never be held whole: the figure is
// the process's resident high-water mark (VmHWM) during each upload, reset before it
// through /proc/self/clear_refs, next to the content size.
//
// The fake service is a Python program that takes tens of milliseconds per 4 MiB chunk, so
// the wall time of an upload is mostly its time, not ours. Each turn therefore also runs curl
// over the same bytes against the same service (the same session requests: start, every
// chunk at its offset over one connection, complete; and one POST of the 8 MiB file), and the
// report gives both wall times with their ratio, and the CPU time each client spent (ours:
// this process's user and system time during the upload; curl's: its child's), which is the
// app's own share whatever the service's speed. The uploads are checked: status 201 and, for
// the sessions, the service's size and SHA-256 of what arrived, the same for both clients.
// Goal: ours within 1.5x of curl, wall and CPU.
//
//   bench_upload [MiB] [turns]   (defaults 64, 5)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands.h"
#include "fakes/fake_service.h"
#include "files/content.h"
#include "ipc/dispatcher.h"
#include "store/open.h"
#include "store/state.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class InlineTasks : public ipc::TaskRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

// A file row whose content is a blob file written piece by piece (never whole in memory).
void add_blob_file(store::StoreState& st, const std::string& id, std::uint64_t size) {
  st.with_db([&](store::Db& db) {
    fs::path dir = files::ensure_blobs_dir(db);
    {
      std::ofstream out(dir / (id + ".pgp"), std::ios::binary | std::ios::trunc);
      std::string piece(1 << 20, '\0');
      for (std::uint64_t done = 0; done < size; done += piece.size()) {
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = char((done + i) * 2654435761u >> 13);
        out.write(piece.data(), std::streamsize(std::min<std::uint64_t>(piece.size(), size - done)));
      }
    }
    db.run("INSERT INTO files(id, headers_blob, size_bytes, created_at, name, content_path, content_len) "
           "VALUES(?1,'hdr',?2,'2025',?3,?4,?2)",
           id, std::int64_t(size), id + ".bin", id + ".pgp");
  });
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command; answers its exit status.
int run(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::path dir = fs::temp_directory_path() / ("qv-upload-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  store::StoreState st;
  st.install(store::open(dir / "bench.db", key));
  add_blob_file(st, "big", mib << 20);
  add_blob_file(st, "eight", 8u << 20);

  fakes::FakeService fake;
  fake.set_routes(json::array(
      {{{"method", "PUT"}, {"pathPrefix", "/api/files/uploads/"}, {"uploads", json::object()}, {"recordBody", false}},
       {{"pathPrefix", "/api/files/uploads"}, {"uploads", json::object()}},
       {{"method", "POST"}, {"path", "/api/files"}, {"status", 201}, {"body", "{}"}, {"recordBody", false}}}));
  net::HttpClient client(fake.client_options());
  util::NullEvents events;
  ipc::Registry registry;
  app::register_upload_commands(registry);
  ipc::Services services;
  services.store = &st;
  services.http = &client;
  services.events = &events;
  InlineTasks tasks;
  ipc::Dispatcher dispatcher(registry, services, tasks);

  // The peer's inputs, made outside the timing: the same bytes (the blob files hold what
  // the uploads send) as 4 MiB chunk files, the CA and the address of the service.
  const fs::path blobs = st.with_db([&](store::Db& db) { return files::ensure_blobs_dir(db); });
  const fs::path peer = dir / "peer";
  fs::create_directories(peer);
  { std::ofstream(peer / "ca.pem") << fake.ca_pem(); }
  const std::uint64_t big = mib << 20, chunk = 4u << 20;
  std::size_t chunks = 0;
  {
    std::ifstream in(blobs / "big.pgp", std::ios::binary);
    std::string piece(chunk, '\0');
    for (std::uint64_t off = 0; off < big; off += chunk, ++chunks) {
      in.read(piece.data(), std::streamsize(std::min<std::uint64_t>(chunk, big - off)));
      std::ofstream(peer / ("chunk-" + std::to_string(chunks)), std::ios::binary).write(piece.data(), in.gcount());
    }
  }
  const std::string curl = "curl -s --cacert '" + (peer / "ca.pem").string() + "' --connect-to api.quorvelle.com:443:127.0.0.1:" +
                           std::to_string(fake.port()) + " -H 'X-CSRF-Token: t' -H 'Sec-Fetch-Site: same-origin'";
  const std::string api = "https://api.quorvelle.com/api/files";

  // The service's size and SHA-256 of the newest completed session.
  auto last_session = [&]() -> std::pair<std::int64_t, std::string> {
    std::pair<std::int64_t, std::string> out{-1, ""};
    const json sessions = fake.uploads();
    for (const auto& [sid, u] : sessions.items())
      if (u.value("completed", false)) out = {u.value("receivedBytes", std::int64_t(-1)), u.value("sha256", std::string())};
    fake.forget_uploads();
    return out;
  };

  auto ours = [&](const char* id, std::uint64_t size) {
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    auto t0 = std::chrono::steady_clock::now();
    auto answer = dispatcher.call(
        "http_upload_file_from_store",
        {{"req", {{"url", api}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", size}}}, {"fileId", id}});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!(answer.ok && answer.value["status"] == 201)) {
      std::fprintf(stderr, "%s failed: %s\n", id, answer.value.dump().substr(0, 300).c_str());
      std::exit(1);
    }
    return std::pair{secs, cpu_seconds(RUSAGE_SELF) - cpu0};
  };
  // curl: the session (start, the chunks over one connection, complete), as ours.
  auto curl_session = [&]() {
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    int rc = run(curl + " -X POST -H 'Content-Type: application/json' --data-binary '{\"sizeBytes\":" +
                 std::to_string(big) + "}' " + api + "/uploads -o '" + (peer / "start.json").string() + "'");
    const std::string sid = rc == 0 ? json::parse(slurp(peer / "start.json")).value("id", std::string()) : "";
    std::string cmd = curl + " -o /dev/null -w '%{http_code}\\n'";
    for (std::size_t c = 0; c < chunks; ++c) {
      cmd += (c ? " --next " + curl.substr(5) + " -o /dev/null -w '%{http_code}\\n'" : std::string()) +
             " -X PUT -H 'Content-Type: application/octet-stream' --data-binary '@" +
             (peer / ("chunk-" + std::to_string(c))).string() + "' '" + api + "/uploads/" + sid +
             "/chunk?offset=" + std::to_string(c * chunk) + "'";
    }
    cmd += " --next " + curl.substr(5) + " -o /dev/null -w '%{http_code}\\n' -X POST --data-binary '' '" + api +
           "/uploads/" + sid + "/complete'";
    cmd += " > '" + (peer / "codes").string() + "'";
    if (rc == 0) rc = run(cmd);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string codes = slurp(peer / "codes");
    std::string want;
    for (std::size_t c = 0; c < chunks; ++c) want += "200\n";
    want += "201\n";
    if (rc != 0 || sid.empty() || codes != want) {
      std::fprintf(stderr, "curl's session upload failed (exit %d, answers %s)\n", rc, codes.c_str());
      std::exit(1);
    }
    return std::pair{secs, cpu_seconds(RUSAGE_CHILDREN) - cpu0};
  };
  auto curl_one = [&]() {
    const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = std::chrono::steady_clock::now();
    const int rc = run(curl + " -o /dev/null -w '%{http_code}' -F 'headersBlob=h' -F 'file=@" + (blobs / "eight.pgp").string() +
                       ";type=application/octet-stream' " + api + " > '" + (peer / "codes").string() + "'");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0 || slurp(peer / "codes") != "201") {
      std::fprintf(stderr, "curl's one request failed (exit %d)\n", rc);
      std::exit(1);
    }
    return std::pair{secs, cpu_seconds(RUSAGE_CHILDREN) - cpu0};
  };

  std::printf("%-34s %10s %12s %12s %10s\n", "upload", "content", "VmHWM before", "VmHWM peak", "MiB/s");
  for (const char* id : {"eight", "big"}) {
    std::uint64_t size = std::string(id) == "big" ? big : 8u << 20;
    reset_peak();
    long before = status_kib("VmHWM:");
    const auto [secs, cpu] = ours(id, size);
    long peak = status_kib("VmHWM:");
    std::printf("%-34s %6llu MiB %9ld KiB %9ld KiB %10.1f\n",
                std::string(id) == "big" ? "from store, chunked session" : "from store, one streamed request",
                static_cast<unsigned long long>(size >> 20), before, peak, double(size >> 20) / secs);
  }
  // What arrived: the same size and digest from both clients.
  {
    fake.forget_uploads();
    ours("big", big);
    const auto mine = last_session();
    curl_session();
    const auto theirs = last_session();
    if (mine.first != std::int64_t(big) || mine != theirs) {
      std::fprintf(stderr, "the service did not receive the same bytes from both clients\n");
      return 1;
    }
    std::printf("\nboth clients' sessions arrive whole: %lld bytes, SHA-256 %s\n", static_cast<long long>(mine.first),
                mine.second.substr(0, 16).c_str());
  }

  std::map<std::string, std::vector<double>> rows;
  for (int t = 0; t < turns; ++t) {
    // The order swaps every other turn.
    auto a = [&] {
      auto [w, c] = ours("big", big);
      rows["session ours wall"].push_back(w), rows["session ours cpu"].push_back(c);
      fake.forget_uploads();
    };
    auto b = [&] {
      auto [w, c] = curl_session();
      rows["session curl wall"].push_back(w), rows["session curl cpu"].push_back(c);
      fake.forget_uploads();
    };
    if (t % 2) b(), a(); else a(), b();
    auto [w1, c1] = ours("eight", 8u << 20);
    auto [w2, c2] = curl_one();
    rows["one ours wall"].push_back(w1), rows["one ours cpu"].push_back(c1);
    rows["one curl wall"].push_back(w2), rows["one curl cpu"].push_back(c2);
  }
  std::printf("\nmedians of %d turns, ours / curl against the same fake service:\n", turns);
  for (const char* what : {"session", "one"}) {
    for (const char* kind : {"wall", "cpu"}) {
      const double o = median(rows[std::string(what) + " ours " + kind]),
                   c = median(rows[std::string(what) + " curl " + kind]);
      const std::string label =
          (std::string(what) == "session" ? std::to_string(mib) + " MiB in a session, " : std::string("8 MiB in one request, ")) +
          (std::string(kind) == "wall" ? "wall" : "client CPU");
      std::printf("  %-36s %8.1f ms / %8.1f ms = %5.2f (goal <= 1.5: %s)\n", label.c_str(),
                  o * 1000, c * 1000, c > 0 ? o / c : 0.0, c > 0 && o / c <= 1.5 ? "met" : "NOT MET");
    }
  }
  st.close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
