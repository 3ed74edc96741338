// Peak memory of large uploads from the store: a 64 MiB blob file goes to the fake service
// through `http_upload_file_from_store` (chunked session, 4 MiB chunks), and an 8 MiB one
// in one streamed multipart request. The content must never be held whole: the figure is
// the process's resident high-water mark (VmHWM) during each upload, reset before it
// through /proc/self/clear_refs, next to the content size.
//
//   bench_upload [MiB]   (default 64)
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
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

  std::printf("%-34s %10s %12s %12s %10s\n", "upload", "content", "VmHWM before", "VmHWM peak", "MiB/s");
  int rc = 0;
  for (const char* id : {"eight", "big"}) {
    std::uint64_t size = std::string(id) == "big" ? mib << 20 : 8u << 20;
    reset_peak();
    long before = status_kib("VmHWM:");
    auto t0 = std::chrono::steady_clock::now();
    auto answer = dispatcher.call(
        "http_upload_file_from_store",
        {{"req", {{"url", "https://api.quorvelle.com/api/files"}, {"csrf", "t"}, {"headersBlob", "h"}, {"sizeBytes", size}}},
         {"fileId", id}});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak = status_kib("VmHWM:");
    bool ok = answer.ok && answer.value["status"] == 201;
    if (!ok) {
      std::fprintf(stderr, "%s failed: %s\n", id, answer.value.dump().substr(0, 300).c_str());
      rc = 1;
    }
    std::printf("%-34s %6llu MiB %9ld KiB %9ld KiB %10.1f\n",
                std::string(id) == "big" ? "from store, chunked session" : "from store, one streamed request",
                static_cast<unsigned long long>(size >> 20), before, peak, double(size >> 20) / secs);
  }
  st.close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
