#include "applog/applog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "util/error.h"
#include "util/panic.h"
#include "util/paths.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own log directory and gets its standard error back afterwards.
class AppLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / (std::string("qv-applog-") +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    saved_stderr_ = ::dup(2);
    applog::reset_for_tests();
  }
  void TearDown() override {
    applog::reset_for_tests();
    ::dup2(saved_stderr_, 2);
    ::close(saved_stderr_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  int saved_stderr_ = -1;
};

TEST_F(AppLog, ClosedLogWritesNothing) {
  applog::log("early line");
  applog::app_log("early page line");
  EXPECT_EQ(applog::app_log_path(), std::nullopt);
}

TEST_F(AppLog, LineFormatAndStartLine) {
  applog::init_in(dir_);
  applog::log("hello");
  applog::log("two\nlines");
  auto text = slurp(dir_ / "app.log");
  std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
  std::istringstream in(text);
  std::string l1, l2, l3, l4;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  std::getline(in, l4);
  EXPECT_TRUE(std::regex_search(l1, std::regex(R"(^\S+ START Quorvelle [0-9.]+ \(linux x86_64\) pid=\d+$)"))) << l1;
  EXPECT_TRUE(std::regex_search(l2, line) && l2.ends_with(" hello")) << l2;
  EXPECT_TRUE(l3.ends_with(" two")) << l3;
  EXPECT_EQ(l4, "lines");  // continuation lines carry no time
  EXPECT_EQ(applog::app_log_path(), (dir_ / "app.log").string());
}

TEST_F(AppLog, StandardErrorLandsInTheLog) {
  applog::init_in(dir_);
  const char msg[] = "from a library\n";
  ASSERT_EQ(::write(2, msg, sizeof msg - 1), ssize_t(sizeof msg - 1));
  EXPECT_NE(slurp(dir_ / "app.log").find("\nfrom a library\n"), std::string::npos);
}

TEST_F(AppLog, MovesAsideOnlyPastFiveMiB) {
  for (auto [size, moved] : {std::pair<std::uintmax_t, bool>{5242880, false}, {5242881, true}}) {
    applog::reset_for_tests();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "app.log.1") << "older generation";
    { std::ofstream(dir_ / "app.log", std::ios::binary) << std::string(size, 'x'); }
    applog::init_in(dir_);
    auto log_size = fs::file_size(dir_ / "app.log");
    if (moved) {
      EXPECT_EQ(fs::file_size(dir_ / "app.log.1"), size);  // replaced the older generation
      EXPECT_LT(log_size, 1000u);
      EXPECT_NE(slurp(dir_ / "app.log").find(" START "), std::string::npos);
    } else {
      EXPECT_EQ(slurp(dir_ / "app.log.1"), "older generation");
      EXPECT_GT(log_size, size);
    }
  }
}

TEST_F(AppLog, PageLinesAreCut) {
  applog::init_in(dir_);
  std::string long_line;
  for (int i = 0; i < 500; ++i) long_line += "\xc3\xa9";  // 500 two-byte characters
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a"}, {"a\rb", "a\rb"}, {"", ""}, {"x\r", "x\r"}, {long_line + "\nnext", long_line.substr(0, 800)}};
  for (const auto& [in, out] : cases) EXPECT_EQ(applog::cut_ui_line(in), out);
  applog::app_log("");
  auto text = slurp(dir_ / "app.log");
  EXPECT_TRUE(text.ends_with("Z [ui] \n")) << text;
}

TEST_F(AppLog, DiagLogWorksWhileClosed) {
  applog::diag_log("one\ntwo", dir_);
  auto text = slurp(dir_ / "chat-timing.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d+ one\ntwo\n)"))) << text;
  EXPECT_FALSE(fs::exists(dir_ / "app.log"));
}

TEST_F(AppLog, AFreshDataDirectoryIsTheOwnersAlone) {
  const char* old = std::getenv("XDG_DATA_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
  const mode_t mask = ::umask(022);
  applog::init();
  ::umask(mask);
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  const fs::path data = dir_ / "share" / util::app_info().identifier;
  ASSERT_TRUE(fs::exists(data / "logs" / "app.log"));
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AppLog, UnusableDirectoryLeavesLogClosed) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  applog::init_in(dir_ / "file" / "logs");
  EXPECT_EQ(applog::app_log_path(), std::nullopt);
}

using AppLogDeathTest = AppLog;

TEST_F(AppLogDeathTest, PanicInThreadIsLoggedBeforeExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = dir_;
  EXPECT_DEATH(
      {
        applog::init_in(dir);
        std::thread([] {
          util::set_thread_name("worker");
          util::panic("invariant broken");
        }).join();
      },
      "");
  auto text = slurp(dir_ / "app.log");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(Z PANIC thread=worker at \S+applog_test\.cpp:\d+: invariant broken\n)")))
      << text;
  EXPECT_NE(text.find("thread 'worker' panicked at"), std::string::npos) << text;
}

TEST_F(AppLogDeathTest, EscapedExceptionInUnnamedThreadIsLogged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = dir_;
  EXPECT_DEATH(
      {
        applog::init_in(dir);
        std::thread([] { throw 42; }).join();
      },
      "");
  auto text = slurp(dir_ / "app.log");
  EXPECT_NE(text.find("PANIC thread=? at ?: (non-string panic payload)"), std::string::npos) << text;
}

}  // namespace
