/*
 * Runs a Python service as a child process and works with it over two channels: files in a shared
 * temporary directory, and HTTPS requests to its port. The constructor blocks until the child has
 * reported its port and the path of its CA file, so the other methods can rely on both. Routes go
 * out through routes.json and recorded requests come back through requests.jsonl, while the upload
 * sessions are read and dropped by requests to the service itself.
 */
#include "fakes/fake_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "net/hosts.h"
#include "net/request.h"
#include "util/base64.h"

namespace fakes {
namespace {

std::filesystem::path make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-fake-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

// A file that can't be opened reads as an empty string, so `requests()` gives an empty list while
// requests.jsonl doesn't exist.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

FakeService::FakeService() {
  dir_ = make_temp_dir();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before the prctl call took effect, no death signal will come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(1);
    dup2(out[1], STDOUT_FILENO);
    std::string dir = dir_.string();
    execl("/usr/bin/python3", "python3", QV_FAKE_SERVICE_SCRIPT, "--dir", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this copy of the write end still open, a child that dies early would never give
  // end-of-file, and the loop would sit out its timeout.
  close(out[1]);
  // Wait for "READY {...}\n" (certificate generation takes a moment).
  std::string line;
  for (;;) {
    pollfd pfd{out[0], POLLIN, 0};
    // The 30 seconds apply to each byte, not to the whole line. A timeout or end-of-file leaves a
    // partial line for the check below.
    int rc = poll(&pfd, 1, 30000);
    if (rc <= 0) break;
    char c;
    ssize_t n = read(out[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    line += c;
  }
  close(out[0]);
  if (line.rfind("READY ", 0) != 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the fake service did not start: " + line);
  }
  auto ready = nlohmann::ordered_json::parse(line.substr(6));
  port_ = ready["port"].get<std::uint16_t>();
  ca_pem_ = slurp(ready["ca"].get<std::string>());
}

FakeService::~FakeService() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void FakeService::set_routes(const nlohmann::ordered_json& routes) {
  // Written under another name and then renamed, so a reader finds either the old table or the new
  // one whole. The inner block closes, and so flushes, the stream before the rename.
  auto tmp = dir_ / "routes.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << nlohmann::ordered_json{{"routes", routes}}.dump();
  }
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<nlohmann::ordered_json> FakeService::requests() const {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(slurp(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

std::string FakeService::body_of(const nlohmann::ordered_json& request) {
  return util::b64_decode_string(request["bodyB64"].get<std::string>());
}

std::vector<std::string> FakeService::header_names(const nlohmann::ordered_json& request) {
  std::vector<std::string> out;
  for (const auto& h : request["headers"]) out.push_back(h[0].get<std::string>());
  return out;
}

net::ClientOptions FakeService::client_options(double time_scale) const {
  net::ClientOptions o;
  o.extra_trust_anchor_pem = ca_pem_;
  o.time_scale = time_scale;
  for (auto h : net::kServiceHosts) o.host_map.push_back({std::string(h), 443, port_});
  o.host_map.push_back({std::string(net::kWebsiteHost), 443, port_});
  return o;
}

nlohmann::ordered_json FakeService::uploads() const {
  net::HttpClient admin(client_options());
  auto r = net::do_request(admin, {"GET", "https://api.quorvelle.com/__fake/uploads", {}, std::nullopt});
  return nlohmann::ordered_json::parse(r.body);
}

void FakeService::forget_uploads() const {
  net::HttpClient admin(client_options());
  net::do_request(admin, {"DELETE", "https://api.quorvelle.com/__fake/uploads", {}, std::nullopt});
}

}  // namespace fakes
