/*
 * Runs the program at QV_RUN_PATH as a child process on scripts of JSON commands and checks the
 * lines it prints. run_script writes the script into the test's temporary directory, starts the
 * program through the shell and parses its output into a Run. Each call passes the same home
 * directory under the given path, so the runs of one test share their data, and the TempDir has to
 * outlive them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/random.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// status is what pclose returns, a wait status and not a plain exit code; 0 means a normal exit
// with code 0. It stays -1 if popen fails.
struct Run {
  int status = -1;
  std::vector<json> lines;
};

// The random id keeps tests that run side by side apart. Removal reports through an error_code
// because an exception leaving a destructor would end the whole test program.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("qv-run-test-" + util::random_hex_id());
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Run run_script(const fs::path& data, const std::vector<json>& script, const std::string& extra = "") {
  fs::path file = data / "script.jsonl";
  {
    // The inner block closes the file, and so flushes it, before the program is started to read
    // it.
    std::ofstream out(file);
    // Strings are written as they are, which lets a script hold comments, blanks and malformed
    // lines; other values are dumped as JSON.
    for (const auto& l : script) out << (l.is_string() ? l.get<std::string>() : l.dump()) << "\n";
  }
  // The quotes keep paths with spaces whole, while extra is left unquoted and can carry several
  // options.
  std::string cmd = std::string(QV_RUN_PATH) + " --data-dir '" + (data / "home").string() + "' " + extra + " '" +
                    file.string() + "' 2>/dev/null";
  Run r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  r.status = pclose(p);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    // An empty or malformed output line makes parse throw, which fails the test.
    r.lines.push_back(json::parse(out.substr(pos, end - pos)));
    pos = end + 1;
  }
  return r;
}

json ok(json v) { return {{"ok", std::move(v)}}; }
json err(std::string v) { return {{"err", std::move(v)}}; }

TEST(QvRun, AnswersAsThePageWould) {
  TempDir dir;
  auto r = run_script(dir.path, {
                                    json{{"cmd", "handoff_set"}, {"args", {{"key", "k"}, {"json", "[1]"}}}},
                                    json{{"cmd", "handoff_take"}, {"args", {{"key", "k"}}}},
                                    json{{"cmd", "handoff_take"}, {"args", {{"key", "k"}}}},
                                    json{{"cmd", "Store_open"}},
                                    json{{"cmd", "store_open"}, {"args", json::object()}},
                                    json{{"cmd", "store_kv_get"}, {"args", {{"key", "x"}}}},
                                    json{{"cmd", "secret_clipboard_copy"}, {"args", {{"text", "t"}, {"seconds", 1}}}},
                                    json{{"cmd", "write_file"}, {"args", {{"path", (dir.path / "f").string()}, {"contentsB64", "a!b"}}}},
                                    "# a comment",
                                    "",
                                    "not json",
                                    R"({"cmd":"handoff_take","args":{"key":"a","key":"b"}})",
                                    R"({"cmd":"handoff_take","cmd":"device_name"})",
                                    json{{"cmd", "device_name"}},
                                });
  // Eight of the answers are errors, yet the run still ends with 0.
  EXPECT_EQ(r.status, 0);
  std::vector<json> expected = {
      ok(nullptr),
      ok("[1]"),
      ok(nullptr),
      err("Command Store_open not found"),
      err("invalid args `username` for command `store_open`: command store_open missing required key username"),
      err("store not open"),
      err("secret_clipboard_copy needs a window"),
      err("bad base64"),
      err("line 11: expected {\"cmd\": \"<name>\", \"args\": {...}}"),
      err("invalid args `key` for command `handoff_take`: duplicate field `key`"),
      err("line 13: expected {\"cmd\": \"<name>\", \"args\": {...}}"),
  };
  ASSERT_EQ(r.lines.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.lines[i], expected[i]) << i;
  // The device name depends on the machine, so only success is checked.
  EXPECT_TRUE(r.lines.back().contains("ok")) << r.lines.back();
}

// The account path end to end: a new key, unlock, store, a setting, the outbox. Parts
// not in this build yet make the test skip at that step.
TEST(QvRun, RunsAnAccountScript) {
  TempDir dir;
  auto step = [&](std::vector<json> script) { return run_script(dir.path, script); };
  auto unavailable = [](const json& line) {
    return line.contains("err") && line["err"].get<std::string>().ends_with("is not available in this build");
  };
  // This needs a run of its own, since the next script is built from the private key in its
  // answer.
  auto gen = step({json{{"cmd", "crypto_generate_key"}, {"args", {{"userId", "ann <ann@example.com>"}, {"passphrase", "pw one"}}}}});
  ASSERT_EQ(gen.lines.size(), 1u);
  ASSERT_TRUE(gen.lines[0].contains("ok")) << gen.lines[0];
  const std::string priv = gen.lines[0]["ok"]["privateKeyArmored"];

  auto r = step({
      json{{"cmd", "crypto_unlock"}, {"args", {{"blob", priv}, {"passphrase", "pw one"}}}},
      json{{"cmd", "crypto_is_unlocked"}},
      json{{"cmd", "store_open"}, {"args", {{"username", "ann"}}}},
      json{{"cmd", "store_kv_set"}, {"args", {{"key", "theme"}, {"value", "dark"}}}},
      json{{"cmd", "store_kv_get"}, {"args", {{"key", "theme"}}}},
      json{{"cmd", "outbox_enqueue"}, {"args", {{"kind", "flag"}, {"payloadJson", "{\"id\":\"m1\"}"}}}},
      json{{"cmd", "store_list_outbox"}},
  });
  // Events come before the answer of the command that sent them.
  std::vector<json> answers;
  std::vector<json> events;
  for (const auto& l : r.lines) (l.contains("event") ? events : answers).push_back(l);
  ASSERT_EQ(answers.size(), 7u);
  for (const auto& a : answers)
    if (unavailable(a)) GTEST_SKIP() << a;
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  EXPECT_EQ(answers[1], ok(true));
  EXPECT_EQ(answers[2], ok(nullptr));
  EXPECT_EQ(answers[3], ok(nullptr));
  EXPECT_EQ(answers[4], ok("dark"));
  ASSERT_TRUE(answers[5].contains("ok"));
  std::string op = answers[5]["ok"];
  EXPECT_EQ(op.size(), 32u);
  ASSERT_TRUE(answers[6]["ok"].is_array());
  ASSERT_EQ(answers[6]["ok"].size(), 1u);
  // Searching the entry's whole text finds the id without relying on a field name.
  EXPECT_EQ(answers[6]["ok"][0].dump().find(op) != std::string::npos, true) << answers[6];
  // The unlock comes first in the script, so its event is the first line, ahead of its own answer.
  EXPECT_EQ(r.lines[0], (json{{"event", "quorvelle://lock-state"}, {"payload", false}}));
}

}  // namespace
