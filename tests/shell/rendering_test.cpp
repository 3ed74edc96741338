/*
 * Checks when the shell switches WebKit to painting on the CPU, which takes a machine without a
 * render node and a user who set none of the rendering variables. The decision is tested with an
 * injected getenv, choose_rendering against the real process environment, and has_render_node
 * against a made-up device folder.
 */
#include "shell/rendering.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

// Being set is what counts, not the value: "0" and even an empty string are a user's choice.
// Unrelated variables such as `DISPLAY` are not.
TEST(Rendering, ChoosesCpuOnlyWithoutRenderNodeAndWithoutUserChoice) {
  struct Case {
    bool render_node;
    std::map<std::string, std::string> env;
    bool cpu;
  } cases[] = {
      {false, {}, true},
      {true, {}, false},
      {false, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false},
      {false, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}}, false},
      {false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false},
      {false, {{"WEBKIT_SKIA_GPU_PAINTING_THREADS", "2"}}, false},
      {true, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, false},
      {false, {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {"DISPLAY", ":1"}}, true},
  };
  for (const auto& c : cases) {
    // Null means unset, which differs from a pointer to an empty string.
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(shell::prefer_cpu_rendering(c.render_node, getenv), c.cpu)
        << "render node " << c.render_node << ", " << vars;
  }
}

// Without a render node, painting on the CPU also leaves out the compositing of layers (which
// would still go through GL); a variable the user set is kept.
TEST(Rendering, CpuRenderingSetsEveryVariableItNamesAndKeepsTheUsers) {
  // Variables already set would count as the user's choice, so they are saved and cleared first.
  std::map<std::string, std::string> saved;
  for (const char* name : shell::kRenderingVariables) {
    if (const char* v = std::getenv(name)) saved[name] = v;
    ::unsetenv(name);
  }
  // The expected result depends on the machine running the test: both variables become "1" without
  // a render node and stay unset with one.
  const bool cpu = !shell::has_render_node();
  shell::choose_rendering();
  for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
    const char* now = std::getenv(name);
    EXPECT_EQ(now ? std::string(now) : "(unset)", cpu ? "1" : "(unset)") << name;
    ::unsetenv(name);
  }
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", 1);
  // One variable set by the user stops the whole switch, so the other has to stay unset on any
  // machine.
  shell::choose_rendering();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
  EXPECT_EQ(std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);
  for (const char* name : shell::kRenderingVariables) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

TEST(Rendering, FindsRenderNodes) {
  fs::path dir = fs::path(::testing::TempDir()) / "qv-dri-test";
  // A `renderD128` left by an interrupted run would spoil the first check.
  fs::remove_all(dir);
  EXPECT_FALSE(shell::has_render_node(dir)) << "missing folder";
  fs::create_directories(dir / "by-path");
  std::ofstream(dir / "card0").put('x');
  EXPECT_FALSE(shell::has_render_node(dir)) << "a display card alone is no render node";
  std::ofstream(dir / "renderD128").put('x');
  EXPECT_TRUE(shell::has_render_node(dir));
  fs::remove_all(dir);
}

}  // namespace
