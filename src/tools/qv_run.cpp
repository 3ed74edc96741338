// qv-run: runs a script of commands through the app's dispatcher and state objects,
// without a window. For tests, benchmarks and diagnosis; not part of the app.
//
//   qv-run [--data-dir DIR] [--trust-anchor PEM_FILE] [--map-host HOST[:PORT]=LOCAL_PORT]... [SCRIPT.jsonl]
//
// Each input line is {"cmd": "<name>", "args": {...}}; each answer is one output line,
// {"ok": <result>} or {"err": "<text>"}, exactly what the page would receive. Events the
// commands emit are written as {"event": "<name>", "payload": ...} (with "to": label when
// meant for one window) before the answer of the command that sent them. Blank lines
// and lines starting with "#" are skipped. Standard input is read when no script is given.
//
// DIR is used as the data home: the application data directory is DIR/<identifier>. By
// default a fresh temporary directory is used and left in place (its path goes to
// standard error). The HTTP client options are for test servers only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands.h"
#include "app/services_root.h"
#include "ipc/message.h"
#include "ipc/task_pool.h"
#include "util/error.h"
#include "util/events.h"
#include "util/paths.h"
#include "util/random.h"

namespace {

std::mutex g_out;

void print_text(const std::string& text) {
  std::lock_guard lk(g_out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_line(const nlohmann::ordered_json& j) {
  print_text(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Writes every event as a line of its own.
class PrintEvents final : public util::Events {
 public:
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    print_line({{"event", std::string(event)}, {"payload", payload}});
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    print_line({{"event", std::string(event)}, {"payload", payload}, {"to", std::string(label)}});
  }
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "qv-run: " << why << "\n"
            << "usage: qv-run [--data-dir DIR] [--trust-anchor PEM_FILE] [--map-host HOST[:PORT]=LOCAL_PORT]... "
               "[SCRIPT.jsonl]\n";
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

net::HostMapping parse_mapping(const std::string& mapping_text) {
  auto eq = mapping_text.find('=');
  if (eq == std::string::npos) usage("bad --map-host " + mapping_text);
  net::HostMapping m;
  std::string host = mapping_text.substr(0, eq);
  auto colon = host.rfind(':');
  try {
    if (colon != std::string::npos) {
      m.port = static_cast<std::uint16_t>(std::stoul(host.substr(colon + 1)));
      host = host.substr(0, colon);
    }
    m.local_port = static_cast<std::uint16_t>(std::stoul(mapping_text.substr(eq + 1)));
  } catch (const std::exception&) {
    usage("bad --map-host " + mapping_text);
  }
  m.host = host;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir, script;
  app::RootOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--data-dir") data_dir = value();
    else if (a == "--trust-anchor") options.http_trust_anchor_pem = read_file(value());
    else if (a == "--map-host") options.http_host_map.push_back(parse_mapping(value()));
    else if (a == "-h" || a == "--help") usage("runs commands headless");
    else if (!a.empty() && a[0] == '-' && a != "-") usage("unknown option " + a);
    else if (script.empty()) script = a;
    else usage("only one script");
  }
  if (data_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-run-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) usage("cannot make a temporary directory");
    data_dir = tmpl;
    std::cerr << "qv-run: data home " << data_dir << "\n";
  }
  std::filesystem::create_directories(data_dir);
  setenv("XDG_DATA_HOME", std::filesystem::absolute(data_dir).c_str(), 1);

  PrintEvents events;
  std::unique_ptr<app::ServicesRoot> root;
  try {
    root = std::make_unique<app::ServicesRoot>(events, options);
  } catch (const util::Error& e) {
    std::cerr << "qv-run: " << e.chain() << "\n";
    return 101;
  }
  ipc::Registry registry = app::build_registry();
  ipc::TaskPool tasks("qv-run-async", 2);
  ipc::TaskPool blocking("qv-run-blocking", 2);
  ipc::Dispatcher dispatcher(registry, root->services(), tasks, &blocking);

  std::ifstream file;
  std::istream* in = &std::cin;
  if (!script.empty() && script != "-") {
    file.open(script);
    if (!file) usage("cannot read " + script);
    in = &file;
  }
  std::string line;
  int line_no = 0;
  while (std::getline(*in, line)) {
    ++line_no;
    std::size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    std::optional<ipc::Message> req = ipc::read_message(line);
    if (!req) {
      print_line({{"err", "line " + std::to_string(line_no) + ": expected {\"cmd\": \"<name>\", \"args\": {...}}"}});
      continue;
    }
    // Asynchronous commands run on the pool as in the app; the runner waits for each answer.
    std::promise<ipc::Answer> answer;
    auto fut = answer.get_future();
    bool found = dispatcher.invoke(req->cmd, req->args, nullptr, nullptr,
                                   [&answer](ipc::Answer a) { answer.set_value(std::move(a)); }, std::move(req->repeats));
    ipc::Answer a = found ? fut.get() : ipc::Answer::error("Command " + req->cmd + " not found");
    // A binary answer is printed as the list of its byte values.
    if (a.ok && a.value.is_binary()) a.value = nlohmann::ordered_json(std::vector<std::uint8_t>(a.value.get_binary()));
    print_text(ipc::envelope_text(std::move(a)));
  }
  // Leave at once: worker threads and state objects need no orderly teardown here.
  std::fflush(stdout);
  std::_Exit(0);
}
