// Scripts through the headless command runner (qv-run) as the page would call the
// commands: one process per script over a data home kept for the runner's life; answers
// only (events are dropped). The test target defines QV_RUN_PATH.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/random.h"

namespace test_run {

using json = nlohmann::ordered_json;

inline json cmd(const std::string& name, json args = json::object()) {
  return {{"cmd", name}, {"args", std::move(args)}};
}
inline json ok(json v) { return {{"ok", std::move(v)}}; }
inline json err(std::string v) { return {{"err", std::move(v)}}; }

class Runner {
 public:
  explicit Runner(std::string program, const std::string& name = "qv-run-test")
      : program_(std::move(program)),
        dir_(std::filesystem::temp_directory_path() / (name + "-" + util::random_hex_id())) {
    std::filesystem::create_directories(dir_);
  }
  ~Runner() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  std::vector<json> run(const std::vector<json>& script) {
    const auto file = dir_ / "script.jsonl";
    {
      std::ofstream out(file);
      for (const auto& l : script) out << l.dump() << "\n";
    }
    const std::string command =
        program_ + " --data-dir '" + (dir_ / "home").string() + "' '" + file.string() + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::vector<json> answers;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      if (end == std::string::npos) end = out.size();
      auto line = json::parse(out.substr(pos, end - pos));
      if (!line.contains("event")) answers.push_back(line);
      pos = end + 1;
    }
    return answers;
  }

 private:
  std::string program_;
  std::filesystem::path dir_;
};

}  // namespace test_run
