// Shared pieces of the upload suites: a real store file in a fresh temporary directory, the
// upload commands behind a dispatcher with recorded events, the fake service (one per test
// process) and readers of what it received.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/commands.h"
#include "fakes/fake_service.h"
#include "files/content.h"
#include "ipc/dispatcher.h"
#include "store/kv.h"
#include "store/open.h"
#include "store/state.h"
#include "support/fake_service_suite.h"
#include "support/temp_dir.h"

namespace upload_test {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The refusal cases in the one-request tests show that a plain http URL or another host is turned
// down before a request goes out, so both the scheme and the host matter here.
inline constexpr const char* kUploadUrl = "https://api.quorvelle.com/api/files";
inline std::string replace_url(const std::string& id) { return "https://api.quorvelle.com/api/files/" + id + "/blob"; }

// Byte i is seed + i * 31 + i / 512, cut to 8 bits. Without the i >> 9 term the data would repeat
// every 256 bytes; with it, seed 1 gives 1 at index 0 and 2 at index 512, so data shifted by a
// block shows up as a mismatch.
inline std::string pattern(std::size_t n, std::uint8_t seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(static_cast<std::uint8_t>(seed + i * 31 + (i >> 9)));
  return s;
}

inline std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first, with leading zeros kept: byte 0x0a becomes "0a".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

using test_support::TempDir;

// The mutex lets a command emit from another thread while the test reads. Readers get a copy made
// under the lock, so they can walk it while more events arrive.
class RecordedEvents final : public util::Events {
 public:
  void emit_all(std::string_view event, const json& payload) override {
    std::lock_guard lock(mu_);
    all_.push_back({std::string(event), payload});
  }
  // Targeted events are dropped, so an empty all() says nothing about them.
  void emit_to(std::string_view, std::string_view, const json&) override {}
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }
  // The sentBytes of every progress event, in order.
  std::vector<std::uint64_t> sent() {
    std::vector<std::uint64_t> out;
    // The lock is taken inside all(); holding mu_ here as well would deadlock, since std::mutex is
    // not recursive.
    for (const auto& [name, p] : all())
      if (name == "quorvelle://files-progress-bytes") out.push_back(p["sentBytes"].get<std::uint64_t>());
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, json>> all_;
};

class InlineTasks : public ipc::TaskRunner {
 public:
  // The task runs to its end on the caller's thread before spawn returns.
  void spawn(std::function<void()> task) override { task(); }
};

// One part of a recorded multipart body.
struct Part {
  std::string name;
  // An absent parameter is nullopt, which differs from an empty file name.
  std::optional<std::string> filename;
  std::optional<std::string> type;
  std::string data;
  // Compares all four fields, so a text part that gains a filename or a type no longer equals the
  // expected one.
  bool operator==(const Part&) const = default;
};

// Headers are [name, value] pairs. The name is compared case-sensitively and the first match wins;
// nullopt means the header was not sent.
inline std::optional<std::string> header_of(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return std::nullopt;
}

inline std::optional<std::string> disposition_param(const std::string& line, const std::string& key) {
  // The leading "; " keeps a search for name from matching inside filename.
  auto at = line.find("; " + key + "=\"");
  if (at == std::string::npos) return std::nullopt;
  // Skips the key plus the four characters around it: for name, the 8 characters of `; name="`.
  at += key.size() + 4;
  return line.substr(at, line.find('"', at) - at);
}

// The parts of a recorded multipart/form-data request, in order.
inline std::vector<Part> parts_of(const json& request) {
  std::string type = header_of(request, "Content-Type").value_or("");
  // Takes everything after "boundary=" (9 characters), so the boundary must be unquoted and the
  // last parameter of the header.
  std::string boundary = "--" + type.substr(type.find("boundary=") + 9);
  std::string body = fakes::FakeService::body_of(request);
  std::vector<Part> out;
  std::size_t at = body.find(boundary);
  // Here `at` stands on a delimiter; the closing one is followed by "--" and ends the loop.
  while (at != std::string::npos && body.compare(at + boundary.size(), 2, "--") != 0) {
    std::size_t head = at + boundary.size() + 2;
    std::size_t head_end = body.find("\r\n\r\n", head);
    // The CRLF before a delimiter belongs to the delimiter, not to the data. Searching from
    // head_end also finds it right after the blank line, which gives an empty part.
    std::size_t next = body.find("\r\n" + boundary, head_end);
    Part p;
    std::string headers = body.substr(head, head_end - head);
    for (std::size_t l = 0; l < headers.size();) {
      std::size_t e = headers.find("\r\n", l);
      // The last header line has no CRLF of its own, because the block was cut before the blank
      // line.
      if (e == std::string::npos) e = headers.size();
      std::string line = headers.substr(l, e - l);
      if (line.starts_with("Content-Disposition: form-data")) {
        p.name = disposition_param(line, "name").value_or("");
        p.filename = disposition_param(line, "filename");
      } else if (line.starts_with("Content-Type: ")) {
        p.type = line.substr(14);
      }
      l = e + 2;
    }
    // With head_end at 100 and next at 109, the data is the 5 bytes from 104.
    p.data = body.substr(head_end + 4, next - head_end - 4);
    out.push_back(std::move(p));
    // Steps over the CRLF so that `at` is on a delimiter again, as the loop condition expects.
    at = next + 2;
  }
  return out;
}

// The upload commands on a real store file, against the fake service.
class UploadTest : public test_support::FakeServiceSuite<> {
 protected:
  void SetUp() override {
    db_path = dir / "quorvelle-6162.db";
    state.install(store::open(db_path, key()));
    http = fake_client();
    app::register_upload_commands(registry);
    // Services holds plain pointers to fixture members, which must outlive the calls made through
    // the dispatcher.
    services.store = &state;
    services.http = http.get();
    services.events = &events;
    fake_->forget_uploads();
    // The fake outlives a single test, so its request list may already hold entries; requests()
    // skips this many.
    seen_ = fake_->requests().size();
  }

  static std::array<std::uint8_t, 32> key() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
  }

  // A file row with stored content (a blob file above 8 MiB, or when `as_blob`).
  void add_file(const std::string& id, const std::string& content, std::optional<std::string> name = "report.pdf",
                bool as_blob = false) {
    state.with_db([&](store::Db& db) {
      // Adding an id again keeps the first row, with its name and size, while the content is still
      // stored below.
      db.run("INSERT INTO files(id, headers_blob, size_bytes, created_at, name) VALUES(?1,'hdr',?2,'2025',?3) "
             "ON CONFLICT(id) DO NOTHING",
             id, std::int64_t(content.size()), name);
      std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      // A limit of 0 is what forces small content into a blob file.
      files::put_file_content_with_limit(db, id, bytes, as_blob ? 0 : files::kInlineLimit);
    });
  }
  std::string record(const std::string& key) {
    return state.with_db([&](store::Db& db) { return store::get_kv(db, key); }).value_or("<none>");
  }
  void set_record(const std::string& key, const std::string& value) {
    state.with_db([&](store::Db& db) { store::set_kv(db, key, value); });
  }

  ipc::Answer call(const std::string& name, const json& args) { return dispatcher.call(name, args); }
  json ok(const std::string& name, const json& args) {
    auto a = call(name, args);
    // An expectation that fails does not stop the test; the value is still returned. gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string error(const std::string& name, const json& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump().substr(0, 300);
    // A string error comes back without JSON quotes; any other value comes back as its JSON text.
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
  }

  // The requests that reached the fake since the test began.
  std::vector<json> requests() {
    auto all = fake_->requests();
    // The min keeps the start iterator in range if the fake's list is shorter than it was at
    // SetUp.
    return {all.begin() + std::ptrdiff_t(std::min(seen_, all.size())), all.end()};
  }
  // "METHOD path?query" of each request since the test began.
  std::vector<std::string> trace() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }

  // The session service plus plain answers to one-request uploads and replaces.
  static json service_routes(json before = json::array()) {
    // The caller's routes go ahead of the standard ones, and the PUT entry goes ahead of the
    // broader uploads prefix, which names no method. Keep that order when adding routes.
    json routes = std::move(before);
    // Chunks are recorded by length and digest only.
    routes.push_back(
        {{"method", "PUT"}, {"pathPrefix", "/api/files/uploads/"}, {"uploads", json::object()}, {"recordBody", false}});
    routes.push_back({{"pathPrefix", "/api/files/uploads"}, {"uploads", json::object()}});
    routes.push_back({{"method", "POST"}, {"path", "/api/files"}, {"status", 201}, {"body", R"({"id":"srv-1"})"},
                      {"headers", json::array({json::array({"Content-Type", "application/json"})})}});
    routes.push_back({{"method", "PATCH"}, {"pathPrefix", "/api/files/"}, {"status", 409},
                      {"body", R"({"error":"version"})"}});
    return routes;
  }

  TempDir dir;
  fs::path db_path;
  store::StoreState state;
  std::unique_ptr<net::HttpClient> http;
  RecordedEvents events;
  ipc::Registry registry;
  ipc::Services services;
  InlineTasks tasks;
  // Built from members declared above it, so it must stay below them. SetUp fills registry and
  // services only after this construction, and the dispatcher has to see those later changes.
  ipc::Dispatcher dispatcher{registry, services, tasks};

 private:
  std::size_t seen_ = 0;
};

}  // namespace upload_test
